// A symbolic icon at a pixel size the icon theme has no raster folder for
// (the status bar's 13-pixel icons), drawn from the theme's raster copy
// scaled to that size and recoloured for the widget's style. Asked by name
// at such a size, GTK takes the scalable SVG, and the first one loads the
// SVG loader and librsvg into the process for good (a measured ~6.5 MB of
// idle memory). Falls back to the icon by name when the theme has no
// raster copy. Main loop only.
#pragma once

#include <gtkmm/image.h>

#include <string>

namespace qiv {

class RasterSymbolicImage : public Gtk::Image {
 public:
  RasterSymbolicImage(std::string iconName, int pixelSize);

 protected:
  // The colour follows the style (theme, state, classes).
  void on_style_updated() override;

 private:
  void reload();

  std::string iconName_;  // fixed after construction
  int pixelSize_;         // fixed after construction
};

}  // namespace qiv
