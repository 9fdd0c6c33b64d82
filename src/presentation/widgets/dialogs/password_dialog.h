// The modal dialog that asks for the password of a database file: in open
// mode for an existing encrypted file, in create mode for a new one (with a
// confirmation, a strength bar and a warning). It answers the password
// typed and opens no file itself; whether to remember it is the caller's
// decision. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/task.h"
#include "presentation/widgets/dialogs/password_field.h"
#include "presentation/widgets/dialogs/password_strength_indicator.h"

namespace qiv {

struct PasswordDialogResult {
  // Exactly as typed: neither trimmed nor normalised. A secret.
  std::string password;
};

// What submitting a form would report; each field's message or none.
struct PasswordValidation {
  std::optional<std::string> password;
  std::optional<std::string> confirmation;
  bool ok() const { return !password && !confirmation; }
};

class PasswordDialog : public Gtk::Dialog {
 public:
  static constexpr const char* kCreateTitle = "Set Database Password";
  static constexpr const char* kOpenTitle = "Enter Password";
  static constexpr std::size_t kMinimumCreateLength = 4;  // UTF-16 code units

  // Opens the create-mode dialog for `path` over `context`'s window and
  // resumes on the main loop with the password, or none after Cancel,
  // Escape or the window's close button. A click outside does not close it.
  // Throws nothing. `context` must outlive the await.
  [[nodiscard]] static Task<std::optional<PasswordDialogResult>> showCreate(Gtk::Widget& context, std::string path);
  // The same in open mode, showing `message` in an error box when given.
  [[nodiscard]] static Task<std::optional<PasswordDialogResult>> showOpen(Gtk::Widget& context, std::string path,
                                                                          std::optional<std::string> message);

  // A fresh dialog with empty, hidden inputs; the password field has the
  // focus. Submitting emits Gtk::RESPONSE_OK only when the form is valid;
  // Cancel emits Gtk::RESPONSE_CANCEL. Once a submit has shown messages,
  // they follow the fields as they are typed.
  PasswordDialog(std::string title, bool createMode, std::optional<std::string> message, std::string databasePath);
  ~PasswordDialog() override;

  // The password field's text; what the dialog answers after RESPONSE_OK.
  std::string password() const { return password_.text(); }

  // What submitting would report. Open mode needs any non-empty password;
  // create mode at least kMinimumCreateLength UTF-16 code units and an
  // equal confirmation. Pure.
  static PasswordValidation validate(bool createMode, std::string_view password, std::string_view confirmation);

 private:
  [[nodiscard]] static Task<std::optional<PasswordDialogResult>> show(Gtk::Widget& context, std::string title,
                                                                      bool createMode,
                                                                      std::optional<std::string> message,
                                                                      std::string path);
  void submit();
  void showValidation();

  const bool createMode_;
  bool submitted_ = false;  // messages show from the first submit on
  Gtk::ScrolledWindow scroller_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Label heading_;
  Gtk::Box pathBox_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label pathLabel_;
  Gtk::Box messageBox_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label messageLabel_;
  PasswordField password_{"Password"};
  PasswordStrengthIndicator strength_;
  PasswordField confirmation_{"Confirm Password"};
  Gtk::Label note_;
  Gtk::Box buttons_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button cancel_{"Cancel"};
  Gtk::Button submit_;
};

}  // namespace qiv
