#include "core/theme/bundled_fonts.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

namespace qiv {

std::filesystem::path bundledFontsDirectory(const std::filesystem::path& bundleDir) {
  return bundleDir / "data" / "assets" / "fonts";
}

bool registerBundledFonts(const std::filesystem::path& bundleDir) {
  std::filesystem::path directory = bundledFontsDirectory(bundleDir);
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) {
    return false;
  }
  FcConfig* config = FcConfigGetCurrent();
  if (!FcConfigAppFontAddDir(config, reinterpret_cast<const FcChar8*>(directory.c_str()))) {
    return false;
  }
  // Pango keeps what it learnt of the configuration; without this it would
  // not see the new families until the next start.
  PangoFontMap* fontMap = pango_cairo_font_map_get_default();
  if (PANGO_IS_FC_FONT_MAP(fontMap)) {
    pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(fontMap));
  }
  return true;
}

}  // namespace qiv
