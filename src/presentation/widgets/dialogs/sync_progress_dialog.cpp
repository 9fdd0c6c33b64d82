/*
 * Shows the progress and outcome of a synchronization in a dialog that is rebuilt from the feed's
 * current report. A change signal from the feed leads to reportChanged, which may arm the
 * auto-close timer and then queues a redraw on the next idle turn; redraw takes one report and
 * derives title, buttons and body from it. The buttons only ask the feed to run or cancel, and
 * what they cause comes back as a new report. The opener keeps at most one visible dialog by way
 * of the pointer behind openDialog, and the coroutine it spawns owns the dialog until it closes.
 */
#include "presentation/widgets/dialogs/sync_progress_dialog.h"

#include "core/utils/count_text.h"
#include "core/async/next_idle.h"
#include "presentation/widgets/label_texts.h"
#include "presentation/widgets/shown_by_state.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/spinner.h>
#include <gtkmm/viewport.h>
#include <gtkmm/window.h>
#include <glibmm/main.h>

#include <cmath>

#include "presentation/widgets/app_menu_bar.h"
#include "presentation/widgets/compact_layout.h"
#include "presentation/widgets/menu_shortcuts.h"
#include "presentation/widgets/root_window.h"
#include "core/async/spawn.h"
#include "core/async/timer_source.h"
#include "core/utils/qiv_date_utils.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/widgets/classic/classic_form.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/dialogs/sync_log_dialog.h"
#include "presentation/widgets/widget_styles.h"

namespace qiv {

namespace {

// The green is a fixed colour; the other colours are named ones that the application's styles must
// define for these rules to take effect.
constexpr const char* kCss = R"(
.qiv-sync-progress-hint { color: @qiv_on_surface_variant; }
.qiv-sync-progress-small { font-size: smaller; }
.qiv-sync-progress-outline { color: @qiv_outline; }
.qiv-sync-progress-active { font-weight: 600; }
.qiv-sync-progress-green { color: #2e7d32; }
.qiv-sync-progress-primary { color: @qiv_primary; }
.qiv-sync-progress-tertiary { color: @qiv_tertiary; }
.qiv-sync-progress-error { color: @qiv_error; }
.qiv-sync-progress-error-box { border: 1px solid @qiv_error; border-radius: 3px; padding: 8px; }
)";

void installStyles() { installScreenStyles(kCss); }

// Rounds to the nearest whole pixel, so a scaled size of 574.6 becomes 575 and is not cut to 574.
int px(double value) { return static_cast<int>(std::lround(value)); }

// Builds a left-aligned wrapping label, owned by the container it is packed into. Callers that
// want a single line must turn wrapping off again.
Gtk::Label* label(const std::string& text, std::initializer_list<const char*> classes = {}) {
  auto* made = Gtk::make_managed<Gtk::Label>(text);
  made->set_xalign(0);
  made->set_line_wrap(true);
  made->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  // A wish of one character's width, together with the horizontal expansion, lets long text wrap
  // to the room it is given instead of widening the dialog.
  made->set_max_width_chars(1);
  made->set_hexpand(true);
  for (const char* name : classes) made->get_style_context()->add_class(name);
  return made;
}

// The second argument is a style class that sets the colour, not a colour value. Alignment to the
// top keeps the icon beside the first line when the text next to it wraps.
Gtk::Image* icon(const char* name, const char* colour) {
  auto* made = Gtk::make_managed<Gtk::Image>();
  made->set_from_icon_name(name, Gtk::ICON_SIZE_MENU);
  made->set_pixel_size(16);
  made->set_valign(Gtk::ALIGN_START);
  made->get_style_context()->add_class(colour);
  return made;
}

const char* stageLabel(SyncStage stage) {
  switch (stage) {
    case SyncStage::preparing: return "Preparing";
    case SyncStage::authenticating: return "Validating credentials";
    case SyncStage::pushing: return "Pushing changes";
    case SyncStage::applying: return "Applying changes";
  }
  return "";
}

// The fallback text of a stage row, used when the report has no detail for that stage.
const char* stateText(SyncStageState state) {
  switch (state) {
    case SyncStageState::pending: return "Pending";
    case SyncStageState::active: return "Working\u2026";
    case SyncStageState::done: return "Done";
    case SyncStageState::skipped: return "Skipped";
    case SyncStageState::failed: return "Failed";
  }
  return "";
}

// A vertically scrolling area of at most `height` for a list.
Gtk::Widget& limited(Gtk::Widget& list, int height) {
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // With this a short list takes only its own height; the maximum below applies once the list
  // grows past it. Without it a scrolled window asks for very little height and would squeeze the
  // list.
  scroller->set_propagate_natural_height(true);
  scroller->set_max_content_height(height);
  scroller->add(list);
  return *scroller;
}

// One row per item for the first 200, then the hint for the rest.
template <typename T, typename Row>
Gtk::Box& capped(const std::vector<T>& items, Row row) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  for (std::size_t i = 0; i < items.size() && i < kSyncListCap; ++i) box->pack_start(row(items[i]), Gtk::PACK_SHRINK);
  // The hint gets the full item count, not the number of rows built, so it can tell how many were
  // left out.
  if (std::optional<std::string> hint = syncCappedHint(items.size())) {
    box->pack_start(*label(*hint, {"qiv-sync-progress-hint"}), Gtk::PACK_SHRINK);
  }
  return *box;
}

// The icon follows the kind of change. The text after the name is the stored detail when there is
// one, and "(new)" or "(removed)" otherwise; an update without detail gets no suffix.
Gtk::Widget& changeRow(const SyncEntityChange& change) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  switch (change.kind) {
    case SyncEntityChangeKind::created: row->pack_start(*icon("list-add-symbolic", "qiv-sync-progress-green"), Gtk::PACK_SHRINK); break;
    case SyncEntityChangeKind::updated:
      row->pack_start(*icon("document-edit-symbolic", "qiv-sync-progress-primary"), Gtk::PACK_SHRINK);
      break;
    case SyncEntityChangeKind::removed:
      row->pack_start(*icon("list-remove-symbolic", "qiv-sync-progress-error"), Gtk::PACK_SHRINK);
      break;
  }
  std::string suffix;
  if (change.detail && !change.detail->empty()) {
    suffix = "  \u00b7  " + *change.detail;
  } else if (change.kind == SyncEntityChangeKind::created) {
    suffix = "  (new)";
  } else if (change.kind == SyncEntityChangeKind::removed) {
    suffix = "  (removed)";
  }
  auto* name = Gtk::make_managed<Gtk::Label>(change.label);
  name->set_xalign(0);
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  row->pack_start(*name, Gtk::PACK_SHRINK);
  if (!suffix.empty()) {
    Gtk::Label* rest = label(suffix, {"qiv-sync-progress-hint"});
    // Wrapping, which label() turns on, is switched off so that the suffix stays on the name's
    // line and is cut with an ellipsis.
    rest->set_line_wrap(false);
    rest->set_ellipsize(Pango::ELLIPSIZE_END);
    row->pack_start(*rest, Gtk::PACK_EXPAND_WIDGET);
  }
  return *row;
}

