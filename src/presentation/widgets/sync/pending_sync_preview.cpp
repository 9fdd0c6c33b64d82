/*
 * Turns pointer movement over the wrapped child and the popup card into two hover flags and two
 * timers, which decide when the card appears and goes. The show timer starts load, which awaits
 * the reader and, if its result is still wanted, stores it, fills the card and then places it.
 * Changes in the history run the same load while the card is visible. Each load and each hide
 * raises the generation number, and a finished load continues only if its own number is still the
 * current one.
 */
#include "presentation/widgets/sync/pending_sync_preview.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "core/async/spawn.h"
#include "core/async/timer_source.h"
#include "core/utils/instant.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/sync_providers.h"
#include "presentation/widgets/label_texts.h"
#include "presentation/widgets/widget_styles.h"

namespace qiv {

namespace {

// The most items asked of the reader; with 11 pending, 8 are listed and the card ends with "+3
// more".
constexpr std::int64_t kListed = 8;

constexpr const char* kCss = R"(
.qiv-pending-card { background-color: @qiv_surface_container_highest; border: 1px solid @qiv_outline_variant; border-radius: 6px; }
.qiv-pending-hint { color: @qiv_on_surface_variant; font-size: smaller; }
.qiv-pending-icon { color: @qiv_on_surface_variant; }
)";

void installStyles() { installScreenStyles(kCss); }

// Returns nullptr for a field without a word here, and the caller then shows the raw field name.
const char* fieldWord(const std::string& field) {
  static const std::map<std::string, const char*> words{
      {"title", "title"},     {"content", "content"},   {"parentId", "moved"}, {"orderId", "reordered"},
      {"flags", "flags"},     {"removed", "deleted"},   {"filename", "name"},  {"taskId", "moved"},
      {"startTime", "start time"}, {"endTime", "end time"}};
  auto found = words.find(field);
  return found == words.end() ? nullptr : found->second;
}

const char* iconOf(domain::HistoryEntityType type) {
  switch (type) {
    case domain::HistoryEntityType::task: return "text-x-generic-symbolic";
    case domain::HistoryEntityType::file: return "mail-attachment-symbolic";
    case domain::HistoryEntityType::timeline: return "alarm-symbolic";
  }
  return "text-x-generic-symbolic";
}

// The label is managed, so the container it is packed into owns it.
Gtk::Label* line(const std::string& text, bool hint) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  label->set_single_line_mode(true);
  // About 340 pixels at most: a long label is cut rather than widening the card.
  label->set_max_width_chars(42);
  if (hint) label->get_style_context()->add_class("qiv-pending-hint");
  return label;
}

}  // namespace

const Provider<PendingPreviewLookup> pendingChangesSourceProvider(
    "pendingChangesSourceProvider",
    [](ProviderRef&) { return PendingPreviewLookup([](ProviderContainer&) { return PendingPreviewReader(); }); });

