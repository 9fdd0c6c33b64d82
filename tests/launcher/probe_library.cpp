// A stand-in for libqiv that tells the tests what the engine gave it and
// what the X server said about the window while it was drawn. Test only; the
// record is described in probe_record.h.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <sys/file.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "launcher/probe_record.h"
#include "qiv/engine/library_entry.h"
#include "qiv/engine/plugin_names.h"

namespace {

using qiv::testing::kProbeContentDelayVariable;
using qiv::testing::kProbeRecordVariable;

// The view of the latest entry call; a test process may start several.
GtkContainer* probeRoot = nullptr;
bool firstDrawSeen = false;
bool screenDrawSeen = false;

void record(const std::string& key, const std::string& value = {}) {
  const char* path = g_getenv(kProbeRecordVariable);
  if (path == nullptr) return;
  FILE* out = std::fopen(path, "a");
  if (out == nullptr) return;
  std::fprintf(out, "%s%s%s\n", key.c_str(), value.empty() ? "" : " ", value.c_str());
  std::fclose(out);
}

// The toplevel's map state as the X server reports it; -1 without a window.
int toplevelMapState() {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(probeRoot));
  GdkWindow* window = gtk_widget_get_window(toplevel);
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return -1;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &attributes) == 0) {
    return -1;
  }
  return attributes.map_state;
}

// What the X server shows of the toplevel now: the pixel 8 pixels in from
// its top-left corner and the one at its centre, as "rrggbb rrggbb", and its
// place on the root window as "x y width height"; empty when not viewable.
std::pair<std::string, std::string> toplevelOnScreen() {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(probeRoot));
  GdkWindow* window = gtk_widget_get_window(toplevel);
  if (window == nullptr || !GDK_IS_X11_WINDOW(window) || toplevelMapState() != IsViewable) return {};
  Display* display = GDK_WINDOW_XDISPLAY(window);
  const Window xid = GDK_WINDOW_XID(window);
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, xid, &attributes) == 0) return {};
  auto pixel = [&](int x, int y) {
    XImage* image = XGetImage(display, xid, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return std::string("?");
    char text[8];
    std::snprintf(text, sizeof text, "%06lx", XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
    return std::string(text);
  };
  int rootX = 0, rootY = 0;
  Window child = 0;
  XTranslateCoordinates(display, xid, attributes.root, 0, 0, &rootX, &rootY, &child);
  return {pixel(8, 8) + " " + pixel(attributes.width / 2, attributes.height / 2),
          std::to_string(rootX) + " " + std::to_string(rootY) + " " + std::to_string(attributes.width) + " " +
              std::to_string(attributes.height)};
}

// Whether the launcher handed a held single-instance lock over.
std::string inheritedLock() {
  const char* fd = g_getenv("QIV_INSTANCE_LOCK_FD");
  if (fd == nullptr) return "none";
  return ::flock(std::atoi(fd), LOCK_EX | LOCK_NB) == 0 ? "held" : "not-held";
}

gboolean drawContent(GtkWidget*, cairo_t* cr, gpointer) {
  int state = toplevelMapState();
  if (!firstDrawSeen) {
    firstDrawSeen = true;
    record("first-draw", std::to_string(state));
  }
  if (!screenDrawSeen && state == IsViewable) {
    screenDrawSeen = true;
    record("screen-draw");
  }
  cairo_set_source_rgb(cr, 0.18, 0.55, 0.34);
  cairo_paint(cr);
  return FALSE;
}

gboolean addContent(gpointer) {
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(drawContent), nullptr);
  gtk_container_add(probeRoot, area);
  gtk_widget_show(area);
  record("content");
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void qiv_library_entry(
    qiv::engine::EngineContext* context) {
  probeRoot = context->rootContainer();
  firstDrawSeen = screenDrawSeen = false;
  for (const std::string& argument : context->arguments()) {
    g_autofree char* escaped = g_strescape(argument.c_str(), nullptr);
    record("arg", escaped);
  }
  record("bundle", context->bundleDirectory());
  for (const char* name :
       {qiv::engine::kAudioPlayerPluginName, qiv::engine::kFileSelectorPluginName,
        qiv::engine::kSecureStoragePluginName, qiv::engine::kPasteboardPluginName,
        qiv::engine::kScreenRetrieverPluginName, qiv::engine::kUrlLauncherPluginName,
        qiv::engine::kWindowManagerPluginName}) {
    if (context->plugins().find<qiv::engine::Plugin>(name)) record("plugin", name);
  }
  record("entry-map", std::to_string(toplevelMapState()));
  if (auto [pixels, place] = toplevelOnScreen(); !pixels.empty()) {
    record("entry-pixels", pixels);
    record("entry-place", place);
  }
  record("lock", inheritedLock());
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(probeRoot));
  GtkWidget* titlebar = GTK_IS_WINDOW(toplevel) ? gtk_window_get_titlebar(GTK_WINDOW(toplevel)) : nullptr;
  bool focused = GTK_IS_WINDOW(toplevel) &&
                 gtk_window_get_focus(GTK_WINDOW(toplevel)) == GTK_WIDGET(probeRoot);
  record("focus", focused ? "view" : "elsewhere");
  if (titlebar != nullptr && GTK_IS_HEADER_BAR(titlebar)) {
    GtkHeaderBar* header = GTK_HEADER_BAR(titlebar);
    const char* title = gtk_header_bar_get_title(header);
    record("titlebar", std::string("header ") + (title != nullptr ? title : "") +
                           (gtk_header_bar_get_show_close_button(header) ? " close" : ""));
  } else {
    record("titlebar", titlebar != nullptr ? "other" : "none");
  }

  const char* delay = g_getenv(kProbeContentDelayVariable);
  int delayMs = delay != nullptr ? std::atoi(delay) : 0;
  if (delayMs > 0) {
    g_timeout_add(delayMs, addContent, nullptr);
  } else {
    addContent(nullptr);
  }
}
