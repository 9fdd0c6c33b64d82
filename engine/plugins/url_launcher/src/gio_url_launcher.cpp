/*
 * Finds out through GIO whether a URL's scheme has a default handler, and opens URLs with it. Both
 * methods first pass the text through schemeOf, which turns away anything but an absolute URI. The
 * heap-allocated Launch carries the completion, and onLaunched or answerLater takes it over and
 * frees it, without needing the launcher object.
 */
#include "gio_url_launcher.h"

#include <memory>
#include <utility>

namespace qiv::plugins {

namespace {

// The scheme of an absolute URI; empty for any other text.
std::string schemeOf(const std::string& url) {
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return {};
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  std::string answer = scheme != nullptr ? scheme : "";
  g_free(scheme);
  return answer;
}

struct Launch {
  std::function<void(bool)> done;
};

void onLaunched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
  GError* error = nullptr;
  gboolean launched = g_app_info_launch_default_for_uri_finish(result, &error);
  if (error != nullptr) {
    g_warning("Could not open a URL: %s", error->message);
    g_error_free(error);
  }
  if (launch->done) launch->done(launched != FALSE);
}

gboolean answerLater(gpointer data) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
  if (launch->done) launch->done(false);
  return G_SOURCE_REMOVE;
}

}  // namespace

GioUrlLauncher::GioUrlLauncher(GtkWidget* view)
    : display_(view != nullptr ? gtk_widget_get_display(view) : gdk_display_get_default()) {}

bool GioUrlLauncher::canLaunch(const std::string& url) {
  std::string scheme = schemeOf(url);
  if (scheme.empty()) return false;
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme.c_str());
  if (handler == nullptr) return false;
  // The lookup hands over a reference; only the existence of a handler matters here.
  g_object_unref(handler);
  return true;
}

void GioUrlLauncher::launch(std::string url, std::function<void(bool)> done) {
  auto* request = new Launch{std::move(done)};
  if (schemeOf(url).empty()) {
    // The refusal is reported from an idle callback, so the completion does not run before
    // launch() returns.
    g_idle_add(&answerLater, request);
    return;
  }
  GAppLaunchContext* context =
      display_ != nullptr ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display_)) : nullptr;
  g_app_info_launch_default_for_uri_async(url.c_str(), context, nullptr, &onLaunched, request);
  // gdk_display_get_app_launch_context returned a new reference, which is released here.
  if (context != nullptr) g_object_unref(context);
}

}  // namespace qiv::plugins