// Describes one incoming value that lost to the local one: the name and field on the first line,
// both timestamps and their distance on the second. An item without a label is named by its type
// and full id.
Gtk::Widget& lwwRow(const SyncLwwSkip& skip) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  row->pack_start(*icon("action-unavailable-symbolic", "qiv-sync-progress-tertiary"), Gtk::PACK_SHRINK);
  auto* lines = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  auto* first = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  auto* name = Gtk::make_managed<Gtk::Label>(skip.label ? *skip.label : skip.entityType + " " + skip.worldId);
  name->set_xalign(0);
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  first->pack_start(*name, Gtk::PACK_SHRINK);
  Gtk::Label* field = label("  \u00b7  " + skip.field, {"qiv-sync-progress-hint"});
  field->set_line_wrap(false);
  first->pack_start(*field, Gtk::PACK_EXPAND_WIDGET);
  lines->pack_start(*first, Gtk::PACK_SHRINK);
  Gtk::Label* times = label("incoming " + syncLocalStamp(skip.remoteTime) + " \u00b7 local " +
                                syncLocalStamp(skip.localTime) + " (" + syncSkewText(skip.localAheadBy()) + ")",
                            {"qiv-sync-progress-hint", "qiv-sync-progress-small"});
  // Selectable, so the two timestamps can be copied out of the dialog.
  times->set_selectable(true);
  lines->pack_start(*times, Gtk::PACK_SHRINK);
  row->pack_start(*lines, Gtk::PACK_EXPAND_WIDGET);
  return *row;
}

