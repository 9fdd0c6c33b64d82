/*
 * Shows the sync journal in a modal dialog: a choice of runs beside or above a list of their
 * events. Filters, run choices and journal commits all lead to reload, which reads a snapshot,
 * waits for an idle turn and moves it into the shared state; showRuns, showEvents and redraw then
 * update the widgets. Setting a widget fires the same signals as a user does, so showing_ is
 * raised meanwhile and handlers return early. The list model holds only indices into the state's
 * events, so both must be replaced together.
 */
#include "presentation/widgets/dialogs/sync_log_dialog.h"
#include "core/utils/count_text.h"
#include "presentation/widgets/shown_by_state.h"

#include <gdkmm/rgba.h>
#include <gdkmm/screen.h>
#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/dialog.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/liststore.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/treeview.h>

#include <algorithm>
#include <cstdio>

#include "presentation/widgets/compact_layout.h"
#include "presentation/widgets/root_window.h"
#include "core/async/lifetime.h"
#include "core/async/next_idle.h"
#include "core/async/scoped_connection.h"
#include "core/async/spawn.h"
#include "core/async/timer_source.h"
#include "presentation/providers/sync_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/widgets/classic/classic_form.h"
#include "presentation/widgets/dialogs/compact_dialog_bar.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/widget_styles.h"

namespace qiv {

// --- State ------------------------------------------------------------------

void SyncLogDialogState::toggleExpanded(std::int64_t eventId) {
  // erase returns how many ids it removed: 0 means the event was collapsed, so it is inserted and
  // becomes expanded.
  if (!expandedEventIds.erase(eventId)) expandedEventIds.insert(eventId);
}

// The runs, events and labels are lent by pointer, not copied, so the state must not change while
// the text is made. The search text goes in as typed, whereas readSyncLog trims it.
std::string SyncLogDialogState::exportJson(const std::string& exportedAt) const {
  return syncLogExportJson(SyncLogExport{.exportedAt = exportedAt,
                                         .selectedRunId = selectedRunId,
                                         .level = levelFilter,
                                         .direction = directionFilter,
                                         .search = searchText,
                                         .runs = &runs,
                                         .events = &events,
                                         .labels = &labels});
}

namespace {

// Cuts ASCII blanks from both ends. For two spaces, "ab" and a newline, first is 2 and the last
// kept position is 3, so 3 - 2 + 1 = 2 characters remain. Text made only of blanks gives an empty
// string.
std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// Turns the dialog's filters into one journal query and runs it at once, without changing the
// state. The search length is counted in characters through ustring, not in bytes: a single
// accented letter takes two bytes in UTF-8 but still counts as one, so it does not search task
// names.
SyncLogSnapshot readSyncLog(SyncLogService& journal, const SyncLogDialogState& state, bool selectNewest) {
  SyncLogSelection selection{.runId = state.selectedRunId,
                             .newestRun = selectNewest,
                             .minLevel = levelFilterMinimum(state.levelFilter),
                             .direction = directionFilterValue(state.directionFilter),
                             .search = trimmed(state.searchText)};
  // One letter would name half the outline.
  selection.searchTaskNames = Glib::ustring(selection.search).size() >= 2;
  return journal.read(selection);
}

// --- Dialog -----------------------------------------------------------------

namespace {

// Both delays start over at each new trigger, so a burst of typing or of commits ends in a single
// read.
constexpr unsigned kSearchDelayMs = 250;
constexpr unsigned kRefreshDelayMs = 400;
constexpr int kRunListWidth = 290;
const char* const kSearchHint = "Search: node name, id, hash, device, kind\u2026";
const char* const kEmptyJournal =
    "No sync has been recorded yet. Runs appear here as this device syncs with the server or with nearby devices.";

// The @qiv_ colours are looked up by name in the CSS in force; orange and green are fixed values
// and stay the same whatever the theme.
constexpr const char* kCss = R"(
.qiv-sync-log-hint { color: @qiv_on_surface_variant; font-size: smaller; }
.qiv-sync-log-events { border: 1px solid @qiv_outline_variant; border-radius: 3px; }
.qiv-sync-log-tile-title { font-weight: 600; }
.qiv-sync-log-tile-subtitle { color: @qiv_on_surface_variant; font-size: smaller; }
.qiv-sync-log-runs row:selected { background-color: @qiv_secondary_container; color: @qiv_on_secondary_container; }
.qiv-sync-log-primary { color: @qiv_primary; }
.qiv-sync-log-error { color: @qiv_error; }
.qiv-sync-log-muted { color: @qiv_on_surface_variant; }
.qiv-sync-log-orange { color: #f57c00; }
.qiv-sync-log-green { color: #2e7d32; }
)";

void installSyncLogStyles() { installScreenStyles(kCss); }

// Rounds to the nearest pixel, halves away from zero: a 290 wide pane at scale 1.25 is 362.5 and
// becomes 363.
int px(double value) { return static_cast<int>(std::lround(value)); }

// Resolves a named theme colour for use in markup, or gives the fallback when the style context
// does not know the name. Any alpha is dropped.
std::string colourOf(Gtk::Widget& widget, const char* name, const char* fallback) {
  Gdk::RGBA colour;
  if (!widget.get_style_context()->lookup_color(name, colour)) return fallback;
  // Pango markup reads only the #rrggbb form.
  char hex[8];
  // The _u getters give 16-bit channels, so the shift keeps the high byte: 0xffff becomes ff. The
  // text is one sign and six digits, which with the closing zero fills the eight bytes exactly.
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", colour.get_red_u() >> 8, colour.get_green_u() >> 8,
                colour.get_blue_u() >> 8);
  return hex;
}

// Starts from the look of a successful run and replaces it for the other outcomes. The style class
// is added without removing an earlier one, so pass a newly made image, as runTile does.
void runSymbol(Gtk::Image& image, RunSymbol symbol) {
  const char* icon = "emblem-ok-symbolic";
  const char* style = "qiv-sync-log-green";
  switch (symbol) {
    case RunSymbol::running: icon = "emblem-synchronizing-symbolic"; style = "qiv-sync-log-primary"; break;
    case RunSymbol::failed: icon = "dialog-error-symbolic"; style = "qiv-sync-log-error"; break;
    case RunSymbol::busy: icon = "action-unavailable-symbolic"; style = "qiv-sync-log-muted"; break;
    case RunSymbol::warning: icon = "dialog-warning-symbolic"; style = "qiv-sync-log-orange"; break;
    case RunSymbol::ok: break;
  }
  image.set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  image.set_pixel_size(18);
  image.get_style_context()->add_class(style);
}

// The rows of the event list: run headers, events and the truncation notice.
enum class RowKind { header = 0, event = 1, notice = 2 };

// Both columns must be added before the list store is created from this record. What index means
// depends on kind, so check kind before using it; for a notice it is 0 and not read.
class EventColumns : public Gtk::TreeModelColumnRecord {
 public:
  EventColumns() {
    add(kind);
    add(index);
  }
  Gtk::TreeModelColumn<int> kind;
  Gtk::TreeModelColumn<int> index;  // into the state's events; run id for a header
};

// Owns the dialog, its widgets and the state they show. The layout is chosen once, when the view
// is made, and stays until it closes. Its handlers capture this, so the view must live as long as
// anything can still call them.
class SyncLogView {
 public:
  // The order matters: the metrics are filled before build, which sizes widgets by them, and the
  // search field exists only after build, so its signals are connected later. redraw then shows
  // the starting state, and the first reload asks for the newest run to be selected.
  explicit SyncLogView(ProviderContainer& container) : container_(container), dialog_("Sync Log", true) {
    installSyncLogStyles();
    ensureClassicStyles();
    Gtk::Window* root = rootWindow();
    compact_ = root && isCompactLayout(*root);
    metrics_.uiFontSize = classicUiFontSize(*container_.read(settingsProvider).settings(), desktopTextScale());
    metrics_.compact = compact_;
    build(root);
    journalChanged_ = container_.listen(syncLogCommitsProvider, [this] { scheduleRefresh(); });
    search_->signal_changed().connect([this] { scheduleSearch(); });
    // Moving the caret or the selection restarts the search delay as typing does, so the read
    // waits until the field has been left alone.
    search_->property_cursor_position().signal_changed().connect([this] { scheduleSearch(); });
    search_->property_selection_bound().signal_changed().connect([this] { scheduleSearch(); });
    redraw();
    spawn(reload(true));
  }

