// Two panes side by side with a 4-pixel splitter between them. The leading
// pane is as wide as the leading width, which a horizontal drag on the
// splitter changes within 200..600; the trailing pane takes the rest. The
// leading width asks nothing of the window: a window narrower than it
// gives the leading pane what is left, so the window can always shrink.
//
// Main loop only. Takes the two panes as managed children (Gtk::manage /
// make_managed); they go with it.
#pragma once

#include <gtkmm/container.h>
#include <gtkmm/eventbox.h>

#include <optional>

namespace qiv {

class SplitPanes : public Gtk::Container {
 public:
  static constexpr double kMinLeadingWidth = 200.0;
  static constexpr double kMaxLeadingWidth = 600.0;
  static constexpr int kSplitterWidth = 4;

  // `leadingWidth` is clamped into range.
  SplitPanes(Gtk::Widget& leading, Gtk::Widget& trailing, double leadingWidth);
  ~SplitPanes() override;

  double leadingWidth() const { return leadingWidth_; }
  // After every change of the leading width by a drag, with the new width.
  sigc::signal<void(double)>& signalLeadingWidthChanged() { return leadingWidthChanged_; }
  // When a drag that changed the leading width ends, with the final width.
  sigc::signal<void(double)>& signalLeadingWidthSettled() { return leadingWidthSettled_; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void forall_vfunc(gboolean includeInternals, GtkCallback callback, gpointer data) override;
  void on_add(Gtk::Widget* child) override;
  void on_remove(Gtk::Widget* child) override;
  GType child_type_vfunc() const override;

 private:
  bool onSplitterPress(GdkEventButton* event);
  bool onSplitterMotion(GdkEventMotion* event);
  bool onSplitterRelease(GdkEventButton* event);

  Gtk::Widget* leading_;
  Gtk::EventBox* splitter_;  // internal child, managed
  Gtk::Widget* trailing_;
  double leadingWidth_;
  std::optional<double> dragX_;  // the pointer's last root x while a drag runs
  bool draggedWidth_ = false;    // the drag running has changed the width
  sigc::signal<void(double)> leadingWidthChanged_;
  sigc::signal<void(double)> leadingWidthSettled_;
};

}  // namespace qiv
