// The strength bar under the password field of a new database: a thin bar
// filled by the estimated strength and a label in the bar's colour. Shows
// only what it derives from the text it is given. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/levelbar.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qiv {

class PasswordStrengthIndicator : public Gtk::Box {
 public:
  static constexpr int kMaxScore = 4;

  PasswordStrengthIndicator();

  // Shows the strength of `password`; an empty text shows an unfilled bar
  // and no label.
  void setPassword(std::string_view password);

  // 0 to 4: one point each for at least 8, 12 and 16 UTF-16 code units,
  // one for at least two and one for at least three of the classes
  // lower-case ASCII letter, upper-case ASCII letter, ASCII digit, anything
  // else; capped at 4. The empty text scores 0. Pure.
  static int estimateStrength(std::string_view password);
  // "Very weak", "Weak", "Fair", "Good", "Strong" for 0 to 4.
  static const char* label(int score);
  // The colour of a score as 0xAARRGGBB.
  static std::uint32_t color(int score);

 private:
  Gtk::LevelBar bar_;
  Gtk::Label label_;
  int shownScore_ = -1;  // the score class on the widgets; -1: none
};

}  // namespace qiv
