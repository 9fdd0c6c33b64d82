// A map from origin device id to packet counter that keeps the order in
// which origins were added: the sync vector of a device, a peer's vector,
// and the snapshot baseline. The order is part of what is stored and served
// (the baseline's JSON member order, the order in which a peer is served),
// so it is kept rather than sorted. Any thread; a plain value.
//
// Lookups are linear: a vector holds one entry per device that ever wrote
// a packet, a handful in practice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv {

class SyncVector {
 public:
  using Entry = std::pair<std::string, std::int64_t>;

  SyncVector() = default;
  // Entries in the given order; a repeated origin keeps its first place and
  // its last counter.
  SyncVector(std::initializer_list<Entry> entries) {
    for (const Entry& entry : entries) set(entry.first, entry.second);
  }

  // The counter of `origin`; nullopt when it has no entry.
  std::optional<std::int64_t> find(std::string_view origin) const {
    for (const Entry& entry : entries_) {
      if (entry.first == origin) return entry.second;
    }
    return std::nullopt;
  }
  // The counter of `origin`; 0 when it has no entry.
  std::int64_t counterFor(std::string_view origin) const { return find(origin).value_or(0); }

  // Sets the counter of `origin`: in its place when it has an entry, else
  // as a new last entry.
  void set(std::string_view origin, std::int64_t counter) {
    for (Entry& entry : entries_) {
      if (entry.first == origin) {
        entry.second = counter;
        return;
      }
    }
    entries_.emplace_back(std::string(origin), counter);
  }

  // Raises the entry of `origin` to `counter` when it has none or a lower
  // one (a new entry goes last); answers whether anything changed.
  bool raise(std::string_view origin, std::int64_t counter) {
    const std::optional<std::int64_t> current = find(origin);
    if (current && *current >= counter) return false;
    set(origin, counter);
    return true;
  }

  // The entries in order; valid until the next change.
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Equal when both hold the same entries in the same order.
  friend bool operator==(const SyncVector&, const SyncVector&) = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace qiv
