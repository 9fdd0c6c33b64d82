// An animation whose frames take longer to draw than the refresh interval,
// as on a loaded machine: while it lives, a source where GDK paints
// (GDK_PRIORITY_REDRAW) is always ready and takes 20 ms a turn, so the
// default main context never gets down to idle priority. Main loop only.
#pragma once

#include <glib.h>

namespace qiv::test {

class SlowFrames {
 public:
  SlowFrames() : source_(g_idle_source_new()) {
    g_source_set_priority(source_, G_PRIORITY_HIGH_IDLE + 20);
    g_source_set_callback(source_, &SlowFrames::drawFrame, &frames_, nullptr);
    g_source_attach(source_, nullptr);
  }
  ~SlowFrames() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  SlowFrames(const SlowFrames&) = delete;
  SlowFrames& operator=(const SlowFrames&) = delete;

  // Frames drawn so far.
  int frames() const { return frames_; }

 private:
  static gboolean drawFrame(gpointer frames) {
    ++*static_cast<int*>(frames);
    g_usleep(20000);
    return G_SOURCE_CONTINUE;
  }

  GSource* source_;
  int frames_ = 0;
};

}  // namespace qiv::test
