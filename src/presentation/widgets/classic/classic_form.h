// The classic form kit: titled group frames, label-and-control rows, check
// boxes, radio buttons, framed drop-downs, dense text fields and spin boxes,
// sized by ClassicMetrics so that forms grow with the interface font.
//
// Main loop only. The controls keep no value of their own: each shows what
// its owner last passed (setValue, setText) and reports what the user asked
// for through the owner's handler, which decides, stores and passes the
// new value back. A click on a check box therefore shows the owner's answer,
// not the click. Widgets are made with Gtk::make_managed and owned by their
// parent container.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/entry.h>
#include <gtkmm/frame.h>
#include <gtkmm/label.h>
#include <gtkmm/radiobutton.h>
#include <gtkmm/window.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/scoped_connection.h"
#include "presentation/widgets/classic/classic_metrics.h"

namespace qiv {

// Puts the kit's style rules on the default screen; later calls do nothing.
void ensureClassicStyles();

// A frame with `title` on its top edge around `child` (managed).
class ClassicGroupBox : public Gtk::Frame {
 public:
  ClassicGroupBox(const std::string& title, Gtk::Widget& child);
};

// A form row: "<label>:" in a column of the label width, then the control;
// or, stacked, the label above the control. An optional note stands under
// it in the small hint style.
class ClassicField : public Gtk::Box {
 public:
  struct Options {
    std::string label;                 // empty: no label text and no colon
    std::optional<std::string> note;
    std::optional<double> labelWidth;  // classicLabelWidth when absent
    bool expand = false;               // the control takes the rest of the row
  };
  ClassicField(const ClassicMetrics& metrics, Options options, Gtk::Widget& control);

  bool stacked() const { return stacked_; }
  Gtk::Widget& control() { return control_; }
  // Says under the row, in the error colour, why what was typed into its
  // control was not taken (none: hides it), and frames the control in red.
  void setProblem(const std::optional<std::string>& problem);
  std::optional<std::string> problem() const;

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void arrange(bool stacked);

  ClassicMetrics metrics_;
  Options options_;
  Gtk::Widget& control_;
  Gtk::Box row_;
  Gtk::Label label_;
  Gtk::Label note_;
  Gtk::Label problem_;
  bool stacked_ = false;
  bool arranged_ = false;
  ScopedConnection relayout_;
};

// `child` placed where the controls of the rows begin.
class ClassicFieldIndent : public Gtk::Box {
 public:
  ClassicFieldIndent(const ClassicMetrics& metrics, Gtk::Widget& child);

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  ClassicMetrics metrics_;
};

// A check box with its label and an optional description under it. Without
// a handler it is disabled and greyed.
class ClassicCheckbox : public Gtk::Box {
 public:
  ClassicCheckbox(const ClassicMetrics& metrics, const std::string& label, std::optional<std::string> description,
                  std::function<void(bool)> onChanged);
  void setValue(bool value);
  bool value() const { return value_; }
  Gtk::CheckButton& box() { return check_; }

 private:
  void onToggled();

  Gtk::CheckButton check_;
  Gtk::Label description_;
  std::function<void(bool)> onChanged_;
  bool value_ = false;
  bool showing_ = false;
};

// Radio buttons in a row; the group holds which entry is selected (by
// index) and reports a selection.
class ClassicRadioGroup : public Gtk::Box {
 public:
  ClassicRadioGroup(const ClassicMetrics& metrics, const std::vector<std::string>& labels,
                    std::function<void(int)> onChanged);
  void setValue(int index);
  Gtk::RadioButton& radio(int index) { return *radios_.at(static_cast<std::size_t>(index)); }

 private:
  std::vector<Gtk::RadioButton*> radios_;
  std::function<void(int)> onChanged_;
  int value_ = -1;
  bool showing_ = false;
};

// A framed drop-down list of `width` x classicUiScale by classicControlHeight.
// Entries are (id, label); the value is an id or none (nothing shown).
class ClassicDropdown : public Gtk::Box {
 public:
  using Entries = std::vector<std::pair<std::string, std::string>>;
  ClassicDropdown(const ClassicMetrics& metrics, Entries entries, double width,
                  std::function<void(const std::string&)> onChanged);
  void setValue(const std::optional<std::string>& id);
  Gtk::ComboBoxText& list() { return combo_; }

 private:
  Gtk::ComboBoxText combo_;
  std::function<void(const std::string&)> onChanged_;
  bool showing_ = false;
};

// A dense one-line text field.
class ClassicTextField : public Gtk::Entry {
 public:
  struct Options {
    std::optional<std::string> hint;
    bool obscure = false;
    bool enabled = true;
    bool readOnly = false;
    std::function<void()> onEditingComplete;  // Enter
  };
  ClassicTextField(const ClassicMetrics& metrics, Options options);

 private:
  std::function<void()> onEditingComplete_;
};

// A framed value with its unit and up and down arrows. Editable (a
// digits-only field that hands its text over) or display-only (a text).
class ClassicSpinBox : public Gtk::Box {
 public:
  struct Options {
    bool editable = false;
    std::optional<std::string> unit;
    std::function<void()> onUp, onDown;
    // Editable only: the field's text on Enter, when the focus moves from
    // the field to another control of its shown window (not when the
    // window loses the keyboard, is hidden or is destroyed), and on
    // commitFocused(). Called again for the same text; the owner keeps
    // what is already stored.
    std::function<void(const std::string&)> onSubmitted;
    double width = 96;
    bool enabled = true;
  };
  ClassicSpinBox(const ClassicMetrics& metrics, Options options);

  // Hands over the text of the editable spin box that has the focus in
  // `window`, if any: what a closing button (OK) does before it acts, so a
  // value typed and not yet entered is kept whatever took the click.
  static void commitFocused(Gtk::Window& window);

  // The shown text; in the editable form the field's text.
  void setText(const std::string& text);
  std::string text() const;
  // The editable field; null in the display form.
  Gtk::Entry* field() { return options_.editable ? &entry_ : nullptr; }
  Gtk::Button& upArrow() { return up_; }
  Gtk::Button& downArrow() { return down_; }

 private:
  Options options_;
  Gtk::Entry entry_;
  Gtk::Label display_;
  Gtk::Label unit_;
  Gtk::Button up_, down_;
  bool filtering_ = false;
};

}  // namespace qiv