  // The timers and the journal listener call back into this object, so they are cut before any
  // member is destroyed. closed_ is set first, which makes redraw and resumed coroutines do
  // nothing.
  ~SyncLogView() {
    closed_ = true;
    searchTimer_.disconnect();
    refreshTimer_.disconnect();
    journalChanged_.disconnect();
  }

  Gtk::Dialog& dialog() { return dialog_; }

 private:
  // --- Building ---

  void build(Gtk::Window* root) {
    Gtk::Box* content = dialog_.get_content_area();
    const double scale = metrics_.uiScale();
    // The toolbar and event list are made first because both layouts below place the same two
    // widgets. Each branch must also set clearButton_ and copyButton_, which are connected after
    // it and used by redraw.
    buildToolbar();
    buildEventList();
    ClassicButtonStyle buttons = classicButtonStyle(metrics_.uiFontSize, compact_);
    if (compact_) {
      auto* bar = Gtk::make_managed<CompactDialogBar>(dialog_, "Sync Log", "Close", Gtk::RESPONSE_CLOSE);
      copyButton_ = &bar->addIconAction("edit-copy-symbolic", "Copy as JSON");
      clearButton_ = &bar->addIconAction("edit-clear-all-symbolic", "Clear log");
      bar->install(root);
      auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
      body->set_margin_start(12);
      body->set_margin_end(12);
      body->set_margin_top(8);
      body->set_margin_bottom(8);
      // The dropdown takes the place of the run list in the compact layout. "All runs" has an
      // empty id, which maps to no selected run; other ids are the run number as decimal text, so
      // stoll can read them back.
      runDropdown_.signal_changed().connect([this] {
        if (showing_) return;
        const std::string id = runDropdown_.get_active_id();
        selectRun(id.empty() ? std::nullopt : std::optional<std::int64_t>(std::stoll(id)));
      });
      body->pack_start(runDropdown_, Gtk::PACK_SHRINK);
      body->pack_start(toolbar_, Gtk::PACK_SHRINK);
      body->pack_start(eventStack_, Gtk::PACK_EXPAND_WIDGET);
      content->pack_start(*body, Gtk::PACK_EXPAND_WIDGET);
    } else {
      // The body takes its scaled size or what the window leaves, whichever is smaller. At scale 1
      // in a 1000 by 800 window that is min(1080, 920) = 920 by min(720, 620) = 620. The lower
      // bound of 0 matters for tiny windows, since a negative result would not be a real size
      // request.
      const int width = std::max(0, std::min(px(1080 * scale), root ? root->get_width() - 80 : px(1080 * scale)));
      const int height = std::max(0, std::min(px(720 * scale), root ? root->get_height() - 180 : px(720 * scale)));
      auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
      body->set_size_request(width, height);
      body->pack_start(buildRunList(scale), Gtk::PACK_SHRINK);
      body->pack_start(*Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_VERTICAL), Gtk::PACK_SHRINK);
      auto* right = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
      right->set_margin_start(8);
      right->pack_start(toolbar_, Gtk::PACK_SHRINK);
      right->pack_start(eventStack_, Gtk::PACK_EXPAND_WIDGET);
      body->pack_start(*right, Gtk::PACK_EXPAND_WIDGET);
      content->pack_start(*body, Gtk::PACK_EXPAND_WIDGET);
      // Clear and copy must not answer the dialog, so the row is ours, not
      // the action area's.
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      row->set_halign(Gtk::ALIGN_END);
      row->set_margin_top(8);
      clearButton_ = Gtk::make_managed<Gtk::Button>("Clear Log");
      copyButton_ = Gtk::make_managed<Gtk::Button>("Copy as JSON");
      auto* close = Gtk::make_managed<Gtk::Button>("Close");
      close->get_style_context()->add_class("suggested-action");
      // Only this button sends a response, and that ends the wait in SyncLogDialog::show.
      close->signal_clicked().connect([this] { dialog_.response(Gtk::RESPONSE_CLOSE); });
      for (Gtk::Button* button : {clearButton_, copyButton_, close}) {
        button->set_size_request(px(buttons.minWidth), px(buttons.minHeight));
        row->pack_start(*button, Gtk::PACK_SHRINK);
      }
      content->pack_start(*row, Gtk::PACK_SHRINK);
      dialog_.get_action_area()->hide();
    }
    clearButton_->signal_clicked().connect([this] { spawn(clear()); });
    copyButton_->signal_clicked().connect([this] { copyJson(); });
    // Widgets marked no-show-all, the run hint and the run scroller, are skipped here; showRuns
    // decides which of them appears.
    content->show_all();
  }