Gtk::Widget& skippedRow(const SyncSkippedPacket& packet) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  row->pack_start(*icon("dialog-question-symbolic", "qiv-sync-progress-error"), Gtk::PACK_SHRINK);
  Gtk::Label* text = label(packet.id() + "  \u00b7  " + packet.stage + " failed  \u00b7  " + packet.error);
  text->set_selectable(true);
  row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
  return *row;
}

// The one dialog shown; null when none is.
SyncProgressDialog*& openDialog() {
  // The pointer does not own the dialog. It is returned by reference so that the opener can set it
  // and the destructor can clear it.
  static SyncProgressDialog* dialog = nullptr;
  return dialog;
}

}  // namespace

// The order of the tests decides the title. Cancelling comes before running, so a run that is
// still winding down reads "Cancelling…", and a cancelled result is caught before the failure
// test. Warnings are checked last, just before plain completion.
std::string syncProgressTitle(const SyncProgressReport& report) {
  if (report.cancelling) return "Cancelling\u2026";
  if (report.running) return "Synchronizing\u2026";
  if (report.result && report.result->cancelled) return "Sync cancelled";
  if (report.failed()) return "Sync failed";
  if (report.idle()) return "Sync";
  if (report.result && (!report.result->skippedPackets.empty() || report.result->attachmentsMissingWhy)) {
    return "Sync finished with warnings";
  }
  return "Sync complete";
}

// No label means no run button, as during a run or after a success. A cancelled result offers
// "Sync Now" only when nothing is running.
std::optional<std::string> syncRunButtonLabel(const SyncProgressReport& report) {
  if (report.failed()) return "Retry";
  if (report.idle() || (report.result && report.result->cancelled && !report.running)) return "Sync Now";
  return std::nullopt;
}

// Words how far the local timestamp lies ahead, in units that grow with the distance: 90 s gives
// "1 min 30 s", 3725 s gives "1 h 2 min", and from 48 hours on only whole days are named. Exactly
// zero has its own wording, while half a second reads "0 s".
std::string syncSkewText(std::chrono::microseconds localAheadBy) {
  using namespace std::chrono;
  if (localAheadBy == microseconds::zero()) return "same timestamp";
  // Every division truncates toward zero, as duration_cast does.
  const std::int64_t s = duration_cast<seconds>(localAheadBy).count();
  if (s < 60) return "local " + std::to_string(s) + " s ahead";
  const std::int64_t m = s / 60;
  if (s < 3600) return "local " + std::to_string(m) + " min " + std::to_string(s - 60 * m) + " s ahead";
  // At 3725 s, m is 62 and h is 1, so the minutes left are 62 - 60 = 2; the odd 5 seconds are
  // dropped.
  const std::int64_t h = s / 3600;
  if (h < 48) return "local " + std::to_string(h) + " h " + std::to_string(m - 60 * h) + " min ahead";
  return "local " + std::to_string(h / 24) + " days ahead";
}

std::string syncLocalStamp(Instant time) { return LocalDateTime::fromInstant(time).dateTimeText(); }

// A list of exactly kSyncListCap items gets no hint, since all of them are shown; one item more
// gives "…and 1 more".
std::optional<std::string> syncCappedHint(std::size_t items) {
  if (items <= kSyncListCap) return std::nullopt;
  return "\u2026and " + std::to_string(items - kSyncListCap) + " more \u2014 see Show Full Log";
}

