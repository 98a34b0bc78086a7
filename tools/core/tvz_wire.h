// The library's binary inputs and outputs as the tool builds and reads them,
// through the public header only: compressor configuration and tables, batch
// requests and results, decompress requests, and base64 for packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvz {

// A unit or state replacement table with the compressor's rules: keys are
// folded (A-Z become a-z, nothing else changes) for lookups and kept as
// spelled for the way back, a later pair replaces an earlier one, and
// lookups are whole-string only.
class Table {
 public:
  void set(std::string_view key, std::string_view value);
  // set for a table the user writes: false with a message naming both pairs
  // when key is another spelling of a key already there, or value is the
  // replacement of another key already; with is_unit also for the value
  // "Z", the text of no unit. The same pair again changes nothing.
  bool add(std::string_view key, std::string_view value, bool is_unit, std::string& error);
  // What the compressor writes for text: the replacement, or text itself.
  std::string_view lookup(std::string_view text) const;
  // The key, as spelled, of the first pair whose replacement is text, or
  // null: what a receiver gives back for text.
  const std::string* key_of(std::string_view text) const;
  size_t longest_value() const;
  // Folded keys and their replacements, in first-seen order.
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  // The keys as spelled, in the order of pairs().
  const std::vector<std::string>& written_keys() const { return written_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;  // folded keys, in first-seen order
  std::vector<std::string> written_;
};

std::string fold(std::string_view text);

// Everything the compressor's configuration blob holds.
struct CodecOptions {
  uint32_t precision = 4;  // the receiver reads values with four decimals
  bool ms_normalize = true;
  Table units;
  Table states;
};

// The configuration blob for tv_compressor_create_v1.
std::string compressor_config(const CodecOptions& options);

// Owns a compressor handle for its lifetime.
class Compressor {
 public:
  explicit Compressor(const CodecOptions& options);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  uint64_t handle() const { return handle_; }

 private:
  uint64_t handle_ = 0;
};

// Big-endian appenders for the binary records.
void put_u8(std::string& out, uint8_t v);
void put_u32(std::string& out, uint32_t v);
void put_u64(std::string& out, uint64_t v);
void put_f64(std::string& out, double v);
void put_string(std::string& out, std::string_view s);
void store_u32(char* p, uint32_t v);
uint32_t load_u32(const char* p);

// How packets are made (tv_pipeline_batch_v2's flags and full_every).
struct SendMode {
  bool check = true;
  bool strict = true;
  bool compact = false;     // compact frames (TV_BATCH_FLAG_COMPACT)
  bool reach_back = false;  // with compact: TV_BATCH_FLAG_REACH_BACK
  uint32_t full_every = 0;
};

// Why tv_pipeline_batch_v2 gave no packet for an item, by its status.
const char* batch_status_reason(uint8_t status);

// A pipeline batch request, built item by item in one reused buffer: the
// first form (tv_pipeline_batch_v1), or with a mode the second.
class BatchRequest {
 public:
  BatchRequest(uint64_t compressor, uint64_t ctx_id, std::string_view registry_root);
  BatchRequest(uint64_t compressor, uint64_t ctx_id, std::string_view registry_root,
               const SendMode& mode);
  // Drops the items, keeps the header and the buffer's capacity.
  void clear();
  // Starts an item; the caller appends the fact record to buffer(), then
  // calls end_item.
  void begin_item(uint32_t aid, bool force_full);
  std::string& buffer() { return bytes_; }
  void end_item();
  uint32_t count() const { return count_; }
  // The finished request (the item count is written in place).
  std::string_view bytes();
  // The header's bound on the result (TV_PIPELINE_BATCH_OUT_BOUND), given the
  // longest replacement text of the compressor's tables.
  size_t result_bound(size_t longest_replacement) const;