  Gtk::Widget& buildRunList(double scale) {
    auto* pane = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    pane->set_size_request(px(kRunListWidth * scale), -1);
    runHint_.set_text(kEmptyJournal);
    runHint_.set_line_wrap(true);
    runHint_.set_max_width_chars(30);
    runHint_.set_xalign(0);
    runHint_.set_valign(Gtk::ALIGN_START);
    runHint_.set_margin_top(8);
    runHint_.set_margin_end(8);
    runHint_.get_style_context()->add_class("qiv-sync-log-hint");
    // Exactly one of the hint and the scroller is meant to show, depending on whether there are
    // runs, so show_all must leave both alone.
    runHint_.set_no_show_all(true);
    runList_.get_style_context()->add_class("qiv-sync-log-runs");
    runList_.set_selection_mode(Gtk::SELECTION_SINGLE);
    runList_.signal_row_selected().connect([this](Gtk::ListBoxRow* row) { onRunRow(row); });
    runScroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    runScroll_.add(runList_);
    runScroll_.set_no_show_all(true);
    // show_all does not go into a no-show-all scroller, so the list inside it has to be shown on
    // its own.
    runList_.show();
    pane->pack_start(runHint_, Gtk::PACK_SHRINK);
    pane->pack_start(runScroll_, Gtk::PACK_EXPAND_WIDGET);
    return *pane;
  }

  // Row 0 is "All runs" and row n stands for runs[n - 1], so row 3 selects runs[2]. The row is
  // null when the selection is cleared, which is not a choice of the user and is ignored. The
  // upper bound guards the vector access.
  void onRunRow(Gtk::ListBoxRow* row) {
    if (showing_ || !row) return;
    const int index = row->get_index();
    if (index <= 0) {
      selectRun(std::nullopt);
    } else if (static_cast<std::size_t>(index) <= state_.runs.size()) {
      selectRun(state_.runs[static_cast<std::size_t>(index - 1)].id);
    }
  }

  void buildToolbar() {
    toolbar_.set_selection_mode(Gtk::SELECTION_NONE);
    toolbar_.set_column_spacing(10);
    toolbar_.set_row_spacing(8);
    toolbar_.set_homogeneous(false);
    // The search field, the level buttons and the direction box share one line when it is wide
    // enough and wrap onto more when it is not.
    toolbar_.set_max_children_per_line(3);
    search_ = Gtk::make_managed<ClassicTextField>(metrics_, ClassicTextField::Options{.hint = kSearchHint});
    search_->set_size_request(220, -1);
    search_->set_width_chars(36);
    search_->set_max_width_chars(36);
    toolbar_.add(*search_);
    auto* levels = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
    levels->get_style_context()->add_class("linked");
    // The buttons must be made in this order: redraw compares each one's position with the numeric
    // value of the level filter.
    for (SyncLogLevelFilter filter : {SyncLogLevelFilter::all, SyncLogLevelFilter::warnings, SyncLogLevelFilter::errors}) {
      auto* segment = Gtk::make_managed<Gtk::ToggleButton>(levelFilterLabel(filter));
      // Toggle buttons are made to act as a radio group. Going from all to warnings, the click
      // activates the second button, the filter changes, and redraw switches the first one off
      // with showing_ set, so that change starts no second reload.
      segment->signal_toggled().connect([this, segment, filter] {
        if (showing_) return;
        if (!segment->get_active() && state_.levelFilter == filter) {
          redraw();  // exactly one segment stays selected
          return;
        }
        // A button switched off that is not the current filter has nothing to do; the one switched
        // on carries the change.
        if (!segment->get_active()) return;
        state_.levelFilter = filter;
        redraw();
        spawn(reload(false));
      });
      levelSegments_.push_back(segment);
      levels->pack_start(*segment, Gtk::PACK_SHRINK);
    }
    toolbar_.add(*levels);
    for (SyncLogDirectionFilter filter : {SyncLogDirectionFilter::all, SyncLogDirectionFilter::incoming,
                                          SyncLogDirectionFilter::outgoing, SyncLogDirectionFilter::local}) {
      direction_.append(directionFilterName(filter), directionFilterLabel(filter));
    }
    // Set before the signal is connected, so building the toolbar starts no read.
    direction_.set_active_id("all");
    direction_.signal_changed().connect([this] {
      if (showing_) return;
      const std::string id = direction_.get_active_id();
      for (SyncLogDirectionFilter filter : {SyncLogDirectionFilter::all, SyncLogDirectionFilter::incoming,
                                            SyncLogDirectionFilter::outgoing, SyncLogDirectionFilter::local}) {
        // The combo box gives back the filter's name, which is matched against the same list that
        // filled it; an unknown or empty id leaves the filter as it is.
        if (id == directionFilterName(filter)) state_.directionFilter = filter;
      }
      spawn(reload(false));
    });
    toolbar_.add(direction_);
  }