// Builds the fixed frame once: the scroller, the buttons and their handlers. Everything that
// depends on the report is left to redraw, which runs at the end, when the widgets and metrics it
// uses are ready.
SyncProgressDialog::SyncProgressDialog(ProviderContainer& container, bool compact, bool autoCloseOnSuccess,
                                       std::chrono::milliseconds autoCloseDelay)
    : container_(container),
      feed_(container.read(syncProgressFeedProvider)),
      compact_(compact),
      autoClose_(autoCloseOnSuccess),
      autoCloseDelay_(autoCloseDelay) {
  ensureClassicStyles();
  installStyles();
  // The font size is read once here, and each later redraw reuses these metrics for its label
  // widths and fields.
  metrics_.uiFontSize = classicUiFontSize(*container.read(settingsProvider).settings(), desktopTextScale());
  metrics_.compact = compact;
  const double scale = metrics_.uiScale();

  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  body_.set_border_width(12);
  scroller_.add(body_);
  // The body at its natural height, so the capped lists get their room
  // and the whole page scrolls instead.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroller_.get_child())) viewport->set_vscroll_policy(Gtk::SCROLL_NATURAL);
  Gtk::Box* content = get_content_area();
  const ClassicButtonStyle style = classicButtonStyle(metrics_.uiFontSize, compact);

  run_.signal_clicked().connect([this] { run(); });
  // Only asks the feed to stop. The dialog stays open and changes when the feed reports the
  // cancellation.
  cancel_.signal_clicked().connect([this] { feed_->cancelSync(); });
  close_.signal_clicked().connect([this] { response(Gtk::RESPONSE_CLOSE); });
  log_.signal_clicked().connect([this] { showLog(); });
  // In the compact layout the actions sit in the bar and the bar's own button closes the dialog;
  // log_ and close_ are never packed there. The wide layout has a row of buttons at the bottom
  // instead.
  if (compact) {
    setUpBarIconButton(barLog_, "view-list-symbolic", "Show full log");
    barLog_.signal_clicked().connect([this] { showLog(); });
    bar_.addAction(barLog_);
    bar_.addAction(cancel_);
    bar_.addAction(run_);
    bar_.install(rootWindow());
    content->pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
  } else {
    // The width is fixed, scaled by the font, while the height follows the content up to 560
    // scaled units and scrolls after that.
    scroller_.set_size_request(px(460 * scale), -1);
    scroller_.set_propagate_natural_height(true);
    scroller_.set_max_content_height(px(560 * scale));
    content->pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
    Gtk::ButtonBox* actions = get_action_area();
    // This order is the order of the buttons in the row.
    for (Gtk::Button* button : {&log_, &run_, &cancel_, &close_}) {
      button->set_size_request(px(style.minWidth), px(style.minHeight));
      actions->pack_start(*button, Gtk::PACK_SHRINK);
    }
    actions->set_layout(Gtk::BUTTONBOX_END);
  }
  // Covers only the scrolling body. Which buttons are visible is decided in redrawButtons, so
  // showing the whole dialog's children here would reveal ones that should stay hidden.
  scroller_.show_all();

  const SyncProgressReport report = feed_->report();
  // Taken before the signal is connected, so a dialog opened after a finished run does not mistake
  // that old success for one that just ended. One opened during a run still notices its end.
  wasRunning_ = report.running;
  changed_ = feed_->signalChanged().connect(sigc::mem_fun(*this, &SyncProgressDialog::reportChanged));
  // The first drawing is done at once, not queued, so the dialog has its title and content before
  // it is shown.
  redraw();
}

// The idle and timer handlers hold a bare pointer to this dialog, so they must be disconnected
// before it goes away.
SyncProgressDialog::~SyncProgressDialog() {
  changed_.disconnect();
  redrawIdle_.disconnect();
  autoCloseTimer_.disconnect();
  // The pointer is cleared only if it still names this dialog. While this one was hidden but not
  // yet destroyed, the opener may have registered a newer dialog, which must stay known.
  if (openDialog() == this) openDialog() = nullptr;
}

void SyncProgressDialog::reportChanged() {
  const SyncProgressReport report = feed_->report();
  // A run that ends in success closes a dialog opened to close then, unless
  // something (the sync log) was opened over it meanwhile.
  if (autoClose_ && wasRunning_ && !report.running && report.result && report.result->success) {
    autoCloseTimer_.disconnect();
    autoCloseTimer_ = startTimer(autoCloseDelay_, [this] {
      // Tested when the timer fires, not when it starts, because the log can be opened during the
      // delay. If it is open at that moment the dialog stays, and no second attempt follows.
      if (get_visible() && isTopmost()) response(Gtk::RESPONSE_CLOSE);
      return false;
    });
  }
  // Updated only after the test above, which needs the value from the previous report.
  wasRunning_ = report.running;
  scheduleRedraw();
}

bool SyncProgressDialog::on_key_press_event(GdkEventKey* event) {
  // The quit shortcut is handled here as well because a modal dialog keeps key presses from the
  // application window. All other keys go to the base class, which for instance closes on Escape.
  if (primaryActivator(GDK_KEY_q).matches(*event)) {
    // The exit sequence decides about a run that is still going.
    spawn(AppMenuBar::exitApp(container_));
    return true;
  }
  return Gtk::Dialog::on_key_press_event(event);
}

