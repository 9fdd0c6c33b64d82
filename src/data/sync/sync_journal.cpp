/*
 * Buffers the events and tallies of a sync run in memory and writes them to the store in batches,
 * catching store errors so that the sync goes on. A run comes from begin(), which also does the
 * periodic clean-up; add() and tally() fill its buffers, and rollbackTo() drops what a failed step
 * left there. flush() inserts the events in slices, then folds the tallies into the running counts
 * and writes those. finish() flushes once more, closes the run row and takes the id out of the
 * journal's active set. The static helpers shorten values and strip credentials before anything is
 * stored.
 */
#include "data/sync/sync_journal.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <span>

#include "core/async/next_idle.h"
#include "core/utils/hashing.h"
#include "core/utils/instant.h"
#include "core/utils/utf16.h"
#include "data/database/qiv_database.h"
#include "domain/entities/blob_ref.h"

namespace qiv {

namespace {

constexpr std::chrono::hours kHousekeepingInterval{1};
constexpr std::chrono::seconds kRetention{2'592'000};  // 30 days
constexpr std::size_t kPreviewLength = 80;
constexpr std::string_view kEllipsis = "\u2026";

bool isAsciiSpace(char32_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

// --- SyncLogRun ---------------------------------------------------------

void SyncLogRun::add(std::string_view kind, SyncLogEvent event) {
  if (!runId_) return;
  pendingTallies_.emplace_back(std::string(kind), 1);
  if (event.level == SyncLogLevel::warning) pendingTallies_.emplace_back("warnings", 1);
  if (event.level == SyncLogLevel::error) pendingTallies_.emplace_back("errors", 1);

  SyncLogEventsCompanion row;
  row.runId = *runId_;
  // Events dropped by rollbackTo() do not give their numbers back, so seq rises within a run but
  // may have gaps.
  row.seq = nextSeq_++;
  row.at = QivDatabase::nowIso();
  row.kind = std::string(kind);
  row.level = static_cast<std::int64_t>(event.level);
  row.direction = std::move(event.direction);
  row.originDevice = std::move(event.originDevice);
  row.counter = event.counter;
  row.packetHash = std::move(event.packetHash);
  row.worldId = std::move(event.worldId);
  row.remoteTs = std::move(event.remoteTs);
  row.localTs = std::move(event.localTs);
  row.message = std::move(event.message);
  if (event.hasValue) {
    row.valueHash = SyncJournal::valueHash(event.value);
    if (event.entityType && event.field) {
      row.valuePreview = SyncJournal::valuePreview(*event.entityType, *event.field, event.value);
    }
  }
  // Moved only here because the preview above still reads both fields.
  row.entityType = std::move(event.entityType);
  row.field = std::move(event.field);
  if (event.detail) {
    // The replace handler substitutes invalid UTF-8, where the default one would throw out of
    // add().
    row.detailJson = std::optional<std::string>(
        event.detail->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  pendingEvents_.push_back(std::move(row));
}

void SyncLogRun::tally(std::string_view kind) {
  if (!runId_) return;
  pendingTallies_.emplace_back(std::string(kind), 1);
}

// Only ever shrinks the buffers: with a mark of 3 events and 5 buffered, the last 2 go. Tallies
// have their own mark because one event adds one or two of them.
void SyncLogRun::rollbackTo(SyncLogMark mark) {
  if (mark.events < pendingEvents_.size()) pendingEvents_.resize(mark.events);
  if (mark.tallies < pendingTallies_.size()) pendingTallies_.resize(mark.tallies);
}

// counts_ is a sorted map, so the keys come out in alphabetical order.
std::string SyncLogRun::countsJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [key, count] : counts_) json[key] = count;
  return json.dump();
}

void SyncLogRun::flushNow(std::size_t written) {
  if (!runId_) return;
  // A rollback during a loop turn of flushInSlices() may have left fewer events than were already
  // written.
  written = std::min(written, pendingEvents_.size());
  if (pendingEvents_.size() == written && pendingTallies_.empty()) {
    pendingEvents_.clear();
    return;
  }
  const std::span<const SyncLogEventsCompanion> rest(pendingEvents_.data() + written,
                                                     pendingEvents_.size() - written);
  // Folded before the insert, so the counts include events whose insert then fails.
  for (const auto& [key, increment] : pendingTallies_) counts_[key] += increment;
  pendingTallies_.clear();
  try {
    journal_->database_.insertSyncLogEvents(rest);
  } catch (const std::exception& error) {
    g_debug("sync journal: %zu events not written: %s", rest.size(), error.what());
  }
  // Cleared after a failure too, so lost events are not tried again. The counts are written as
  // totals, so a later write makes up for a missed one.
  pendingEvents_.clear();
  try {
    journal_->database_.updateSyncLogRun(*runId_, countsJson());
  } catch (const std::exception& error) {
    g_debug("sync journal: counts not written: %s", error.what());
  }
}

Task<void> SyncLogRun::flushInSlices() {
  // 20,000 change events in one batch held the window for a quarter of a
  // second. Each slice is sized from the pace of the one before to take
  // about kSliceTarget: a fast machine commits (and encrypts again the
  // index pages a slice touched) less often, a slow one still turns the
  // loop. The slices are read in place and dropped together at the end
  // (taking each from the front moved all the rest every time), so events
  // added meanwhile keep their order.
  using Clock = std::chrono::steady_clock;
  constexpr auto kSliceTarget = std::chrono::milliseconds(20);
  constexpr std::size_t kFirstSlice = 1000;
  constexpr std::size_t kLargestSlice = 20000;
  std::size_t written = 0;
  std::size_t slice = kFirstSlice;
  // Stops while at most one slice remains and leaves that to flushNow(), which also writes the
  // counts. 1000 events thus go without suspending, while 1001 take one slice of 1000 and a final
  // insert of 1.
  while (runId_ && pendingEvents_.size() > written + slice) {
    const auto started = Clock::now();
    try {
      // The pointer is taken afresh on each pass, since events added during a loop turn may have
      // moved the buffer.
      journal_->database_.insertSyncLogEvents({pendingEvents_.data() + written, slice});
    } catch (const std::exception& error) {
      g_debug("sync journal: %zu events not written: %s", slice, error.what());
    }
    written += slice;
    // The floor keeps the division below away from zero when the clock shows no time passed.
    const auto took = std::max<Clock::duration>(Clock::now() - started, std::chrono::microseconds(100));
    // 1000 events in 10 ms give a scale of 2 and a next slice of 2000; in 200 ms the scale of 0.1
    // is raised to 0.25, giving 250.
    const double scale = std::clamp(std::chrono::duration<double>(kSliceTarget) / took, 0.25, 4.0);
    slice = std::clamp<std::size_t>(static_cast<std::size_t>(static_cast<double>(slice) * scale), 100, kLargestSlice);
    co_await nextIdle();
  }
  flushNow(written);
}

Task<void> SyncLogRun::flush() { co_await flushInSlices(); }

Task<void> SyncLogRun::finish(std::string outcome, std::optional<std::string> error) {
  if (!runId_) co_return;
  co_await flushInSlices();
  try {
    journal_->database_.updateSyncLogRun(*runId_, countsJson(),
                                         SyncLogRunUpdate{.outcome = std::move(outcome),
                                                          .error = std::move(error),
                                                          .finished = true});
  } catch (const std::exception& failure) {
    g_debug("sync journal: run not closed: %s", failure.what());
  }
  // Reached even when the update above failed, so the id does not linger in the active set.
  if (!closed_) {
    closed_ = true;
    journal_->activeRunIds_.erase(*runId_);
  }
}

// --- SyncJournal --------------------------------------------------------

Instant SyncJournal::now() const {
  if (clock_) return clock_();
  return instantNow();
}

void SyncJournal::housekeeping() {
  const Instant current = now();
  if (lastHousekeeping_ && current - *lastHousekeeping_ < kHousekeepingInterval) return;
  const bool first = !lastHousekeeping_;
  // Set before the store calls, so a pass that throws also waits out the interval.
  lastHousekeeping_ = current;
  if (first) database_.closeAbandonedSyncLogRuns(activeRunIds_);
  database_.pruneSyncLog(QivDatabase::formatIso(current - kRetention));
}

Task<SyncLogRun> SyncJournal::begin(std::string trigger, std::string deviceId, std::optional<std::string> remote) {
  // Caught apart from the start of the run, so failed housekeeping does not cost the run its row.
  try {
    housekeeping();
  } catch (const std::exception& error) {
    g_debug("sync journal: housekeeping failed: %s", error.what());
  }
  if (remote) remote = withoutUserinfo(*remote);
  try {
    const std::int64_t id = database_.startSyncLogRun(trigger, std::move(remote), deviceId);
    // Entered only once the row exists; an inert run never appears in the set.
    activeRunIds_.insert(id);
    co_return SyncLogRun(this, id);
  } catch (const std::exception& error) {
    g_debug("sync journal: run not started: %s", error.what());
  }
  co_return SyncLogRun(this, std::nullopt);
}

std::string SyncJournal::withoutUserinfo(std::string_view url) {
  // Any "scheme://userinfo@host" anywhere in the text loses "userinfo@";
  // the userinfo ends at the last '@' before the authority's end.
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t scheme = url.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const std::size_t authority = scheme + 3;
    std::size_t end = url.find_first_of("/?#", authority);
    if (end == std::string_view::npos) end = url.size();
    // White space ends the authority too, so an '@' in later words of a message is not taken for
    // part of the URL.
    const std::size_t space = url.find_first_of(" \t\r\n", authority);
    if (space != std::string_view::npos && space < end) end = space;
    const std::size_t at = url.substr(authority, end - authority).rfind('@');
    out.append(url.substr(pos, authority - pos));
    pos = at == std::string_view::npos ? authority : authority + at + 1;
    out.append(url.substr(pos, end - pos));
    // Resumes at the end of this authority, so further URLs in the same text are handled as well.
    pos = end;
  }
  out.append(url.substr(pos));
  return out;
}

std::string SyncJournal::relayRemote(std::string_view serverUrl) { return "relay " + withoutUserinfo(serverUrl); }

// An empty string is still a value and gets a hash; only none gives none.
std::optional<std::string> SyncJournal::valueHash(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return sha256Hex(*value).substr(0, 16);
}

std::optional<std::string> SyncJournal::valuePreview(std::string_view entityType, std::string_view field,
                                                     const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  if (entityType == "file" && field == "content") {
    if (const auto ref = domain::BlobRef::tryParse(*value)) {
      return "blob " + ref->hash().substr(0, 12) + std::string(kEllipsis);
    }
    // Estimates the decoded size at 3 bytes per 4 characters, the ratio of Base64, without
    // allowing for padding: 400 characters give 300.
    return "inline " + std::to_string(utf16Length(*value) * 3 / 4) + " bytes";
  }
  // Decoded only as far as the preview needs (a note can be long, its
  // preview is not): ASCII byte by byte, anything else a lead byte with
  // its continuation bytes at a time.
  std::u32string collapsed;
  std::size_t collapsedUnits = 0;
  bool inSpace = false;
  // White space is only remembered, and written as one space when a visible character follows.
  // Leading and trailing runs therefore vanish: "  a \n b " becomes "a b".
  auto take = [&](char32_t c) {
    if (isAsciiSpace(c) || isUnicodeWhiteSpace(c)) {
      inSpace = true;
      return;
    }
    if (inSpace && !collapsed.empty()) {
      collapsed.push_back(U' ');
      ++collapsedUnits;
    }
    inSpace = false;
    collapsed.push_back(c);
    collapsedUnits += utf16Units(c);
  };
  const std::string_view text = *value;
  // Reads on until the collapsed text exceeds 80 units, not just reaches them, so the cut below
  // can tell a text that fits exactly from one that goes on.
  for (std::size_t at = 0; at < text.size() && collapsedUnits <= kPreviewLength;) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      take(byte);
      ++at;
      continue;
    }
    std::size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    for (char32_t c : toCodePoints(text.substr(at, end - at))) take(c);
    at = end;
  }
  // Lengths count UTF-16 units, as the journal's readers count characters.
  std::size_t units = 0;
  std::size_t cut = collapsed.size();
  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    // With 79 units taken, a character of two units would make 81, so the cut falls before it and
    // no surrogate pair is split.
    if (units + utf16Units(collapsed[i]) > kPreviewLength) {
      cut = i;
      break;
    }
    units += utf16Units(collapsed[i]);
  }
  std::string preview = fromCodePoints(std::u32string_view(collapsed).substr(0, cut));
  // Added only when something was left out, and on top of the 80 units.
  if (cut < collapsed.size()) preview += kEllipsis;
  return preview;
}

}  // namespace qiv
