#include "my_application.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <utility>

#include "preflight.h"

#include "qiv/engine/engine.h"
#include "qiv/engine/plugin_names.h"
#include "qiv/plugins/audio_player_plugin.h"
#include "qiv/plugins/file_selector_plugin.h"
#include "qiv/plugins/pasteboard_plugin.h"
#include "qiv/plugins/screen_retriever_plugin.h"
#include "qiv/plugins/secure_storage_plugin.h"
#include "qiv/plugins/url_launcher_plugin.h"
#include "qiv/plugins/window_manager_plugin.h"

struct _MyApplication {
  GtkApplication parent_instance;
  // The arguments after the program name, for the library's entry point;
  // owned from command-line handling until dispose. Null-terminated.
  char** entrypoint_arguments;
  // The window's icon at its own size, decoded for the early window and
  // kept for the window manager; owned until handed over, may be null.
  GdkPixbuf* icon;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

namespace {

constexpr const char* kApplicationId = "io.zelvar.qiv";
constexpr const char* kWindowTitle = "qiv";
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 720;
constexpr const char* kBackgroundColor = "#000000";
constexpr const char* kIconFallbackPath = "linux/runner/app_icon.png";
// The icon on the early window, in logical pixels.
constexpr int kPreflightIconSize = 128;

struct PluginEntry {
  const char* name;
  void (*registerWithRegistrar)(qiv::engine::PluginRegistrar*);
};

// The order in which the plug-ins are registered.
constexpr PluginEntry kPlugins[] = {
    {qiv::engine::kAudioPlayerPluginName, qiv_audio_player_plugin_register_with_registrar},
    {qiv::engine::kFileSelectorPluginName, qiv_file_selector_plugin_register_with_registrar},
    {qiv::engine::kSecureStoragePluginName, qiv_secure_storage_plugin_register_with_registrar},
    {qiv::engine::kPasteboardPluginName, qiv_pasteboard_plugin_register_with_registrar},
    {qiv::engine::kScreenRetrieverPluginName,
     qiv_screen_retriever_plugin_register_with_registrar},
    {qiv::engine::kUrlLauncherPluginName, qiv_url_launcher_plugin_register_with_registrar},
    {qiv::engine::kWindowManagerPluginName, qiv_window_manager_plugin_register_with_registrar},
};

void registerPlugins(qiv::engine::PluginRegistry* registry) {
  qiv::engine::PluginRegistrar* registrars[G_N_ELEMENTS(kPlugins)];
  for (gsize i = 0; i < G_N_ELEMENTS(kPlugins); ++i) {
    registrars[i] = qiv_engine_plugin_registry_get_registrar_for_plugin(registry, kPlugins[i].name);
    kPlugins[i].registerWithRegistrar(registrars[i]);
  }
  for (qiv::engine::PluginRegistrar* registrar : registrars) {
    qiv_engine_plugin_registrar_release(registrar);
  }
}

// GNOME Shell on X11 and every other windowing system get a header bar;
// other X11 window managers decorate the window themselves.
bool usePlainTitle(GtkWindow* window) {
  GdkScreen* screen = gtk_window_get_screen(window);
  if (!GDK_IS_X11_SCREEN(screen)) return false;
  const char* wm = gdk_x11_screen_get_window_manager_name(screen);
  return g_strcmp0(wm, "GNOME Shell") != 0;
}

// The icon beside the executable, else the one in a source checkout under
// the working directory, at its own size; nullptr when neither loads.
GdkPixbuf* loadIcon() {
  GdkPixbuf* icon = nullptr;
  if (g_autofree char* exe = g_file_read_link("/proc/self/exe", nullptr)) {
    g_autofree char* dir = g_path_get_dirname(exe);
    g_autofree char* path = g_build_filename(dir, "data", "app_icon.png", nullptr);
    icon = gdk_pixbuf_new_from_file(path, nullptr);
  }
  if (icon == nullptr) icon = gdk_pixbuf_new_from_file(kIconFallbackPath, nullptr);
  return icon;
}

// `icon` scaled to fit `size` pixels square, keeping its proportions, as a
// new reference.
GdkPixbuf* scaledToFit(GdkPixbuf* icon, int size) {
  const int width = gdk_pixbuf_get_width(icon);
  const int height = gdk_pixbuf_get_height(icon);
  if (std::max(width, height) == size) return GDK_PIXBUF(g_object_ref(icon));
  const double scale = static_cast<double>(size) / std::max(width, height);
  return gdk_pixbuf_scale_simple(icon, std::max(1, static_cast<int>(width * scale + 0.5)),
                                 std::max(1, static_cast<int>(height * scale + 0.5)), GDK_INTERP_BILINEAR);
}

struct IconHandOver {
  GtkWindow* window;  // owned reference
  GdkPixbuf* icon;    // owned; null: decode it now
};

// Decoding the 256-pixel icon and handing it to the X server cost a
// measured ~12 ms before the window could map; the window manager takes an
// icon set after the map just as well. The early window's icon is decoded
// from the same file, so that decoding is kept rather than done again here,
// on the turn the window is waited on to take keys.
gboolean setIconAfterFirstFrame(gpointer data) {
  auto* handOver = static_cast<IconHandOver*>(data);
  GdkPixbuf* icon = handOver->icon != nullptr ? handOver->icon : loadIcon();
  handOver->icon = nullptr;
  if (icon != nullptr) {
    gtk_window_set_icon(handOver->window, icon);
    g_object_unref(icon);
  }
  return G_SOURCE_REMOVE;
}

void freeIconHandOver(gpointer data) {
  auto* handOver = static_cast<IconHandOver*>(data);
  g_object_unref(handOver->window);
  g_clear_object(&handOver->icon);
  delete handOver;
}

void first_frame_cb(MyApplication* self, QivEngineView* view) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  gtk_widget_show(window);
  auto* handOver = new IconHandOver{GTK_WINDOW(g_object_ref(window)), std::exchange(self->icon, nullptr)};
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, setIconAfterFirstFrame, handOver, freeIconHandOver);
}

}  // namespace

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));

  if (usePlainTitle(window)) {
    gtk_window_set_title(window, kWindowTitle);
  } else {
    GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(header_bar));
    gtk_header_bar_set_title(header_bar, kWindowTitle);
    gtk_header_bar_set_show_close_button(header_bar, TRUE);
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  }

  gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);

  QivEngineProject* project = qiv_engine_project_new();
  qiv_engine_project_set_entrypoint_arguments(project, self->entrypoint_arguments);

  QivEngineView* view = qiv_engine_view_new(project);
  // The window shows before the library loads, in the library's own
  // colours and place, unless this launch is to hand over to a running
  // instance (which must show nothing).
  const qiv::launcher::Preflight preflight = qiv::launcher::preparePreflight();
  GdkRGBA background;
  if (preflight.showEarly) {
    background = preflight.background;
    g_clear_object(&self->icon);
    self->icon = loadIcon();
    GdkPixbuf* icon = nullptr;
    if (self->icon != nullptr) {
      icon = scaledToFit(self->icon, kPreflightIconSize * gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    }
    qiv_engine_view_load_after_shown(view, icon);
    if (icon != nullptr) g_object_unref(icon);
  } else {
    gdk_rgba_parse(&background, kBackgroundColor);
  }
  qiv_engine_view_set_background_color(view, &background);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect_swapped(view, "first-frame", G_CALLBACK(first_frame_cb), self);
  gtk_widget_realize(GTK_WIDGET(view));

  registerPlugins(qiv_engine_view_get_plugin_registry(view));

  gtk_widget_grab_focus(GTK_WIDGET(view));
  if (preflight.showEarly) qiv::launcher::showEarly(preflight, window, view);
  g_object_unref(project);
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  // Options are the library's: GIO interprets none of them.
  g_strfreev(self->entrypoint_arguments);
  self->entrypoint_arguments = g_strdupv(*arguments + 1);

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }

  g_application_activate(application);
  *exit_status = 0;
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  g_clear_pointer(&self->entrypoint_arguments, g_strfreev);
  g_clear_object(&self->icon);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication* self) {}

MyApplication* my_application_new(void) {
  g_set_prgname(kApplicationId);
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", kApplicationId,
                                     "flags", G_APPLICATION_NON_UNIQUE, nullptr));
}
