// What the awaitables of core/async share about GSources. Internal to
// core/async.
#pragma once

#include <glib.h>

namespace qiv::detail {

// Attaches `source` (a new, unattached source we hold the only reference to)
// to the default main context with `callback(data)` and returns it; the
// caller keeps that reference and gives it back through removeSource.
inline GSource* attachSource(GSource* source, GSourceFunc callback, gpointer data) {
  g_source_set_callback(source, callback, data, nullptr);
  g_source_attach(source, nullptr);
  return source;
}

// Destroys `source` if it has not fired yet and drops our reference; leaves
// `source` null. Safe during the source's own dispatch: GLib holds a
// reference of its own while it runs the callback.
inline void removeSource(GSource*& source) noexcept {
  if (source) {
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }
}

}  // namespace qiv::detail
