/*
 * Builds the modal password form, checks what was typed and hands the password back to an awaiting
 * caller. showCreate() and showOpen() both go through show(), which keeps the dialog alive across
 * the await and turns every response but OK into none. The constructor packs the widgets the mode
 * needs and wires their signals: Enter and the main button lead to submit(), edits lead to
 * showValidation(). Both of these rely on validate(), and submitted_ holds the messages back until
 * the first submit.
 */
#include "presentation/widgets/dialogs/password_dialog.h"

#include <gtkmm/image.h>
#include <gtkmm/window.h>

#include <utility>

#include "core/utils/utf16.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/shell_styles.h"

namespace qiv {

namespace {

constexpr int kColumnWidth = 350;
constexpr const char* kEmptyPasswordMessage = "Please enter a password";
// The 4 is written out in the text, so it has to change together with kMinimumCreateLength.
constexpr const char* kShortPasswordMessage = "Password must be at least 4 characters";
constexpr const char* kMismatchMessage = "Passwords do not match";
constexpr const char* kCreateNote =
    "The password will be used to encrypt your database. If you forget it, the data cannot be recovered.";

// The image is managed: the container it is packed into takes it over, so callers pack it at once.
// A null styleClass adds no class.
Gtk::Image* makeSymbol(const char* iconName, const char* styleClass) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(iconName, Gtk::ICON_SIZE_BUTTON);
  image->set_valign(Gtk::ALIGN_START);
  if (styleClass != nullptr) image->get_style_context()->add_class(styleClass);
  return image;
}

}  // namespace

// The widgets are members, and the mode decides which of them get a parent: in open mode the
// strength bar, the confirmation and the note are constructed but never packed, so they do not
// appear.
PasswordDialog::PasswordDialog(std::string title, bool createMode, std::optional<std::string> message,
                               std::string databasePath)
    : Gtk::Dialog(title, true), createMode_(createMode) {
  ensureShellStyles();
  set_resizable(false);
  set_border_width(0);

  heading_.set_text(title);
  heading_.set_xalign(0.0);
  heading_.get_style_context()->add_class("qiv-title-large");
  column_.pack_start(heading_, Gtk::PACK_SHRINK);

  pathBox_.get_style_context()->add_class("qiv-path-box");
  pathBox_.pack_start(*makeSymbol("folder-symbolic", "qiv-muted"), Gtk::PACK_SHRINK);
  pathLabel_.set_text(databasePath);
  pathLabel_.set_tooltip_text(databasePath);
  pathLabel_.set_selectable(true);
  // A selectable label would otherwise take keyboard focus; without it, Tab passes over the path.
  pathLabel_.set_can_focus(false);
  pathLabel_.set_xalign(0.0);
  pathLabel_.set_line_wrap(true);
  pathLabel_.set_line_wrap_mode(Pango::WRAP_CHAR);
  // Pango hyphenates words it breaks, and a hyphen inside a path reads as
  // part of another file name.
  {
    // The list takes over the inserted attribute and the wrapper takes over the list, so neither
    // is freed by hand.
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
    Pango::AttrList list = Glib::wrap(attributes);
    pathLabel_.set_attributes(list);
  }
  // The line limit works only together with wrapping and ellipsizing. A path that needs more than
  // three lines ends in an ellipsis, and the tooltip still gives it in full.
  pathLabel_.set_lines(3);
  pathLabel_.set_ellipsize(Pango::ELLIPSIZE_END);
  pathLabel_.set_max_width_chars(1);  // wrap at the column, not at the label's wish
  pathLabel_.set_hexpand(true);
  for (const char* styleClass : {"qiv-monospace", "qiv-muted", "qiv-body-small"}) {
    pathLabel_.get_style_context()->add_class(styleClass);
  }
  pathBox_.pack_start(pathLabel_, Gtk::PACK_EXPAND_WIDGET);
  column_.pack_start(pathBox_, Gtk::PACK_SHRINK);

  if (message) {
    messageBox_.get_style_context()->add_class("qiv-error-box");
    messageBox_.pack_start(*makeSymbol("dialog-error-symbolic", nullptr), Gtk::PACK_SHRINK);
    messageLabel_.set_text(*message);
    messageLabel_.set_xalign(0.0);
    messageLabel_.set_line_wrap(true);
    messageLabel_.set_max_width_chars(1);
    messageLabel_.set_hexpand(true);
    messageBox_.pack_start(messageLabel_, Gtk::PACK_EXPAND_WIDGET);
    column_.pack_start(messageBox_, Gtk::PACK_SHRINK);
  }

  column_.pack_start(password_, Gtk::PACK_SHRINK);
  if (createMode_) {
    column_.pack_start(strength_, Gtk::PACK_SHRINK);
    column_.pack_start(confirmation_, Gtk::PACK_SHRINK);
    note_.set_text(kCreateNote);
    note_.set_xalign(0.0);
    note_.set_line_wrap(true);
    note_.set_max_width_chars(1);
    note_.get_style_context()->add_class("qiv-muted");
    note_.get_style_context()->add_class("qiv-body-small");
    column_.pack_start(note_, Gtk::PACK_SHRINK);
    password_.signalChanged().connect([this] { strength_.setPassword(password_.text()); });
    // A mismatch can appear or vanish through an edit in either field, so both fields' changes end
    // up in showValidation().
    confirmation_.signalChanged().connect(sigc::mem_fun(*this, &PasswordDialog::showValidation));
    // In create mode Enter submits from the confirmation, the last input; in open mode the
    // password field takes that part.
    confirmation_.signalActivate().connect(sigc::mem_fun(*this, &PasswordDialog::submit));
  } else {
    password_.signalActivate().connect(sigc::mem_fun(*this, &PasswordDialog::submit));
  }
  password_.signalChanged().connect(sigc::mem_fun(*this, &PasswordDialog::showValidation));

  // The wrapping labels ask for a width of one character, so this request is what gives their
  // lines a usable length.
  column_.set_size_request(kColumnWidth, -1);
  // The buttons' own margin is the space below the last field; a border
  // all round as well left a blank band above them.
  column_.set_margin_top(20);
  column_.set_margin_start(20);
  column_.set_margin_end(20);
  // The dialog grows with its content, and a vertical scroll bar appears only when the height runs
  // short. The buttons are packed outside the scroller and so do not scroll away.
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_propagate_natural_height(true);
  scroller_.set_shadow_type(Gtk::SHADOW_NONE);
  scroller_.add(column_);
  scroller_.set_vexpand(true);

  submit_.set_label(createMode_ ? "Create" : "Open");
  submit_.get_style_context()->add_class(GTK_STYLE_CLASS_SUGGESTED_ACTION);
  cancel_.signal_clicked().connect([this] { response(Gtk::RESPONSE_CANCEL); });
  submit_.signal_clicked().connect(sigc::mem_fun(*this, &PasswordDialog::submit));
  buttons_.set_halign(Gtk::ALIGN_END);
  buttons_.set_margin_top(12);
  buttons_.set_margin_start(12);
  buttons_.set_margin_end(12);
  buttons_.set_margin_bottom(12);
  buttons_.pack_start(cancel_, Gtk::PACK_SHRINK);
  buttons_.pack_start(submit_, Gtk::PACK_SHRINK);

  Gtk::Box* content = get_content_area();
  content->set_spacing(0);
  content->pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
  content->pack_end(buttons_, Gtk::PACK_SHRINK);
  // The fields' empty error lines stay hidden here, because PasswordField exempts them from
  // show_all().
  content->show_all();
  password_.entry().grab_focus();
}