// Progress comes up to ten times a second, and a click that changes the
// report must not rebuild the dialog inside its own handler: redraws wait
// for the next idle turn, and one redraw serves every change before it.
void SyncProgressDialog::scheduleRedraw() {
  if (redrawIdle_.connected()) return;
  redrawIdle_ = connectIdle([this] {
    redraw();
    // False ends the idle handler after one turn, so the next change can queue a fresh redraw.
    return false;
  });
}

// Any other visible modal window counts as lying over this one; the application window and windows
// that are not modal are ignored. The actual stacking order on screen is not consulted.
bool SyncProgressDialog::isTopmost() const {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    if (window != this && window->get_visible() && window->get_modal() && window != rootWindow()) return false;
  }
  return true;
}

void SyncProgressDialog::run() {
  // The feed is passed as a parameter, not captured: parameters are copied into the coroutine's
  // frame, while captures would die with the temporary lambda at the first suspension. The copy
  // also keeps the feed alive if the dialog closes during the run.
  spawn([](std::shared_ptr<SyncProgressFeed> feed) -> Task<void> { co_await feed->runSync(); }(feed_));
}

// The opener comes from a provider, so this dialog does not construct the log itself. Passing
// itself as the context tells the opener which window the log was asked for from.
void SyncProgressDialog::showLog() { container_.read(syncLogDialogProvider)(ViewContext(*this), container_); }

// The report is fetched once and handed on, so title, buttons and body describe the same moment.
void SyncProgressDialog::redraw() {
  const SyncProgressReport report = feed_->report();
  const std::string title = syncProgressTitle(report);
  set_title(title);
  bar_.setTitle(title);
  redrawButtons(report);
  redrawBody(report);
}

// A run in progress shows Cancel and Hide, a failure Retry and Close, and a success just Close,
// plus the log button in each case. In the compact layout the bar's own buttons take the place of
// the log and close buttons.
void SyncProgressDialog::redrawButtons(const SyncProgressReport& report) {
  const std::optional<std::string> runLabel = syncRunButtonLabel(report);
  showWhen(run_, runLabel.has_value());
  if (runLabel) run_.set_label(*runLabel);
  cancel_.set_label(report.cancelling ? "Cancelling\u2026" : "Cancel");
  // Insensitive once cancelling has begun, so the request cannot be sent a second time while the
  // run winds down.
  cancel_.set_sensitive(!report.cancelling);
  showWhen(cancel_, report.running && !runLabel);
  // "Hide" because closing the dialog does not stop the run; neither the close handler nor the
  // destructor cancels anything.
  close_.set_label(report.running && !runLabel ? "Hide" : "Close");
  // The emphasised button: the run button when there is one, else the
  // way out.
  auto emphasise = [](Gtk::Button& button, bool on) {
    if (on) {
      button.get_style_context()->add_class("suggested-action");
    } else {
      button.get_style_context()->remove_class("suggested-action");
    }
  };
  emphasise(run_, runLabel.has_value());
  emphasise(close_, !runLabel.has_value());
  // Repeated on each redraw although the layout never changes, which keeps the two unpacked
  // buttons hidden in the compact layout.
  showWhen(log_, !compact_);
  showWhen(close_, !compact_);
  bar_.closeButton().set_tooltip_text(report.running ? "Hide" : "Close");
}

// Frames a section of the body with a title and a margin of 8 pixels inside.
Gtk::Widget& SyncProgressDialog::group(const std::string& title, Gtk::Widget& content) {
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  inner->set_border_width(8);
  inner->pack_start(content, Gtk::PACK_SHRINK);
  return *Gtk::make_managed<ClassicGroupBox>(title, *inner);
}

