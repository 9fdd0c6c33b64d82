/*
 * Rates a password by length and character variety and shows the score as a bar and a word.
 * setPassword() gets the score from estimateStrength() and swaps one style class on both widgets,
 * with shownScore_ remembering which class they carry. The rules behind those classes are
 * generated from kLevels and added to the screen once, by the constructor.
 */
#include "presentation/widgets/dialogs/password_strength_indicator.h"

#include <gdkmm/screen.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/utils/utf16.h"
#include "presentation/widgets/shell_styles.h"

namespace qiv {

namespace {

struct Level {
  const char* label;
  std::uint32_t argb;
};

// The index is the score, so the order matters. An entry too few would still compile and leave a
// null label at the end.
constexpr std::array<Level, PasswordStrengthIndicator::kMaxScore + 1> kLevels{{
    {"Very weak", 0xFFD32F2F},
    {"Weak", 0xFFF57C00},
    {"Fair", 0xFFFBC02D},
    {"Good", 0xFF7CB342},
    {"Strong", 0xFF388E3C},
}};

// Used for both the generated CSS and the widgets, so the two cannot drift apart.
std::string scoreClass(int score) { return "qiv-strength-" + std::to_string(score); }

// The bar's shape and one colour class per score, made from kLevels so the
// table above is the only place the colours are written.
void ensureStrengthStyles() {
  static bool installed = false;
  if (installed) return;
  Glib::RefPtr<Gdk::Screen> screen = Gdk::Screen::get_default();
  // The flag stays false without a screen, so a later indicator tries again.
  if (!screen) return;
  std::string css =
      "levelbar.qiv-strength trough { min-height: 6px; border: none; border-radius: 3px;"
      " background-color: alpha(currentColor, 0.12); }\n"
      "levelbar.qiv-strength block { min-height: 6px; border: none; border-radius: 3px; }\n"
      "levelbar.qiv-strength block.empty { background-color: transparent; }\n";
  for (int score = 0; score <= PasswordStrengthIndicator::kMaxScore; ++score) {
    // Holds exactly "#", six digits and the terminator. The mask drops the alpha byte: 0xFFD32F2F
    // becomes "#D32F2F".
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%06X", static_cast<unsigned>(kLevels[score].argb & 0xFFFFFF));
    css += "levelbar." + scoreClass(score) + " block.filled { background-color: " + hex + "; }\n";
    css += "label." + scoreClass(score) + " { color: " + hex + "; }\n";
  }
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(css);
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  installed = true;
}

}  // namespace

PasswordStrengthIndicator::PasswordStrengthIndicator() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12) {
  ensureShellStyles();
  ensureStrengthStyles();
  bar_.set_mode(Gtk::LEVEL_BAR_MODE_CONTINUOUS);
  bar_.set_min_value(0.0);
  bar_.set_max_value(1.0);
  // GTK's own low/high/full offsets would recolour the bar by its value.
  for (const char* offset : {GTK_LEVEL_BAR_OFFSET_LOW, GTK_LEVEL_BAR_OFFSET_HIGH, GTK_LEVEL_BAR_OFFSET_FULL}) {
    bar_.remove_offset_value(offset);
  }
  bar_.get_style_context()->add_class("qiv-strength");
  bar_.set_valign(Gtk::ALIGN_CENTER);
  bar_.set_hexpand(true);
  label_.set_xalign(1.0);
  label_.get_style_context()->add_class("qiv-semibold");
  // Wide enough for the longest label, so the bar keeps its length.
  label_.set_width_chars(9);
  pack_start(bar_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(label_, Gtk::PACK_SHRINK);
  bar_.show();
  label_.show();
  setPassword("");
}

void PasswordStrengthIndicator::setPassword(std::string_view password) {
  // -1 keeps "nothing typed" apart from score 0, which is shown as "Very weak".
  int score = password.empty() ? -1 : estimateStrength(password);
  if (score == shownScore_) return;
  // The old class has to go first, or two colour rules would apply at once.
  if (shownScore_ >= 0) {
    bar_.get_style_context()->remove_class(scoreClass(shownScore_));
    label_.get_style_context()->remove_class(scoreClass(shownScore_));
  }
  shownScore_ = score;
  if (score < 0) {
    bar_.set_value(0.0);
    label_.set_text("");
    return;
  }
  bar_.get_style_context()->add_class(scoreClass(score));
  label_.get_style_context()->add_class(scoreClass(score));
  // The +1 gives even the lowest score a visible part: 0 fills 1/5 of the bar, 2 fills 3/5 and 4
  // fills it all.
  bar_.set_value(static_cast<double>(score + 1) / (kMaxScore + 1));
  label_.set_text(label(score));
}

// "Password1" has 9 units and three classes: one point for length and two for variety make 3,
// "Good". Sixteen lower-case letters also reach 3, by length alone.
int PasswordStrengthIndicator::estimateStrength(std::string_view password) {
  if (password.empty()) return 0;
  bool lower = false, upper = false, digit = false, other = false;
  for (char c : password) {
    if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      // Every byte of a non-ASCII character lands here too.
      other = true;
    }
  }
  const int classes = int{lower} + int{upper} + int{digit} + int{other};
  const std::size_t length = utf16Length(password);
  int score = 0;
  if (length >= 8) ++score;
  if (length >= 12) ++score;
  if (length >= 16) ++score;
  if (classes >= 2) ++score;
  if (classes >= 3) ++score;
  // The points can add up to 5, for 16 units or more with three classes, which is one past the end
  // of kLevels.
  return std::min(score, kMaxScore);
}

// Scores out of range take the nearest level, so -1 gives "Very weak".
const char* PasswordStrengthIndicator::label(int score) {
  return kLevels[std::clamp(score, 0, kMaxScore)].label;
}

std::uint32_t PasswordStrengthIndicator::color(int score) {
  return kLevels[std::clamp(score, 0, kMaxScore)].argb;
}

}  // namespace qiv
