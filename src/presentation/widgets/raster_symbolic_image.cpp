/*
 * Shows a symbolic icon from a bitmap of the icon theme, recoloured to the widget's style. It
 * loads once at construction and again after each style update, because the colours are baked into
 * the pixels.
 */
#include "presentation/widgets/raster_symbolic_image.h"

#include <gtk/gtk.h>

#include <utility>

namespace qiv {

RasterSymbolicImage::RasterSymbolicImage(std::string iconName, int pixelSize)
    : iconName_(std::move(iconName)), pixelSize_(pixelSize) {
  reload();
}

void RasterSymbolicImage::on_style_updated() {
  Gtk::Image::on_style_updated();
  reload();
}

void RasterSymbolicImage::reload() {
  const int scale = std::max(1, get_scale_factor());
  GtkIconTheme* theme = gtk_icon_theme_get_for_screen(gtk_widget_get_screen(GTK_WIDGET(gobj())));
  // Excludes SVG files and scales the bitmap found to the requested size.
  GtkIconInfo* info = gtk_icon_theme_lookup_icon_for_scale(
      theme, iconName_.c_str(), pixelSize_, scale,
      static_cast<GtkIconLookupFlags>(GTK_ICON_LOOKUP_NO_SVG | GTK_ICON_LOOKUP_FORCE_SIZE));
  GdkPixbuf* pixbuf = nullptr;
  if (info != nullptr) {
    pixbuf = gtk_icon_info_load_symbolic_for_context(info, gtk_widget_get_style_context(GTK_WIDGET(gobj())),
                                                     nullptr, nullptr);
    g_object_unref(info);
  }
  // Without a usable bitmap, GTK's normal lookup by name takes over.
  if (pixbuf == nullptr) {
    set_from_icon_name(iconName_, Gtk::ICON_SIZE_MENU);
    set_pixel_size(pixelSize_);
    return;
  }
  // At size 16 and scale 2 the 32 pixels are drawn as 16. The image keeps its own reference to the
  // surface.
  cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(pixbuf, scale, nullptr);
  gtk_image_set_from_surface(gobj(), surface);
  cairo_surface_destroy(surface);
  g_object_unref(pixbuf);
}

}  // namespace qiv
