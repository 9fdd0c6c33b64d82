// Whether a theme is light or dark.
#pragma once

namespace qiv {

enum class Brightness { light, dark };

}  // namespace qiv