  void buildEventList() {
    store_ = Gtk::ListStore::create(columns_);
    events_.set_model(store_);
    events_.set_headers_visible(false);
    events_.set_activate_on_single_click(true);
    events_.set_enable_search(false);
    events_.get_selection()->set_mode(Gtk::SELECTION_NONE);
    events_.set_grid_lines(Gtk::TREE_VIEW_GRID_LINES_HORIZONTAL);
    // The colours are resolved once here and copied into the cell functions below, so a later
    // theme change does not reach an open dialog.
    const std::string muted = colourOf(dialog_, "qiv_on_surface_variant", "#757575");
    const std::string chip = colourOf(dialog_, "qiv_surface_container_highest", "#e0e0e0");
    const std::string band = chip;
    const std::string primary = colourOf(dialog_, "qiv_primary", "#1565c0");
    // Falls back twice: to the secondary colour, then to a fixed purple. The inner string lives
    // until the end of the whole statement, so its c_str stays valid during the outer call.
    const std::string tertiary = colourOf(dialog_, "qiv_tertiary", colourOf(dialog_, "qiv_secondary", "#6a1b9a").c_str());
    const std::string error = colourOf(dialog_, "qiv_error", "#c62828");

    auto* time = Gtk::make_managed<Gtk::CellRendererText>();
    time->property_yalign() = 0;
    auto* timeColumn = Gtk::make_managed<Gtk::TreeViewColumn>();
    timeColumn->pack_start(*time, false);
    timeColumn->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    timeColumn->set_fixed_width(86 + 8);
    // One renderer draws every row of its column, so properties keep the value of the row before.
    // Each cell function therefore sets the background and the text for all row kinds; leaving one
    // out would let a header's band or an event's text show up on other rows.
    timeColumn->set_cell_data_func(*time, [this, muted, band](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
      auto* text = static_cast<Gtk::CellRendererText*>(cell);
      const RowKind kind = static_cast<RowKind>(int((*row)[columns_.kind]));
      text->property_cell_background() = band;
      text->property_cell_background_set() = kind == RowKind::header;
      if (kind != RowKind::event) {
        text->property_markup() = "";
        return;
      }
      // An empty slot means the text is not made yet. An event's time does not depend on being
      // expanded, so this cache is left alone when a row is toggled.
      std::string& markup = cached(timeCache_, row);
      if (markup.empty()) {
        // The tnum feature gives digits equal width, so the times line up from row to row.
        markup = "<small><span foreground=\"" + muted + "\" font_features=\"tnum\">" +
                 Glib::Markup::escape_text(eventStamp(eventAt(row).at)).raw() + "</span></small>";
      }
      text->property_markup() = markup;
    });
    events_.append_column(*timeColumn);

    auto* symbol = Gtk::make_managed<Gtk::CellRendererText>();
    symbol->property_yalign() = 0;
    auto* symbolColumn = Gtk::make_managed<Gtk::TreeViewColumn>();
    symbolColumn->pack_start(*symbol, false);
    symbolColumn->set_cell_data_func(
        *symbol, [this, muted, primary, tertiary, error, band](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
          auto* text = static_cast<Gtk::CellRendererText*>(cell);
          const RowKind kind = static_cast<RowKind>(int((*row)[columns_.kind]));
          text->property_cell_background() = band;
          text->property_cell_background_set() = kind == RowKind::header;
          if (kind != RowKind::event) {
            text->property_markup() = "";
            return;
          }
          const SyncLogEventRow& event = eventAt(row);
          // Levels outside 0 to 2 are drawn as the nearest one: 5 as an error, -1 as a plain
          // event. The level wins over the direction, so an incoming warning gets the warning sign
          // and not the arrow.
          const std::int64_t level = std::clamp<std::int64_t>(event.level, 0, 2);
          // The hollow circle stays for plain events that go neither in nor out.
          std::string glyph = "\u25cb", colour = muted;
          if (level == 2) {
            glyph = "\u2297", colour = error;
          } else if (level == 1) {
            glyph = "\u26a0", colour = "#f57c00";
          } else if (event.direction == "in") {
            glyph = "\u2199", colour = primary;
          } else if (event.direction == "out") {
            glyph = "\u2197", colour = tertiary;
          }
          text->property_markup() = "<span foreground=\"" + colour + "\">" + glyph + "</span>";
        });
    events_.append_column(*symbolColumn);

    auto* kindCell = Gtk::make_managed<Gtk::CellRendererText>();
    kindCell->property_yalign() = 0;
    auto* kindColumn = Gtk::make_managed<Gtk::TreeViewColumn>();
    kindColumn->pack_start(*kindCell, false);
    kindColumn->set_cell_data_func(*kindCell, [this, chip, band](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
      auto* text = static_cast<Gtk::CellRendererText*>(cell);
      const RowKind kind = static_cast<RowKind>(int((*row)[columns_.kind]));
      text->property_cell_background() = band;
      text->property_cell_background_set() = kind == RowKind::header;
      if (kind != RowKind::event) {
        text->property_markup() = "";
        return;
      }
      // Journal text is escaped before it enters markup: a bare "<" or "&" would make Pango reject
      // the whole string.
      text->property_markup() = "<small><span font_family=\"monospace\" background=\"" + chip + "\"> " +
                                Glib::Markup::escape_text(eventAt(row).kind) + " </span></small>";
    });
    events_.append_column(*kindColumn);

    mainCell_ = Gtk::make_managed<Gtk::CellRendererText>();
    auto* mainColumn = Gtk::make_managed<Gtk::TreeViewColumn>();
    mainColumn->pack_start(*mainCell_, true);
    mainColumn->set_expand(true);
    mainColumn->set_cell_data_func(*mainCell_, [this, muted, band](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
      auto* text = static_cast<Gtk::CellRendererText*>(cell);
      const RowKind kind = static_cast<RowKind>(int((*row)[columns_.kind]));
      text->property_cell_background() = band;
      text->property_cell_background_set() = kind == RowKind::header;
      text->property_wrap_mode() = Pango::WRAP_WORD_CHAR;
      // The width comes from the last allocation of the view, but not below 200 pixels, so a
      // narrow column does not break text into slivers.
      text->property_wrap_width() = std::max(200, mainWidth_);
      if (kind == RowKind::header) {
        text->property_ellipsize() = Pango::ELLIPSIZE_NONE;
        text->property_markup() = "<small><b>Run #" + std::to_string(int((*row)[columns_.index])) + "</b></small>";
        return;
      }
      if (kind == RowKind::notice) {
        text->property_ellipsize() = Pango::ELLIPSIZE_NONE;
        text->property_markup() = "<small><span foreground=\"" + muted + "\">Showing the first " +
                                  std::to_string(state_.events.size()) +
                                  " events. Narrow the search or pick a run to see the rest.</span></small>";
        return;
      }
      const SyncLogEventRow& event = eventAt(row);
      const bool expanded = state_.expandedEventIds.count(event.id) > 0;
      // Collapsed: the headline and the subline each on one line, cut.
      text->property_ellipsize() = expanded ? Pango::ELLIPSIZE_NONE : Pango::ELLIPSIZE_END;
      // A wrap width of -1 turns wrapping off, so that a collapsed row stays on one line and is
      // ellipsized instead of growing taller.
      if (!expanded) text->property_wrap_width() = -1;
      // The slot holds the collapsed or the expanded text, whichever was made last, without noting
      // which. Whoever changes the expanded set must therefore empty the slot, as the row
      // activation handler does.
      std::string& cachedMarkup = cached(mainCache_, row);
      if (!cachedMarkup.empty()) {
        text->property_markup() = cachedMarkup;
        return;
      }
      const std::optional<std::string> label = labelOf(event);
      const std::string headline = eventHeadline(event, label);
      const std::string subline = eventSubline(event);
      std::string markup = "<small>" + Glib::Markup::escape_text(headline).raw();
      if (!subline.empty()) {
        // The subline follows after two spaces while the row is collapsed, and on a line of its
        // own once it is expanded.
        markup += expanded ? "\n" : "  ";
        markup += "<span foreground=\"" + muted + "\">" + Glib::Markup::escape_text(subline).raw() + "</span>";
      }
      if (expanded) {
        // Each detail gets its own line: the muted key, a tab, then the value in monospace.
        for (const auto& [key, value] : eventDetails(event, label)) {
          markup += "\n<span foreground=\"" + muted + "\">" + Glib::Markup::escape_text(key).raw() +
                    "</span>\t<tt>" + Glib::Markup::escape_text(value).raw() + "</tt>";
        }
      }
      markup += "</small>";
      cachedMarkup = markup;
      text->property_markup() = markup;
    });
    events_.append_column(*mainColumn);
    // Remembers the text width for expanded rows, less 12 pixels: a column of 612 gives 600. Only
    // the number is stored; cells read it when they are next measured. A column without a width
    // yet leaves the old value in place.
    events_.signal_size_allocate().connect([this, mainColumn](Gtk::Allocation&) {
      const int width = mainColumn->get_width() - 12;
      if (width > 0 && width != mainWidth_) mainWidth_ = width;
    });
    events_.signal_row_activated().connect([this](const Gtk::TreeModel::Path& path, Gtk::TreeViewColumn*) {
      Gtk::TreeModel::iterator row = store_->get_iter(path);
      // Headers and notices must be turned away before eventAt: a header's index is a run id,
      // which could name an unrelated event or lie beyond the list.
      if (!row || static_cast<RowKind>(int((*row)[columns_.kind])) != RowKind::event) return;
      state_.toggleExpanded(eventAt(row).id);
      // The text must be emptied before row_changed, which makes the view ask for it again;
      // otherwise the old form would be drawn at the new state.
      cached(mainCache_, row).clear();
      store_->row_changed(path, row);  // measured again with or without its details
    });

    eventScroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
    eventScroll_.add(events_);
    eventScroll_.get_style_context()->add_class("qiv-sync-log-events");
    noEvents_.set_text("No events match.");
    noEvents_.get_style_context()->add_class("qiv-sync-log-hint");
    spinner_.set_size_request(32, 32);
    spinner_.set_halign(Gtk::ALIGN_CENTER);
    spinner_.set_valign(Gtk::ALIGN_CENTER);
    // redraw picks the visible page by these names, so they must match the strings used there.
    eventStack_.add(spinner_, "loading");
    eventStack_.add(noEvents_, "empty");
    eventStack_.add(eventScroll_, "events");
    eventStack_.set_vexpand(true);
    eventStack_.set_hexpand(true);
  }

