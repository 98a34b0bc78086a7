// The bytes all fusion states of the process may hold together. A state
// draws on it in steps of an eighth of what it holds (64 KiB at least) and
// gives back what it no longer needs, so that readings and packets do not
// write to it: only a state that grows or shrinks by a step does. A state that cannot get a
// grant lets go of its own least recently used sources.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

// The default: 4 GiB.
inline constexpr uint64_t kDefaultProcessBytes = uint64_t{4} << 30;
// The smallest step by which a state's grant grows.
inline constexpr size_t kGrantStepBytes = size_t{64} << 10;

// The budget; 0 sets the default. A lower budget than the grants out holds
// for new grants (states then let go of sources as they grow).
void set_process_bytes(uint64_t bytes);
uint64_t process_bytes();
// Bytes granted to all states now.
uint64_t process_granted_bytes();

// One state's grant. Not thread-safe: its state's lock guards it.
class BudgetGrant {
 public:
  BudgetGrant() = default;
  ~BudgetGrant() { fit(0); }
  BudgetGrant(const BudgetGrant&) = delete;
  BudgetGrant& operator=(const BudgetGrant&) = delete;

  // Brings the grant close to need: grows it by a step or more when need
  // passes it, as far as the budget allows, and gives back all but a step
  // when need fell two steps below it. Returns the bytes granted, which may
  // be less than need.
  size_t fit(size_t need);
  size_t granted() const { return granted_; }

 private:
  size_t granted_ = 0;
};

}  // namespace tv
