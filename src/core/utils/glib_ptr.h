// Owning pointers for what GLib and GObject hand out (objects, errors,
// strings, byte buffers, URIs), so that no early return or exception leaks
// them. The one home of these deleters: a file needing another kind adds it
// here. Each pointer may be used on any thread its object allows.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace qiv {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
struct GBytesUnref {
  void operator()(GBytes* bytes) const noexcept { g_bytes_unref(bytes); }
};
struct GUriUnref {
  void operator()(GUri* uri) const noexcept { g_uri_unref(uri); }
};

// One reference to a GObject (or an instance of any type derived from it).
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
// A string GLib allocated (g_strdup, g_utf8_casefold, g_filename_from_uri...).
using GCharPtr = std::unique_ptr<gchar, GFree>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

}  // namespace qiv
