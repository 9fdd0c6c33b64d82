// A container of one child that is never wider than a limit: in a wider
// space the child keeps the limit and is centred. Main loop only.
#pragma once

#include <gtkmm/bin.h>

namespace qiv {

class MaxWidthBin : public Gtk::Bin {
 public:
  explicit MaxWidthBin(int maxWidth);

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  const int maxWidth_;
};

}  // namespace qiv