  // Texts of the event rows, made at their first drawing: a row is measured
  // and drawn many times while it scrolls.
  std::string& cached(std::vector<std::string>& cache, const Gtk::TreeModel::iterator& row) {
    const auto index = static_cast<std::size_t>(int((*row)[columns_.index]));
    // A cache of the wrong size is emptied and sized to the events. A new list of equal length is
    // not noticed here, which is why showEvents resets both caches itself. The returned reference
    // holds only until the next such reset.
    if (cache.size() != state_.events.size()) cache.assign(state_.events.size(), std::string());
    return cache.at(index);
  }

  // Valid for event rows only. at() throws if the index does not fit, instead of reading past the
  // end.
  const SyncLogEventRow& eventAt(const Gtk::TreeModel::iterator& row) const {
    return state_.events.at(static_cast<std::size_t>(int((*row)[columns_.index])));
  }

  // Gives nothing both when the event names no world id and when that id has no label in the
  // snapshot, so callers handle the two cases alike.
  std::optional<std::string> labelOf(const SyncLogEventRow& event) const {
    if (!event.worldId) return std::nullopt;
    const auto found = state_.labels.find(*event.worldId);
    return found == state_.labels.end() ? std::nullopt : std::optional<std::string>(found->second);
  }

  // --- Showing the state ---