PasswordDialog::~PasswordDialog() = default;

// The two messages are independent. In create mode "abc" with the confirmation "abd" gives both,
// since 3 is below 4 and the texts differ; two empty texts give only the empty-password message,
// as they are equal. Open mode ignores the confirmation.
PasswordValidation PasswordDialog::validate(bool createMode, std::string_view password,
                                            std::string_view confirmation) {
  PasswordValidation result;
  if (password.empty()) {
    result.password = kEmptyPasswordMessage;
  } else if (createMode && utf16Length(password) < kMinimumCreateLength) {
    result.password = kShortPasswordMessage;
  }
  if (createMode && confirmation != password) result.confirmation = kMismatchMessage;
  return result;
}

void PasswordDialog::submit() {
  // Must be set before showValidation(), which returns at once while it is false; the first failed
  // submit would otherwise show no messages.
  submitted_ = true;
  showValidation();
  if (validate(createMode_, password_.text(), createMode_ ? confirmation_.text() : std::string()).ok()) {
    response(Gtk::RESPONSE_OK);
  }
}

// Runs on each edit as well as on submit. A field that has become valid gets an empty optional,
// which clears its old message.
void PasswordDialog::showValidation() {
  if (!submitted_) return;
  PasswordValidation result = validate(createMode_, password_.text(), createMode_ ? confirmation_.text() : std::string());
  password_.setError(result.password);
  if (createMode_) confirmation_.setError(result.confirmation);
}

Task<std::optional<PasswordDialogResult>> PasswordDialog::showCreate(Gtk::Widget& context, std::string path) {
  return show(context, kCreateTitle, true, std::nullopt, std::move(path));
}

Task<std::optional<PasswordDialogResult>> PasswordDialog::showOpen(Gtk::Widget& context, std::string path,
                                                                   std::optional<std::string> message) {
  return show(context, kOpenTitle, false, std::move(message), std::move(path));
}

// The strings are taken by value so that the coroutine owns them and does not depend on the
// caller's copies.
Task<std::optional<PasswordDialogResult>> PasswordDialog::show(Gtk::Widget& context, std::string title,
                                                               bool createMode, std::optional<std::string> message,
                                                               std::string path) {
  PasswordDialog dialog(std::move(title), createMode, std::move(message), std::move(path));
  // For a widget that is not inside a window, get_toplevel() returns a widget that is no
  // Gtk::Window; the cast then gives null and the dialog opens without a parent.
  if (auto* window = dynamic_cast<Gtk::Window*>(context.get_toplevel()); window != nullptr && window != &dialog) {
    dialog.set_transient_for(*window);
  }
  const int response = co_await runDialog(dialog, DialogOptions{.closeOnClickOutside = false});
  if (response != Gtk::RESPONSE_OK) co_return std::nullopt;
  // The text is copied into the result before the dialog, a local of this coroutine, is destroyed.
  co_return PasswordDialogResult{dialog.password()};
}

}  // namespace qiv