 private:
  std::string bytes_;
  size_t header_size_ = 0;
  size_t item_start_ = 0;
  size_t count_at_ = 16;
  uint32_t count_ = 0;
  bool second_form_ = false;
};

// The request of tv_fusion_receive_batch_v1, built a packet at a time.
class ReceiveBatchRequest {
 public:
  // With link_aids, each packet goes with the source its link names
  // (TV_RECEIVE_FLAG_LINK_AID), read for the compact frames that leave it out.
  ReceiveBatchRequest(uint64_t ctx_id, uint32_t precision, std::string_view registry_root,
                      bool link_aids = false);
  // Drops the packets, keeps the header and the buffer's capacity.
  void clear();
  void add(std::string_view frame, uint32_t link_aid = 0);
  // Drops the first n packets (a call answered only those).
  void drop_front(uint32_t n);
  uint32_t count() const { return count_; }
  // The finished request (the packet count is written in place).
  std::string_view bytes();

 private:
  std::string bytes_;
  size_t header_size_ = 0;
  uint32_t count_ = 0;
  bool link_aids_ = false;
};

// Whether packet is a compact frame that leaves its source to the link.
bool link_names_source(std::string_view packet);

// Walks a batch result: calls f(index, packet) for every entry, with an empty
// packet for an item that gave none. False when the result is malformed.
// The receive batch's result has the same layout, a reply per entry.
template <typename F>
bool for_each_packet(std::string_view result, F&& f) {
  if (result.size() < 4) return false;
  const uint32_t n = load_u32(result.data());
  size_t at = 4;
  for (uint32_t i = 0; i < n && at < result.size(); ++i) {
    if (result.size() - at < 4) return false;
    const uint32_t len = load_u32(result.data() + at);
    at += 4;
    if (result.size() - at < len) return false;
    f(i, result.substr(at, len));
    at += len;
  }
  return at == result.size();
}

// The same for a result of the second form: f(index, status, packet).
template <typename F>
bool for_each_entry(std::string_view result, F&& f) {
  if (result.size() < 4) return false;
  const uint32_t n = load_u32(result.data());
  size_t at = 4;
  for (uint32_t i = 0; i < n && at < result.size(); ++i) {
    if (result.size() - at < 5) return false;
    const auto status = static_cast<uint8_t>(result[at]);
    const uint32_t len = load_u32(result.data() + at + 1);
    at += 5;
    if (result.size() - at < len) return false;
    f(i, status, result.substr(at, len));
    at += len;
  }
  return at == result.size();
}

// Runs call() and, when it answers with a negative size (the room the result
// needs), grow(size) and call() once more. Only for calls that the header
// promises give the same result when repeated.
template <typename Call, typename Grow>
int32_t call_with_room(Call&& call, Grow&& grow) {
  int32_t n = call();
  if (n < 0) {
    grow(static_cast<size_t>(-static_cast<int64_t>(n)));
    n = call();
  }
  return n;
}

// The first character of text that the compact text reserves, or 0. Every
// text field ends at "|", a message starts at "@", a source prefix ends at
// ";", and the byte 0x01 and "{TS}" are markers of the template ("{" stands
// for "{TS}"). extra lists what the field's own place reserves besides.
char reserved_char(std::string_view text, std::string_view extra);

// Standard base64, appended to out.
void base64_append(std::string& out, std::string_view bytes);

// Strict standard base64 (the canonical "=" padding, no white space, unused
// bits zero) of text into out (replaced); false for anything else.
bool base64_decode(std::string_view text, std::string& out);

// {"ctx_id":N,"packet_b64":"...","registry_root":"..."} for
// tv_fusion_decompress_json_v1; the root is left out when empty.
void decompress_request(std::string& out, uint64_t ctx_id, std::string_view packet_b64,
                        std::string_view registry_root);

// Packet kinds by the frame's command byte, plain or secure; kCount: how
// many there are, for tables indexed by kind.
enum class PacketKind { kFull, kUnchanged, kDifferential, kOther, kCount };
PacketKind packet_kind(uint8_t cmd);
PacketKind packet_kind(std::string_view packet);

// The source id a packet names, plain frame or compact; false for one too
// short to say, and for a compact frame that leaves its source to the link.
bool packet_source(std::string_view packet, uint32_t& aid);

}  // namespace tvz
