// An instrumented value that counts its lifetimes, to see what coroutine
// frames create and destroy. Header-only.
#pragma once

#include <gtest/gtest.h>

namespace qiv::test {

// Every construction (default, copy, move) and destruction of a Counted is
// tallied in the Counts it was made with; destroying one twice is a test
// failure.
class Counted {
 public:
  struct Counts {
    int constructed = 0;
    int destroyed = 0;
    int alive() const { return constructed - destroyed; }
  };

  explicit Counted(Counts& counts, int value = 0) : counts_(&counts), value_(value) { ++counts_->constructed; }
  Counted(const Counted& other) : counts_(other.counts_), value_(other.value_) { ++counts_->constructed; }
  Counted(Counted&& other) noexcept : counts_(other.counts_), value_(other.value_) { ++counts_->constructed; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() {
    if (state_ != kAlive) {
      ADD_FAILURE() << "Counted destroyed twice";
      return;
    }
    state_ = kDead;
    ++counts_->destroyed;
  }

  int value() const { return value_; }

 private:
  static constexpr unsigned kAlive = 0xA11FEu;
  static constexpr unsigned kDead = 0xDEADu;

  Counts* counts_;
  int value_;
  unsigned state_ = kAlive;
};

}  // namespace qiv::test
