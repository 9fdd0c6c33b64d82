// The style classes that the shell's screens and dialogs share, on top of
// the theme's style sheet (they use its named colours). Main loop only.
#pragma once

namespace qiv {

// Puts the shell's style sheet on the default screen; the first call does
// it, later calls nothing. Every widget that uses one of the classes below
// calls it when it is made.
//   .qiv-primary-symbol   a symbol in the primary colour
//   .qiv-error-symbol     a symbol in the error colour
//   .qiv-muted            text in the muted colour
//   .qiv-semibold         text at weight 600
//   .qiv-monospace        text in the desktop's monospace family
//   .qiv-path-box         the framed box of a file path
//   .qiv-error-box        a box in the error container colours
//   .qiv-option-card      a clickable card of a chooser
void ensureShellStyles();

}  // namespace qiv
