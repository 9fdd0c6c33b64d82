// The agent server's page of the preferences ("MCP"): switch, port and
// read-only mode, status, endpoint URL and token with copy buttons, token
// regeneration, the branches hidden from agents, and set-up snippets for
// agent clients. Every change goes to the settings at once; the server
// follows the settings by itself.
//
// Main loop only. Managed by the dialog's tab; must not outlive `container`.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <optional>
#include <string>

#include "core/async/lifetime.h"
#include "core/async/scoped_connection.h"
#include "presentation/providers/provider_container.h"
#include "presentation/widgets/classic/classic_form.h"
#include "presentation/widgets/classic/classic_metrics.h"
#include "presentation/widgets/dialogs/mcp_setup_snippets.h"

namespace qiv {

class SettingsNotifier;

class McpSettingsForm : public Gtk::Box {
 public:
  McpSettingsForm(ProviderContainer& container, const ClassicMetrics& metrics);
  ~McpSettingsForm() override;

  // For tests: what the page shows and its controls.
  std::string statusTextForTesting() const;
  std::string tokenTextForTesting() const { return token_->get_text(); }
  std::string snippetTextForTesting() const { return snippet_.get_text(); }
  std::string excludedSummaryForTesting() const;
  ClassicCheckbox& enableBoxForTesting() { return *enable_; }
  ClassicSpinBox& portBoxForTesting() { return *port_; }
  void commitPortForTesting() { commitPort(); }

 private:
  void refresh();
  void refreshExcluded();
  void setEnabled(bool on);
  void commitPort();
  void stepPort(int step);
  void regenerate();
  [[nodiscard]] Task<void> writeToken(std::string token);
  void copy(const std::string& key, const std::string& text);
  void chooseBranches();
  std::int64_t displayedPort() const;
  std::string currentToken() const;
  Gtk::Button& iconButton(const char* icon, const char* tooltip);

  ProviderContainer& container_;
  SettingsNotifier& notifier_;
  ClassicMetrics metrics_;

  ClassicCheckbox* enable_ = nullptr;
  ClassicCheckbox* readOnly_ = nullptr;
  Gtk::Label status_, statusDetail_;
  ClassicSpinBox* port_ = nullptr;
  ClassicTextField* url_ = nullptr;
  ClassicTextField* token_ = nullptr;
  Gtk::Button* eye_ = nullptr;
  Gtk::Button* copyToken_ = nullptr;
  Gtk::Label keyringWarning_;
  Gtk::Button regenerate_{"Regenerate"};
  Gtk::Label endpointCopied_{"Copied."};
  Gtk::Box excludedRows_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Button choose_{"Choose\u2026"};
  ClassicDropdown* client_ = nullptr;
  Gtk::Label intro_, snippet_, note_, bridge_;
  Gtk::Button copySnippet_{"Copy"};
  Gtk::Label snippetCopied_{"Copied."};

  McpClientHint chosen_ = McpClientHint::claudeCode;
  bool tokenShown_ = false;
  std::optional<std::string> copiedKey_;
  ScopedConnection copiedTimer_;
  std::optional<std::string> keyringWarningText_;

  sigc::connection settingsChanged_, serverChanged_, databaseChanged_;
  FamilySubscription excluded_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv
