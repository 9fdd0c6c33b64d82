// The one flag that keeps sync runs, exchanges, compactions and identity
// resets from interleaving on a service. A Hold sets it and clears it when
// it goes, however the holder ends; a holder can hand its hold on to the
// next step (compaction holds it across the sync it runs first, so no run
// slips in between). Main loop only.
#pragma once

#include <string>

#include "data/database/sql_error.h"

namespace qiv {

class SyncRunningFlag {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        flag_ = other.flag_;
        other.flag_ = nullptr;
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    // True while this hold keeps the flag set.
    bool holds() const { return flag_ != nullptr; }
    // Clears the flag now (once).
    void release() {
      if (flag_) flag_->set_ = false;
      flag_ = nullptr;
    }

   private:
    friend class SyncRunningFlag;
    explicit Hold(SyncRunningFlag& flag) : flag_(&flag) { flag.set_ = true; }
    SyncRunningFlag* flag_ = nullptr;
  };

  SyncRunningFlag() = default;
  SyncRunningFlag(const SyncRunningFlag&) = delete;
  SyncRunningFlag& operator=(const SyncRunningFlag&) = delete;

  bool isSet() const { return set_; }
  // Sets the flag for the life of the answer; throws StateError `refusal`
  // when it is set already.
  Hold take(const std::string& refusal) {
    if (set_) throw StateError(refusal);
    return Hold(*this);
  }

 private:
  bool set_ = false;
};

}  // namespace qiv