  void redraw() {
    if (closed_) return;
    // set_active and set_active_id fire the handlers that start a reload. Without this flag each
    // redraw could start another read, which would redraw again.
    showing_ = true;
    for (std::size_t i = 0; i < levelSegments_.size(); ++i) {
      levelSegments_[i]->set_active(static_cast<std::size_t>(state_.levelFilter) == i);
    }
    direction_.set_active_id(directionFilterName(state_.directionFilter));
    clearButton_->set_sensitive(!state_.runs.empty());
    copyButton_->set_sensitive(!state_.events.empty());
    // Loading is tested first, so the "no match" text does not flash up before the first snapshot
    // has landed.
    eventStack_.set_visible_child(state_.loading ? "loading" : state_.events.empty() ? "empty" : "events");
    if (state_.loading) spinner_.start(); else spinner_.stop();
    showing_ = false;
  }

  // Rebuilds the run choice of the current layout from scratch and selects the state's run again.
  // Clearing and selecting both emit signals, so showing_ covers the whole rebuild.
  void showRuns() {
    showing_ = true;
    if (compact_) {
      runDropdown_.remove_all();
      runDropdown_.append("", "All runs (" + std::to_string(state_.runs.size()) + ")");
      for (const SyncLogRunRow& run : state_.runs) runDropdown_.append(std::to_string(run.id), runDropdownText(run));
      runDropdown_.set_active_id(state_.selectedRunId ? std::to_string(*state_.selectedRunId) : "");
    } else {
      // get_children returns a list of its own, so rows can be removed while it is walked.
      for (Gtk::Widget* row : runList_.get_children()) runList_.remove(*row);
      showWhen(runHint_, state_.runs.empty());
      showWhen(runScroll_, !state_.runs.empty());
      if (!state_.runs.empty()) {
        runList_.append(*runTile(nullptr));
        for (const SyncLogRunRow& run : state_.runs) runList_.append(*runTile(&run));
        runList_.show_all();
        // Position 0, "All runs", is the default and stays when no run is selected, because an
        // empty optional equals no id. Otherwise the position is one past the run's index: the
        // second run, at i = 1, is row 2.
        std::size_t selected = 0;
        for (std::size_t i = 0; i < state_.runs.size(); ++i) {
          if (state_.runs[i].id == state_.selectedRunId) selected = i + 1;
        }
        // The list box wraps each appended tile in a row of its own, so the row is fetched by
        // position rather than taken from runTile.
        runList_.select_row(*runList_.get_row_at_index(static_cast<int>(selected)));
      }
    }
    showing_ = false;
  }

