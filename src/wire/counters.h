// Process-wide event counters: what came in, what was refused and why, what
// the registry files did. Each thread counts into a block of its own, so a
// count is a store to a cache line no other thread writes; reading a counter
// sums every thread's block and what threads that ended left behind. The
// snapshot is a JSON object grouped by subject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv {

enum class Counter : uint8_t {
  // Packets read back into a reading, by kind.
  kReceivedFull,
  kReceivedUnchanged,
  kReceivedDiff,
  // Packets made, by kind.
  kSentFull,
  kSentUnchanged,
  kSentDiff,
  // Receiving replies that carry an error, by error.
  kErrorInvalidJson,
  kErrorInvalidPacket,
  kErrorPacketTooShort,
  kErrorIncompleteHeader,
  kErrorUnknownCommand,
  kErrorCrc16,
  kErrorReceiveFailed,
  kErrorStaleBase,
  kErrorUnauthenticated,
  kErrorReplay,
  kErrorLimit,
  kErrorSourceLetGo,
  kErrorSourceUnnamed,
  // Packets or readings refused because they would pass a limit, by limit.
  kRefusedTemplates,
  kRefusedValues,
  kRefusedSignatureBytes,
  kRefusedContextBytes,
  kRefusedFileBytes,
  kRefusedRegistryFiles,
  // Registry files.
  kRegistryLoads,
  kRegistryLoadFailures,
  kRegistrySaves,
  kRegistrySaveFailures,
  kRegistryMovedAside,
  // Stretches of a journal that held no record, stepped over to the records
  // after them.
  kRegistryJournalDamage,
  // Saves refused because the journal holds more templates than an index
  // of it may, and a fold could not take them into the files.
  kRegistryJournalFull,
  // What let go to stay within bounds.
  kEvictedContexts,
  kEvictedSources,
  kCount
};

void count(Counter c, uint64_t n = 1);
uint64_t counter_value(Counter c);

// The refusals this thread has counted (error replies and limits), as they
// stand when made: take_back undoes what it counted of them since, for a
// refusal whose reply is then not given (its packet comes again).
class RefusalMark {
 public:
  RefusalMark();
  void take_back() const;

 private:
  static constexpr size_t kFirst = static_cast<size_t>(Counter::kErrorInvalidJson);
  static constexpr size_t kLast = static_cast<size_t>(Counter::kRefusedRegistryFiles);
  uint64_t at_[kLast - kFirst + 1];
};

// Appends {"received":{"full":n,...},"errors":{...},...}: every counter,
// grouped, in a fixed order.
void append_counters_json(std::string& out);

}  // namespace tv