// Duplicates are dropped after translation, because different fields can share a word: title,
// parentId, taskId give "title, moved".
std::string pendingFieldsLabel(const std::vector<std::string>& fields) {
  std::vector<std::string> words;
  for (const std::string& field : fields) {
    const char* known = fieldWord(field);
    std::string word = known ? known : field;
    if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(std::move(word));
  }
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

std::string pendingAgo(Instant latest, Instant now) {
  using namespace std::chrono;
  // A `latest` ahead of `now` gives a negative count and so reads "just now". 3599 s gives "59 min
  // ago", 7199 s "1 h ago" and 90000 s "1 d ago".
  const std::int64_t s = duration_cast<seconds>(now - latest).count();
  if (s < 60) return "just now";
  if (s < 3600) return std::to_string(s / 60) + " min ago";
  if (s < 86400) return std::to_string(s / 3600) + " h ago";
  return std::to_string(s / 86400) + " d ago";
}

std::string pendingHeadline(const PendingPreview& preview) {
  return "Waiting to sync: " + std::to_string(preview.entityCount) + (preview.entityCount == 1 ? " item" : " items") +
         ", " + std::to_string(preview.entryCount) + (preview.entryCount == 1 ? " change" : " changes");
}

PendingSyncPreview::PendingSyncPreview(ProviderContainer& container, Gtk::Widget& child)
    : container_(container), child_(child) {
  installStyles();
  add(child);
  child.add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
  // Returning false lets the child's own handlers see the crossing too.
  pointer_.push_back(child.signal_enter_notify_event().connect([this](GdkEventCrossing*) {
    onIconEnter();
    return false;
  }));
  pointer_.push_back(child.signal_leave_notify_event().connect([this](GdkEventCrossing*) {
    onIconExit();
    return false;
  }));
  card_.set_type_hint(Gdk::WINDOW_TYPE_HINT_TOOLTIP);
  card_.set_resizable(false);
  card_.get_style_context()->add_class("qiv-pending-card");
  card_.add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
  // An inferior crossing is between the card's window and a window inside it, so the pointer has
  // not really entered or left the card.
  pointer_.push_back(card_.signal_enter_notify_event().connect([this](GdkEventCrossing* event) {
    if (event->detail != GDK_NOTIFY_INFERIOR) onCardEnter();
    return false;
  }));
  pointer_.push_back(card_.signal_leave_notify_event().connect([this](GdkEventCrossing* event) {
    if (event->detail != GDK_NOTIFY_INFERIOR) onCardExit();
    return false;
  }));
  content_.set_margin_start(12);
  content_.set_margin_end(12);
  content_.set_margin_top(10);
  content_.set_margin_bottom(10);
  card_.add(content_);
  historyChanged_ = container_.listen(historyCommitsProvider, [this] {
    if (card_.get_visible()) load(/*shown=*/true);
  });
}

// The child can outlive the preview, so its handlers, which capture `this`, must be disconnected
// here. They go before the card is hidden, so that hiding it cannot start another timer through a
// leave event.
PendingSyncPreview::~PendingSyncPreview() {
  showTimer_.disconnect();
  hideTimer_.disconnect();
  historyChanged_.disconnect();
  for (sigc::connection& c : pointer_) c.disconnect();
  card_.hide();
}

void PendingSyncPreview::onIconEnter() {
  iconHover_ = true;
  // Coming back from the card to the icon calls off the hide that leaving the card had scheduled.
  hideTimer_.disconnect();
  showTimer_.disconnect();
  showTimer_ = startTimer(std::chrono::milliseconds(kShowDelayMs), [this] {
    load();
    return false;
  });
}

void PendingSyncPreview::onIconExit() {
  iconHover_ = false;
  // A pointer that leaves before the delay is over never starts a load.
  showTimer_.disconnect();
  scheduleHide();
}

void PendingSyncPreview::onCardEnter() {
  cardHover_ = true;
  hideTimer_.disconnect();
}

void PendingSyncPreview::onCardExit() {
  cardHover_ = false;
  scheduleHide();
}

void PendingSyncPreview::scheduleHide() {
  hideTimer_.disconnect();
  // The delay gives the pointer time to cross the gap between indicator and card. The flags are
  // tested when the timer fires, not when it starts, so having arrived on the other one keeps the
  // card open.
  hideTimer_ = startTimer(std::chrono::milliseconds(kHideDelayMs), [this] {
    if (!iconHover_ && !cardHover_) {
      ++generation_;  // a load still in flight is dropped
      card_.hide();
      child_.set_has_tooltip(true);
    }
    return false;
  });
}

void PendingSyncPreview::load(bool shown) {
  PendingPreviewReader reader = container_.read(pendingChangesSourceProvider)(container_);
  if (!reader) return;
  const std::uint64_t generation = ++generation_;
  // The lambda captures nothing and takes everything as parameters: those are copied into the
  // coroutine's frame, while captures would belong to the lambda object and could be gone after
  // the first suspension.
  spawn([](PendingSyncPreview* self, LifetimeToken alive, PendingPreviewReader reader, std::uint64_t generation,
           bool shown) -> Task<void> {
    PendingPreview preview;
    try {
      preview = co_await reader(kListed);
    } catch (const std::exception&) {
      co_return;  // no card; nothing to report
    }
    // The token is tested first, since `self` may have been destroyed during the await and must
    // not be touched before that.
    if (!alive.alive() || self->generation_ != generation) co_return;
    // A refresh needs the card still on screen; a first load needs the pointer still on the icon.
    if (shown ? !self->card_.get_visible() : !self->iconHover_) co_return;
    if (preview.entityCount == 0) {
      if (shown) {
        self->card_.hide();
        self->child_.set_has_tooltip(true);
      }
      co_return;
    }
    self->preview_ = std::move(preview);
    self->buildCard();
    // The card takes the place of the indicator's own tooltip.
    self->child_.set_has_tooltip(false);
    self->placeCard();
  }(this, lifetime_.token(), std::move(reader), generation, shown));
}

void PendingSyncPreview::buildCard() {
  // Removing the managed rows of the previous build also destroys them. get_children returns a
  // separate vector, so the loop may remove as it goes.
  for (Gtk::Widget* child : content_.get_children()) content_.remove(*child);
  if (!preview_) return;
  // Read once, so that all rows measure their age from the same moment.
  const Instant now = instantNow();
  auto* headline = Gtk::make_managed<Gtk::Label>(pendingHeadline(*preview_));
  headline->set_xalign(0);
  headline->set_margin_bottom(6);
  content_.pack_start(*headline, Gtk::PACK_SHRINK);
  for (const PendingPreviewItem& item : preview_->items) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    row->set_margin_top(2);
    row->set_margin_bottom(2);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(iconOf(item.type), Gtk::ICON_SIZE_MENU);
    icon->set_pixel_size(14);
    icon->set_valign(Gtk::ALIGN_START);
    icon->get_style_context()->add_class("qiv-pending-icon");
    row->pack_start(*icon, Gtk::PACK_SHRINK);
    auto* lines = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    lines->pack_start(*line(item.label, false), Gtk::PACK_SHRINK);
    lines->pack_start(*line(pendingFieldsLabel(item.fields) + " \u00b7 " + pendingAgo(item.latest, now), true),
                      Gtk::PACK_SHRINK);
    row->pack_start(*lines, Gtk::PACK_EXPAND_WIDGET);
    content_.pack_start(*row, Gtk::PACK_SHRINK);
  }
  if (preview_->hiddenEntities() > 0) {
    Gtk::Label* more = line("+" + std::to_string(preview_->hiddenEntities()) + " more", true);
    more->set_margin_top(4);
    content_.pack_start(*more, Gtk::PACK_SHRINK);
  }
  content_.show_all();
}