  // Makes one tile of the run list; null stands for the "All runs" entry, which shows an infinity
  // sign and the number of runs. The tile is managed, so it belongs to the list it is appended to.
  Gtk::Widget* runTile(const SyncLogRunRow* run) {
    auto* tile = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    tile->set_border_width(6);
    auto* image = Gtk::make_managed<Gtk::Image>();
    if (run) {
      runSymbol(*image, outcomeSymbol(*run));
    } else {
      image->set_from_icon_name("", Gtk::ICON_SIZE_BUTTON);
    }
    image->set_valign(Gtk::ALIGN_START);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    auto* title = Gtk::make_managed<Gtk::Label>(run ? runTitle(*run) : "All runs");
    title->get_style_context()->add_class("qiv-sync-log-tile-title");
    title->set_ellipsize(Pango::ELLIPSIZE_END);
    title->set_xalign(0);
    auto* subtitle = Gtk::make_managed<Gtk::Label>(run ? runSubtitle(*run)
                                                       : std::to_string(state_.runs.size()) + " recorded");
    subtitle->get_style_context()->add_class("qiv-sync-log-tile-subtitle");
    subtitle->set_ellipsize(Pango::ELLIPSIZE_END);
    // The limit of two lines takes effect only together with wrapping and ellipsizing, both set
    // here.
    subtitle->set_lines(2);
    subtitle->set_line_wrap(true);
    subtitle->set_xalign(0);
    texts->pack_start(*title, Gtk::PACK_SHRINK);
    texts->pack_start(*subtitle, Gtk::PACK_SHRINK);
    if (run) {
      tile->pack_start(*image, Gtk::PACK_SHRINK);
    } else {
      auto* infinity = Gtk::make_managed<Gtk::Label>("\u221e");
      infinity->get_style_context()->add_class("qiv-sync-log-muted");
      infinity->set_size_request(18, -1);
      infinity->set_valign(Gtk::ALIGN_START);
      tile->pack_start(*infinity, Gtk::PACK_SHRINK);
    }
    tile->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
    return tile;
  }

  // The model holds only indices; the texts are made as rows are drawn or
  // measured, so a list of 5,000 events costs little until it is scrolled.
  void showEvents() {
    // The view is detached while the store is filled, so it does not have to react to thousands of
    // single insertions. It must be attached again at the end.
    events_.unset_model();
    store_->clear();
    // The cached texts belong to the previous events and are found by index alone, so both caches
    // are emptied even if the number of events is unchanged.
    timeCache_.assign(state_.events.size(), std::string());
    mainCache_.assign(state_.events.size(), std::string());
    std::optional<std::int64_t> lastRun;
    for (std::size_t i = 0; i < state_.events.size(); ++i) {
      const SyncLogEventRow& event = state_.events[i];
      // With all runs shown, a header goes in wherever the run differs from that of the event
      // before. Events of runs 7, 7, 5 give header 7, two events, header 5, one event. The first
      // event always gets one, since lastRun starts empty. A single selected run needs no headers.
      if (!state_.selectedRunId && event.runId != lastRun) {
        Gtk::TreeModel::Row header = *store_->append();
        header[columns_.kind] = static_cast<int>(RowKind::header);
        header[columns_.index] = static_cast<int>(event.runId);
      }
      lastRun = event.runId;
      Gtk::TreeModel::Row row = *store_->append();
      row[columns_.kind] = static_cast<int>(RowKind::event);
      // The index counts events, not rows, so it falls behind the row number once headers are in
      // the list.
      row[columns_.index] = static_cast<int>(i);
    }
    if (state_.truncated()) {
      Gtk::TreeModel::Row row = *store_->append();
      row[columns_.kind] = static_cast<int>(RowKind::notice);
      row[columns_.index] = 0;
    }
    events_.set_model(store_);
  }

  // --- Actions ---

  void scheduleSearch() {
    searchTimer_.disconnect();
    searchTimer_ = startTimer(std::chrono::milliseconds(kSearchDelayMs), [this] {
      spawn(reload(false));
      return false;
    });
  }

  // A sync commits in bursts, so the read waits until the journal has been quiet for the delay.
  // The user's selected run is kept, since the newest one is not asked for.
  void scheduleRefresh() {
    refreshTimer_.disconnect();
    refreshTimer_ = startTimer(std::chrono::milliseconds(kRefreshDelayMs), [this] {
      spawn(reload(false));
      return false;
    });
  }

  // Expanded rows do not carry over to another choice of run. The old events stay on screen until
  // the reload lands.
  void selectRun(std::optional<std::int64_t> runId) {
    state_.selectedRunId = runId;
    state_.expandedEventIds.clear();
    spawn(reload(false));
  }

  // Reads the journal with the current filters and shows the result on a later turn. The read
  // itself is synchronous; only the landing is put off. Callers spawn it freely, since overlapping
  // calls sort themselves out by generation.
  Task<void> reload(bool selectNewest) {
    // The shared pointer keeps the service alive across the await, even if the provider lets go of
    // it.
    std::shared_ptr<SyncLogService> journal = container_.read(syncLogServiceProvider);
    if (!journal) co_return;
    LifetimeToken alive = lifetime_.token();
    // Each call takes the next number. If calls 4 and 5 both start before the idle turn, call 4
    // finds generation_ at 5 and drops its older snapshot.
    const std::uint64_t generation = ++generation_;
    state_.searchText = search_->get_text();
    SyncLogSnapshot snapshot;
    try {
      snapshot = readSyncLog(*journal, state_, selectNewest);
    } catch (const std::exception&) {
      co_return;  // a failed read changes nothing
    }
    // Land on a later turn, and only when no newer reload started meanwhile.
    co_await nextIdle();
    // The token is tested first: once the view is gone, closed_ and generation_ may no longer be
    // read, and the short circuit stops before them.
    if (!alive.alive() || closed_ || generation != generation_) co_return;
    // Nothing may be awaited between here and showEvents. Until the store is refilled its indices
    // refer to the old events, and drawing a row in between would look them up in the new ones.
    state_.runs = std::move(snapshot.runs);
    // The snapshot has the last word on the selected run, since the newest one is known only after
    // the read.
    state_.selectedRunId = snapshot.selectedRunId;
    state_.events = std::move(snapshot.events);
    state_.labels = std::move(snapshot.labels);
    state_.loading = false;
    // redraw comes last, so the page changes only once the lists behind it are filled.
    showRuns();
    showEvents();
    redraw();
  }

