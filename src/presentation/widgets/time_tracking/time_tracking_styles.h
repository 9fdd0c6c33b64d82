// The style rules of the time-tracking widgets, in the theme's named
// colours. Main loop only.
#pragma once

namespace qiv {

// Adds the rules to the default screen once; later calls do nothing.
void installTimeTrackingStyles();

}  // namespace qiv