// Builds one line of the progress section: a mark for the state, the text beside it, and a bar
// under both when a fraction is known. A stage the report does not mention counts as pending.
Gtk::Widget& SyncProgressDialog::stageRow(const SyncProgressReport& report, SyncStage stage) {
  auto stateIt = report.stageStates.find(stage);
  const SyncStageState state = stateIt == report.stageStates.end() ? SyncStageState::pending : stateIt->second;
  auto detailIt = report.stageDetails.find(stage);
  const std::string detail =
      detailIt != report.stageDetails.end() && !detailIt->second.empty() ? detailIt->second : stateText(state);

  auto* control = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  Gtk::Label* text = label(detail);
  switch (state) {
    case SyncStageState::pending:
      line->pack_start(*label("\u25cb", {"qiv-sync-progress-outline"}), Gtk::PACK_SHRINK);
      text->get_style_context()->add_class("qiv-sync-progress-hint");
      break;
    case SyncStageState::active: {
      auto* spinner = Gtk::make_managed<Gtk::Spinner>();
      spinner->set_size_request(14, 14);
      spinner->start();
      line->pack_start(*spinner, Gtk::PACK_SHRINK);
      text->get_style_context()->add_class("qiv-sync-progress-active");
      break;
    }
    case SyncStageState::done:
      line->pack_start(*label("\u2713", {"qiv-sync-progress-green"}), Gtk::PACK_SHRINK);
      break;
    case SyncStageState::skipped:
      line->pack_start(*label("\u2013", {"qiv-sync-progress-hint"}), Gtk::PACK_SHRINK);
      text->get_style_context()->add_class("qiv-sync-progress-hint");
      break;
    case SyncStageState::failed:
      line->pack_start(*label("\u2715", {"qiv-sync-progress-error"}), Gtk::PACK_SHRINK);
      text->get_style_context()->add_class("qiv-sync-progress-error");
      break;
  }
  // Marks made by label() would expand and push the text away from them, so their expansion is
  // taken back; a spinner is no label and is skipped. This has to run before the text is packed,
  // or the text would lose its expansion too.
  for (Gtk::Widget* glyph : line->get_children()) {
    if (auto* mark = dynamic_cast<Gtk::Label*>(glyph)) mark->set_hexpand(false);
  }
  line->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
  control->pack_start(*line, Gtk::PACK_SHRINK);
  auto fraction = report.stageFractions.find(stage);
  // A fraction that remains in the report for a finished or failed stage draws no bar.
  if (state == SyncStageState::active && fraction != report.stageFractions.end()) {
    auto* bar = Gtk::make_managed<Gtk::ProgressBar>();
    // A progress bar accepts values from 0 to 1, so a reported 1.2 is drawn as full.
    bar->set_fraction(std::clamp(fraction->second, 0.0, 1.0));
    control->pack_start(*bar, Gtk::PACK_SHRINK);
  }
  ClassicField::Options options;
  options.label = stageLabel(stage);
  // The same label width as in the summary rows, so the values of both sections start in one
  // column.
  options.labelWidth = 168 * metrics_.uiScale();
  options.expand = true;
  return *Gtk::make_managed<ClassicField>(metrics_, options, *control);
}

