// The binary fact record: one reading of one device, read in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/result.h"

namespace tv {

// Every view points into the record bytes, which must outlive the entry.
struct SensorEntry {
  std::string_view sensor_id;
  std::string_view sensor_state;
  double value = 0;
  std::string_view unit;
};

struct FactRecord {
  std::string_view device_id;
  std::string_view device_state;
  double timestamp = 0;
  std::vector<SensorEntry> sensors;
  std::optional<std::string_view> geohash;
  std::optional<std::string_view> url;
  std::optional<std::string_view> msg;
};

// Smallest entry: three empty strings and the value.
inline constexpr size_t kMinSensorEntryBytes = 20;

// Fails on any field running past the end, any text that is not UTF-8 and
// any byte after msg. The declared sensor count sizes nothing beyond what
// the remaining bytes can hold.
Result<FactRecord> parse_fact_record(std::string_view bytes);
// The same into out, reusing its sensor list, so a caller reading many
// records allocates only while the list grows. On failure out holds garbage.
Status parse_fact_record(std::string_view bytes, FactRecord& out);

// Appends r in the binary form parse_fact_record reads. Fails, out left as
// it was, for a text too long for its length field (4 GiB);
// texts are written as they are, so one that is not UTF-8 makes a record
// the parser refuses.
Status append_fact_record(std::string& out, const FactRecord& r);

}  // namespace tv