  // Asks first, then empties the journal and reads it again. The confirmation lives in this
  // coroutine's frame and is modal over the log dialog.
  Task<void> clear() {
    LifetimeToken alive = lifetime_.token();
    Gtk::MessageDialog confirm(dialog_, "Clear sync log?", false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_NONE, true);
    confirm.set_title("Clear sync log?");
    confirm.set_secondary_text("Every recorded run and event on this device is deleted. Synced data is not affected.");
    confirm.add_button("Cancel", Gtk::RESPONSE_CANCEL);
    Gtk::Button* yes = confirm.add_button("Clear", Gtk::RESPONSE_OK);
    yes->get_style_context()->add_class("suggested-action");
    const int answer = co_await runDialog(confirm);
    // The log dialog may have closed while the question was open, so the token comes before any
    // member. Every answer but Clear, including closing the question, leaves the journal alone.
    if (!alive.alive() || closed_ || answer != Gtk::RESPONSE_OK) co_return;
    if (std::shared_ptr<SyncLogService> journal = container_.read(syncLogServiceProvider)) {
      try {
        journal->clear();
      } catch (const std::exception&) {
        co_return;  // the journal stays as it was
      }
    }
    // The expanded ids belong to events that are gone now; the reload then replaces the lists and
    // disables the buttons if nothing is left.
    state_.expandedEventIds.clear();
    co_await reload(false);
  }

  // Copies the events loaded at the moment, with the filters that go with them. When the list is
  // truncated, the events beyond the limit are not in the copy.
  void copyJson() {
    if (state_.events.empty()) return;
    const std::string text = state_.exportJson(SyncLogService::storedTimeNow());
    Glib::RefPtr<Gtk::Clipboard> clipboard = Gtk::Clipboard::get();
    if (!clipboard) return;
    clipboard->set_text(text);
    // Asks the clipboard manager to keep the text, so it can still be pasted after the application
    // has quit.
    clipboard->store();
    MessageBar::show(dialog_, "Copied " + countText(static_cast<std::int64_t>(state_.events.size()), "event", "events") + " as JSON");
  }

  // Borrowed, not owned: the container must outlive the view.
  ProviderContainer& container_;
  // Declared before the widgets placed in it, so they are destroyed first and the dialog after
  // them.
  Gtk::Dialog dialog_;
  ClassicMetrics metrics_;
  bool compact_ = false;
  bool closed_ = false;
  bool showing_ = false;  // set while widgets are made to show the state
  // The number of the latest reload; an older one that wakes up later sees the difference and
  // gives up.
  std::uint64_t generation_ = 0;
  SyncLogDialogState state_;
  ScopedConnection searchTimer_;
  ScopedConnection refreshTimer_;
  // A plain connection does not disconnect when destroyed, so the destructor must do it.
  sigc::connection journalChanged_;

  Gtk::FlowBox toolbar_;
  ClassicTextField* search_ = nullptr;
  // A button's position here must equal the numeric value of its level filter.
  std::vector<Gtk::ToggleButton*> levelSegments_;
  Gtk::ComboBoxText direction_;
  Gtk::ComboBoxText runDropdown_;
  Gtk::Label runHint_;
  Gtk::ScrolledWindow runScroll_;
  Gtk::ListBox runList_;
  Gtk::Stack eventStack_;
  Gtk::Spinner spinner_;
  Gtk::Label noEvents_;
  Gtk::ScrolledWindow eventScroll_;
  Gtk::TreeView events_;
  // The store is created from this record and read back through it, so both must come from the
  // same object.
  EventColumns columns_;
  Glib::RefPtr<Gtk::ListStore> store_;
  Gtk::CellRendererText* mainCell_ = nullptr;
  // The text width in pixels for expanded rows; 400 serves until the first allocation gives the
  // real one.
  int mainWidth_ = 400;
  // One slot per event, at the event's index, with an empty string for a text not made yet.
  std::vector<std::string> timeCache_, mainCache_;
  Gtk::Button* clearButton_ = nullptr;
  Gtk::Button* copyButton_ = nullptr;
  LifetimeGuard lifetime_;  // last: dies first
};

}  // namespace

// The view is a local of the coroutine, so it lives exactly until the dialog has been answered.
// Callers must keep the container alive for that long.
Task<void> SyncLogDialog::show(ProviderContainer& container) {
  SyncLogView view(container);
  co_await runDialog(view.dialog());
}

// The value used unless it is overridden: it opens nothing and reports a failure in the message
// bar.
const Provider<SyncLogOpener> syncLogDialogProvider("syncLogDialogProvider", [](ProviderRef&) {
  return SyncLogOpener([](ViewContext context, ProviderContainer&) {
    MessageBar::show(context, "The sync log is not available in this build", MessageKind::failure);
  });
});

// Starts the dialog without waiting for it to close. The context is not used, because the view
// finds the application window itself. The container is passed by reference into the running
// coroutine and must outlive the dialog.
SyncLogOpener syncLogDialogOpener() {
  return [](ViewContext, ProviderContainer& container) { spawn(SyncLogDialog::show(container)); };
}

}  // namespace qiv