// The card's bottom right corner 6 above the indicator's top right corner.
void PendingSyncPreview::placeCard() {
  Glib::RefPtr<Gdk::Window> window = child_.get_window();
  // Without a window the child is not realized, and there is no screen position to derive.
  if (!window) return;
  if (auto* top = dynamic_cast<Gtk::Window*>(child_.get_toplevel())) card_.set_transient_for(*top);
  Gtk::Allocation area = child_.get_allocation();
  int right = 0, top = 0;
  // The allocation is relative to this window, so its right edge and top are converted to screen
  // coordinates.
  window->get_root_coords(area.get_x() + area.get_width(), area.get_y(), right, top);
  Gtk::Requisition minimum, natural;
  // Measured after buildCard, because the position depends on the size of the new content.
  card_.get_preferred_size(minimum, natural);
  // With the corner at (1900, 1060) and a card of 300 x 120, it moves to (1600, 934), and its
  // bottom edge is at 1054. The lower bound of 0 keeps a large card from starting left of or above
  // the screen origin.
  card_.move(std::max(0, right - natural.width), std::max(0, top - 6 - natural.height));
  card_.show();
}

std::string PendingSyncPreview::cardTextForTesting() const {
  std::string out;
  collectTexts(content_, out, LabelTexts::all);
  return out;
}

}  // namespace qiv
