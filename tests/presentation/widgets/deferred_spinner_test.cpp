/*
 * Checks that the spinner paints nothing until it has been mapped for the reveal delay, and that
 * hiding it starts the wait afresh. The delay runs on a manual clock, so the test can stop one
 * millisecond short of it; only the mapping waits on real time. Painting is judged from the pixels
 * of an offscreen rendering, and loading from the libraries mapped into the process.
 */
#include "presentation/widgets/deferred_spinner.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "support/manual_clock.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;

// Renders `widget` as it would be painted and tells whether any pixel
// shows.
bool drawsAnything(Gtk::Widget& widget) {
  const int width = widget.get_allocated_width(), height = widget.get_allocated_height();
  // A new ARGB32 surface is fully transparent, so any non-zero alpha was painted by the widget.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(GTK_WIDGET(widget.gobj()), cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  bool any = false;
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height && !any; ++y) {
    // Rows are stride bytes apart, which may be more than width * 4. Alpha is the fourth byte of a
    // pixel on a little-endian machine.
    for (int x = 0; x < width && !any; ++x) any = data[y * stride + x * 4 + 3] != 0;  // alpha
  }
  cairo_surface_destroy(surface);
  return any;
}

// Looks at the whole process, so anything that had loaded an SVG earlier would count as well.
bool svgLoaderMapped() {
  std::ifstream in("/proc/self/maps");
  return std::string(std::istreambuf_iterator<char>(in), {}).find("libpixbufloader-svg") != std::string::npos;
}

TEST(DeferredSpinnerTest, DrawsNothingAndLoadsNoSvgUntilItHasBeenOnScreenForTheDelay) {
  ASSERT_TRUE(test::initGtkForTests()) << "needs an X display";
  test::ManualClock clock;
  Gtk::Window window;
  DeferredSpinner spinner;
  spinner.set_size_request(32, 32);
  spinner.start();
  window.add(spinner);
  window.show_all();
  ASSERT_TRUE(test::waitFor([&] { return spinner.get_mapped() && spinner.get_allocated_width() >= 32; }, 5s));

  EXPECT_FALSE(drawsAnything(spinner));
  EXPECT_FALSE(svgLoaderMapped()) << "a quick load must not pay for the SVG loader";
  EXPECT_EQ(spinner.get_allocated_height(), 32) << "its place is kept meanwhile";
  const auto delay = std::chrono::milliseconds(DeferredSpinner::kRevealDelayMs);
  clock.advance(delay - 1ms);
  EXPECT_FALSE(spinner.isRevealed());
  EXPECT_FALSE(drawsAnything(spinner));

  clock.advance(1ms);
  EXPECT_TRUE(spinner.isRevealed());
  EXPECT_TRUE(drawsAnything(spinner));

  // Off screen and back: the delay starts again.
  spinner.hide();
  spinner.show();
  ASSERT_TRUE(test::waitFor([&] { return spinner.get_mapped(); }, 5s));
  EXPECT_FALSE(spinner.isRevealed());
  EXPECT_FALSE(drawsAnything(spinner));
  // Had the time before hiding been kept, the spinner would show by now.
  clock.advance(delay - 1ms);
  EXPECT_FALSE(spinner.isRevealed());
  clock.advance(1ms);
  EXPECT_TRUE(spinner.isRevealed());
}

}  // namespace
}  // namespace qiv