// Discards the whole body and builds it anew from the report. Text selected by the user and the
// scroll position inside a capped list do not survive a redraw, because those widgets are
// replaced.
void SyncProgressDialog::redrawBody(const SyncProgressReport& report) {
  // The children are iterated from a list of their own, so removing them from the body does not
  // disturb the loop. They are managed widgets, and removal from their container releases them.
  for (Gtk::Widget* child : body_.get_children()) body_.remove(*child);

  auto* progress = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  if (report.idle()) {
    progress->pack_start(*label("No sync has run yet. Use \u201cSync Now\u201d to synchronize; the details of the last "
                                "sync will appear here.",
                                {"qiv-sync-progress-hint"}),
                         Gtk::PACK_SHRINK);
  } else {
    // All four stages are listed in this order from the start of a run, those not reached yet as
    // pending.
    for (SyncStage stage :
         {SyncStage::preparing, SyncStage::authenticating, SyncStage::pushing, SyncStage::applying}) {
      progress->pack_start(stageRow(report, stage), Gtk::PACK_SHRINK);
    }
  }
  body_.pack_start(group("Progress", *progress), Gtk::PACK_SHRINK);

  const std::optional<SyncResult>& result = report.result;
  // This note does not depend on the success sections below, so it also appears for a run that
  // stopped early.
  if (result && result->cancelled) {
    body_.pack_start(*label("Stopped at your request. Everything synchronized up to that point is kept; the next sync "
                            "continues from there.",
                            {"qiv-sync-progress-hint"}),
                     Gtk::PACK_SHRINK);
  }
  // A failure without a message gets no error box; the title alone then tells of it.
  if (report.failed() && report.errorMessage) {
    Gtk::Label* message = label(*report.errorMessage, {"qiv-sync-progress-error"});
    message->set_selectable(true);
    auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    frame->get_style_context()->add_class("qiv-sync-progress-error-box");
    frame->pack_start(*message, Gtk::PACK_SHRINK);
    body_.pack_start(group("Error", *frame), Gtk::PACK_SHRINK);
  }
  if (result && result->success) {
    auto* summary = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    // Pushed and applied changes are listed even at zero, while the other rows appear only when
    // there is something to count. The names are kept as plain pointers, which works because they
    // are string literals.
    std::vector<std::pair<const char*, std::int64_t>> rows{{"Changes pushed", result->pushed}};
    // Packets packaged earlier (by an exchange with a peer) and uploaded
    // now are no changes of this run, but they did go out.
    if (result->pushed == 0 && result->uploaded > 0) rows.emplace_back("Packets uploaded", result->uploaded);
    rows.emplace_back("Changes applied", result->applied);
    if (!result->skippedPackets.empty()) {
      rows.emplace_back("Packets not read", static_cast<std::int64_t>(result->skippedPackets.size()));
    }
    if (result->attachmentsMissing > 0) rows.emplace_back("Attachments to download", result->attachmentsMissing);
    for (const auto& [name, count] : rows) {
      ClassicField::Options options;
      options.label = name;
      options.labelWidth = 168 * metrics_.uiScale();
      // A number never wraps: a wrapping label in a field that does not
      // widen it gets one character's width, one digit per line.
      Gtk::Label* value = label(std::to_string(count));
      value->set_line_wrap(false);
      value->set_max_width_chars(-1);
      summary->pack_start(*Gtk::make_managed<ClassicField>(metrics_, options, *value), Gtk::PACK_SHRINK);
    }
    // The reason decides both wording and colour. With one, three missing attachments read "3
    // attachments still to download: " and the reason, in the error colour; without one the text
    // is a plain hint that they follow later.
    if (result->attachmentsMissing > 0) {
      const std::string still = countText(result->attachmentsMissing, "attachment still to download",
                                          "attachments still to download");
      summary->pack_start(*label(result->attachmentsMissingWhy
                                     ? still + ": " + *result->attachmentsMissingWhy + ". The next sync tries again."
                                     : still + "; the next sync goes on with them.",
                                 {result->attachmentsMissingWhy ? "qiv-sync-progress-error" : "qiv-sync-progress-hint"}),
                          Gtk::PACK_SHRINK);
    }
    body_.pack_start(group("Summary", *summary), Gtk::PACK_SHRINK);
    if (!result->appliedChanges.empty()) {
      // The 200 here is a height in pixels. The number of rows is limited separately, inside
      // capped().
      body_.pack_start(group("Applied \u2014 from other devices", limited(capped(result->appliedChanges, changeRow), 200)),
                       Gtk::PACK_SHRINK);
    }
    if (!result->pushedChanges.empty()) {
      body_.pack_start(group("Pushed \u2014 from this device", limited(capped(result->pushedChanges, changeRow), 200)),
                       Gtk::PACK_SHRINK);
    }
  }
  // Shown for any result that has such skips, whether or not the run succeeded.
  if (result && !result->lwwSkips.empty()) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
    box->pack_start(limited(capped(result->lwwSkips, lwwRow), 200), Gtk::PACK_SHRINK);
    // A single exact tie is enough to select the tie advice for the whole list, even if the other
    // values were simply older. A tie needs an action from the user, since neither side wins by
    // itself.
    const bool tie = std::any_of(result->lwwSkips.begin(), result->lwwSkips.end(),
                                 [](const SyncLwwSkip& skip) { return skip.localAheadBy().count() == 0; });
    box->pack_start(*label(tie ? "Timestamps that match exactly are kept as they are on both devices, so the two stay "
                                 "different. Edit the item again on the device whose version you want to keep."
                               : "The incoming value was older than this device's, so it was not written. If it "
                                 "should have won, check that the clocks on both devices agree.",
                           {"qiv-sync-progress-hint"}),
                    Gtk::PACK_SHRINK);
    body_.pack_start(group("Not applied \u2014 this device already had a newer value", *box), Gtk::PACK_SHRINK);
  }
  if (result && !result->skippedPackets.empty()) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
    box->pack_start(limited(capped(result->skippedPackets, skippedRow), 220), Gtk::PACK_SHRINK);
    // A single packet that failed to decrypt selects the password advice, ahead of the damage
    // text.
    const bool decrypt = std::any_of(result->skippedPackets.begin(), result->skippedPackets.end(),
                                     [](const SyncSkippedPacket& packet) { return packet.isDecryptFailure(); });
    // Must hold for each packet: one damaged packet beside one that failed for another reason gets
    // the general text, because only damaged packets are said to be fetched again. The list is not
    // empty here, so the test cannot be true for want of packets.
    const bool damagedOnly = std::all_of(result->skippedPackets.begin(), result->skippedPackets.end(),
                                         [](const SyncSkippedPacket& packet) { return packet.isDamaged(); });
    box->pack_start(
        *label(decrypt ? "These packets could not be decrypted, which means this database's password differs from the "
                         "one on the device that wrote them. Sync does not retry them: make the passwords match, then "
                         "re-save the affected items on the other device so they are sent again."
               : damagedOnly ? "These packets could not be read: they were damaged on the way (this device reads the "
                               "other packets of the same device). They are fetched again at the next sync."
                             : "These packets could not be read and sync has moved past them \u2014 their changes will "
                               "not arrive on their own. Re-save the affected items on the other device to send them "
                               "again.",
               {"qiv-sync-progress-error"}),
        Gtk::PACK_SHRINK);
    body_.pack_start(group("Could not be read", *box), Gtk::PACK_SHRINK);
  }
  // Newly made widgets start hidden, so without this call the rebuilt body would stay blank.
  body_.show_all();
}

std::string SyncProgressDialog::bodyTextForTesting() const {
  std::string out;
  collectTexts(body_, out);
  return out;
}

// Lists the visible buttons separated by " | ", in the order of the current layout. Icon buttons
// have no label and appear by their tooltip.
std::string SyncProgressDialog::buttonsForTesting() const {
  std::string out;
  auto add = [&](const Gtk::Button& button) {
    if (!button.get_visible()) return;
    if (!out.empty()) out += " | ";
    out += button.get_label().empty() ? std::string(button.get_tooltip_text()) : std::string(button.get_label());
  };
  if (compact_) {
    for (const Gtk::Button* button : {&bar_.closeButton(), &barLog_, &cancel_, &run_}) add(*button);
  } else {
    for (const Gtk::Button* button : {&log_, &run_, &cancel_, &close_}) add(*button);
  }
  return out;
}

Gtk::Button* SyncProgressDialog::buttonForTesting(const std::string& name) {
  for (Gtk::Button* button : {&log_, &run_, &cancel_, &close_, &bar_.closeButton(), &barLog_}) {
    // Hidden buttons are passed over, so a name finds only what a user could see at that moment.
    // The first match wins, and null means there is none.
    if (!button->get_visible()) continue;
    if (button->get_label() == name || (button->get_label().empty() && button->get_tooltip_text() == name)) {
      return button;
    }
  }
  return nullptr;
}

// The default opener does nothing, so code that reads this provider can always call the result,
// even where no dialog is wired in.
const Provider<SyncProgressOpener> syncProgressDialogProvider(
    "syncProgressDialogProvider",
    [](ProviderRef&) { return SyncProgressOpener([](ViewContext, ProviderContainer&, bool) {}); });

SyncProgressOpener syncProgressDialogOpener(std::chrono::milliseconds autoCloseDelay) {
  return [autoCloseDelay](ViewContext, ProviderContainer& container, bool autoCloseOnSuccess) {
    // A dialog that is closing (hidden, not yet gone) does not count.
    if (SyncProgressDialog* open = openDialog(); open && open->get_visible()) {
      // The open dialog is only brought to the front. It keeps the auto-close choice it was opened
      // with, and the one passed to this call has no effect.
      open->present();
      return;
    }
    spawn([](ProviderContainer& container, bool autoClose, std::chrono::milliseconds delay) -> Task<void> {
      // The layout is chosen once, at opening; without an application window the wide one is used.
      const bool compact = rootWindow() != nullptr && isCompactLayout(*rootWindow());
      // The coroutine's frame owns the dialog across the wait below. When runDialog finishes the
      // dialog is destroyed, and its destructor clears the shared pointer. The container is held
      // by reference, so it must outlive the dialog.
      auto dialog = std::make_unique<SyncProgressDialog>(container, compact, autoClose, delay);
      // Registered before the wait begins, so a second request made while the dialog is open finds
      // it.
      openDialog() = dialog.get();
      co_await runDialog(*dialog);
    }(container, autoCloseOnSuccess, autoCloseDelay));
  };
}

}  // namespace qiv
