/*
 * Builds and takes apart the byte layouts exchanged with the compression library: its
 * configuration, batch requests in both directions, base64 text and the first bytes of a frame.
 * Integers are big-endian and strings carry a 4-byte length. The request classes write a fixed
 * header once, append entries behind it, and fill in the count when bytes() is called, so bytes()
 * has to come after the last change; clear() cuts back to the header for reuse. Table holds the
 * replacement texts that the configuration passes on, and the functions at the end read a packet's
 * kind and source without decompressing it.
 */
#include "tvz_wire.h"

#include <algorithm>
#include <bit>

#include "tesseravolta_veziza.h"
#include "tvz_json.h"

namespace tvz {

// Changes A-Z alone, whatever the locale, so the bytes of UTF-8 text beyond ASCII stay as they
// are.
std::string fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// The last value given for a key wins and keeps the key's old place. pairs_ holds the folded key
// and written_ the spelling at the same index, so both must change together. Unlike add(), this
// accepts two keys with one value.
void Table::set(std::string_view key, std::string_view value) {
  std::string k = fold(key);
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].first == k) {
      pairs_[i].second.assign(value);
      written_[i].assign(key);
      return;
    }
  }
  pairs_.emplace_back(std::move(k), std::string(value));
  written_.emplace_back(key);
}

// Keeps the table reversible: a replacement must lead back to exactly one key in one spelling.
// After "Celsius=C", the same pair again is accepted without effect, "celsius=C" is refused for
// its spelling, and "kelvin=C" is refused for sharing "C". A refusal leaves the table unchanged.
bool Table::add(std::string_view key, std::string_view value, bool is_unit, std::string& error) {
  const auto pair_text = [](std::string_view k, std::string_view v) {
    return json_quoted(std::string(k) + "=" + std::string(v));
  };
  if (is_unit && value == "Z") {
    error = pair_text(key, value) +
            ": \"Z\" is the text of no unit, so the unit would come back "
            "empty";
    return false;
  }
  const std::string k = fold(key);
  for (size_t i = 0; i < pairs_.size(); ++i) {
    // The exact repeat must be tested first, because it would also match both refusals below.
    if (pairs_[i].first == k && written_[i] == key && pairs_[i].second == value) return true;
    if (pairs_[i].first == k) {
      error = pair_text(written_[i], pairs_[i].second) + " and " + pair_text(key, value) +
              " name the same key (keys ignore the case of A-Z)";
      return false;
    }
    if (pairs_[i].second == value) {
      error = pair_text(written_[i], pairs_[i].second) + " and " + pair_text(key, value) +
              " share a replacement, so it could not be given back";
      return false;
    }
  }
  pairs_.emplace_back(k, std::string(value));
  written_.emplace_back(key);
  return true;
}

// The result points either into the table or at the caller's own text, so it lives no longer than
// the one it came from.
std::string_view Table::lookup(std::string_view text) const {
  if (pairs_.empty()) return text;
  const std::string k = fold(text);
  for (const auto& [key, value] : pairs_) {
    if (key == k) return value;
  }
  return text;
}

// The reverse of lookup(), matching the replacement by exact case and returning the key as it was
// spelled. If set() gave two keys the same value, the first is found. The pointer is into the
// table, and null means no match.
const std::string* Table::key_of(std::string_view text) const {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].second == text) return &written_[i];
  }
  return nullptr;
}

size_t Table::longest_value() const {
  size_t n = 0;
  for (const auto& p : pairs_) n = std::max(n, p.second.size());
  return n;
}

void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

// The value 258 is stored as 00 00 01 02. The caller provides the four bytes, which lets the same
// function patch a count or length already inside a buffer.
void store_u32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

void put_u32(std::string& out, uint32_t v) {
  char b[4];
  store_u32(b, v);
  out.append(b, 4);
}

void put_u64(std::string& out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v >> 32));
  put_u32(out, static_cast<uint32_t>(v));
}

// Sends the bit pattern itself, so no digits are lost and negative zero stays distinct.
void put_f64(std::string& out, double v) { put_u64(out, std::bit_cast<uint64_t>(v)); }

void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

uint32_t load_u32(const char* p) {
  // Plain char may be signed, and a byte such as 0xFF would then spread its sign over the higher
  // bits.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

// The layout is precision, one flag byte, then units and states in that order, each with a count
// before its key and value strings. Two empty tables give 4 + 1 + 4 + 4 = 13 bytes.
std::string compressor_config(const CodecOptions& options) {
  std::string blob;
  put_u32(blob, options.precision);
  put_u8(blob, options.ms_normalize ? 1 : 0);
  for (const Table* table : {&options.units, &options.states}) {
    put_u32(blob, static_cast<uint32_t>(table->pairs().size()));
    // The keys as spelled: the library folds them for lookups and keeps the
    // spelling for what strict mode expects back.
    for (size_t i = 0; i < table->pairs().size(); ++i) {
      put_string(blob, table->written_keys()[i]);
      put_string(blob, table->pairs()[i].second);
    }
  }
  return blob;
}

Compressor::Compressor(const CodecOptions& options) {
  const std::string blob = compressor_config(options);
  handle_ = tv_compressor_create_v1(blob.data(), blob.size());
}

Compressor::~Compressor() {
  // Handle 0 stands for no compressor, so there is nothing to free.
  if (handle_ != 0) tv_compressor_free_v1(handle_);
}

BatchRequest::BatchRequest(uint64_t compressor, uint64_t ctx_id, std::string_view registry_root) {
  put_u64(bytes_, compressor);
  put_u64(bytes_, ctx_id);
  put_u32(bytes_, 0);  // item count, written by bytes()
  put_string(bytes_, registry_root);
  // What lies before this offset survives clear(); items start here.
  header_size_ = bytes_.size();
}

// Adds flags and full_every ahead of the count, which moves the count from byte 16 to 8 + 8 + 4 +
// 4 = 24. count_at_ must agree with the order of the writes below, and second_form_ selects the
// matching size bound.
BatchRequest::BatchRequest(uint64_t compressor, uint64_t ctx_id, std::string_view registry_root,
                           const SendMode& mode)
    : count_at_(24), second_form_(true) {
  put_u64(bytes_, compressor);
  put_u64(bytes_, ctx_id);
  put_u32(bytes_, (mode.check ? TV_BATCH_FLAG_CHECK : 0u) |
                      (mode.strict ? TV_BATCH_FLAG_STRICT : 0u) |
                      (mode.compact ? TV_BATCH_FLAG_COMPACT : 0u) |
                      (mode.reach_back ? TV_BATCH_FLAG_REACH_BACK : 0u));
  put_u32(bytes_, mode.full_every);
  put_u32(bytes_, 0);  // item count, written by bytes()
  put_string(bytes_, registry_root);
  header_size_ = bytes_.size();
}

// The texts are string literals, so the pointer stays valid. A status not listed gets the general
// wording at the end instead of null.
const char* batch_status_reason(uint8_t status) {
  switch (status) {
    case TV_BATCH_BAD_RECORD:
      return "the library refused its fact record";
    case TV_BATCH_CUT_OFF:
      return "the batch request ended inside it";
    case TV_BATCH_NOT_DECOMPOSABLE:
      return "its text holds U+0001 or \"{TS}\", the template's markers";
    case TV_BATCH_NO_FRAME:
      return "the library made no packet for it (a template id past 255 or a packet too large)";
    case TV_BATCH_STRICT_SEPARATOR:
      return "a text holds a separator where the receiver would split it";
    case TV_BATCH_STRICT_NON_FINITE:
      return "a sensor value is not finite (--no-strict sends it as 0)";
    case TV_BATCH_STRICT_VALUE_RANGE:
      return "a sensor value is too large for the precision";
    case TV_BATCH_STRICT_TIMESTAMP:
      return "its time is outside the packet's 48-bit millisecond range";
    case TV_BATCH_STRICT_URL:
      return "its url does not begin with \"https://\" (--no-strict adds it)";
    case TV_BATCH_LIMIT:
      return "it would pass a limit of the learned state (such as 1024 values a reading)";
    case TV_BATCH_STRICT_UNIT:
      return "a unit would come back otherwise (\"Z\", \"unknown\", a replacement text, a table "
             "key spelled otherwise, or a factor the text rewrites)";
    case TV_BATCH_STRICT_STATE:
      return "a state would come back otherwise (a replacement text, or a table key spelled "
             "otherwise)";
    default:
      return "the library made no packet for it";
  }
}

void BatchRequest::clear() {
  // The count in the header keeps its old value until bytes() writes the new one.
  bytes_.resize(header_size_);
  count_ = 0;
}

// Writes the 9 bytes ahead of a record: source id, flag byte and a length of 0 as a placeholder.
// The record is then appended directly behind them and end_item() must follow.
void BatchRequest::begin_item(uint32_t aid, bool force_full) {
  put_u32(bytes_, aid);
  put_u8(bytes_, force_full ? 1 : 0);
  put_u32(bytes_, 0);  // record length, written by end_item
  item_start_ = bytes_.size();
}

void BatchRequest::end_item() {
  // The length field is the 4 bytes just before item_start_. It can be filled in only now, when
  // the record's size is known.
  store_u32(bytes_.data() + item_start_ - 4, static_cast<uint32_t>(bytes_.size() - item_start_));
  // Counting here means an item that was begun but not ended is missing from the count.
  ++count_;
}

std::string_view BatchRequest::bytes() {
  store_u32(bytes_.data() + count_at_, count_);
  return bytes_;
}

// Depends on the present size of the request, so ask after the last item is in.
size_t BatchRequest::result_bound(size_t longest_replacement) const {
  return second_form_ ? TV_PIPELINE_BATCH_V2_OUT_BOUND(bytes_.size(), longest_replacement)
                      : TV_PIPELINE_BATCH_OUT_BOUND(bytes_.size(), longest_replacement);
}

// Gives back the offending character for a message, or 0 when there is none. Single characters are
// looked for first through the whole text, so "{TS}|" reports '|', while "{TS}" alone reports '{';
// a lone '{' is allowed.
char reserved_char(std::string_view text, std::string_view extra) {
  for (const char c : text) {
    if (c == '|' || c == '@' || c == ';' || c == '\x01' || extra.find(c) != std::string_view::npos)
      return c;
  }
  if (text.find("{TS}") != std::string_view::npos) return '{';
  return 0;
}

void base64_append(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // This pointer is taken before out is resized, so bytes must not be a view into out.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t at = out.size();
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.resize(at + (n + 2) / 3 * 4);
  char* o = out.data() + at;
  for (; n >= 3; n -= 3, p += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" becomes "TWFu".
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // Two bytes left give three characters and one '=', one byte left gives two characters and "==".
  if (n > 0) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (n == 2 ? uint32_t{p[1]} << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

// Strict decoding: no line breaks, no missing padding, and '=' only at the very end. Empty text is
// valid and yields nothing. After false, out may hold the groups decoded before the error.
bool base64_decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  for (size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    // Outside the last group pad is 0, so a '=' there reaches value(), gets -1 and fails.
    const size_t pad =
        last ? (text[at + 3] == '=') + (text[at + 2] == '=' && text[at + 3] == '=') : 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int d = k < 4 - pad ? value(text[at + k]) : 0;
      if (d < 0) return false;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // The bits a padded group leaves unused must be zero.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return false;
    const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out.append(bytes, 3 - pad);
  }
  return true;
}

// The flag settles the layout of the packets that follow, so link_aids_ is fixed for the request's
// life: with it, a 4-byte id precedes each frame's length.
ReceiveBatchRequest::ReceiveBatchRequest(uint64_t ctx_id, uint32_t precision,
                                         std::string_view registry_root, bool link_aids)
    : link_aids_(link_aids) {
  put_u64(bytes_, ctx_id);
  put_u32(bytes_, link_aids ? TV_RECEIVE_FLAG_LINK_AID : 0u);  // flags
  put_u32(bytes_, precision);
  put_u32(bytes_, 0);  // packet count, written by bytes()
  put_string(bytes_, registry_root);
  header_size_ = bytes_.size();
}

void ReceiveBatchRequest::clear() {
  bytes_.resize(header_size_);
  count_ = 0;
}

void ReceiveBatchRequest::add(std::string_view frame, uint32_t link_aid) {
  // Without the flag link_aid is ignored, as the layout has no place for it.
  if (link_aids_) put_u32(bytes_, link_aid);
  put_string(bytes_, frame);
  ++count_;
}

// Removes the first n packets by walking over their lengths, then erases them in one step. With
// ids, a 10-byte frame takes 4 + 4 + 10 = 18 bytes. An n above the count empties the list but
// keeps the header.
void ReceiveBatchRequest::drop_front(uint32_t n) {
  size_t at = header_size_;
  const size_t aid_bytes = link_aids_ ? 4 : 0;
  for (uint32_t i = 0; i < n && i < count_; ++i) {
    at += aid_bytes + 4 + load_u32(bytes_.data() + at + aid_bytes);
  }
  bytes_.erase(header_size_, at - header_size_);
  count_ -= std::min(n, count_);
}

std::string_view ReceiveBatchRequest::bytes() {
  // The count follows the 8-byte context id, the flags and the precision: 8 + 4 + 4 = 16.
  store_u32(bytes_.data() + 16, count_);
  return bytes_;
}

// Replaces what out held, so its memory can be reused between calls. An empty registry_root is
// left out of the JSON altogether.
void decompress_request(std::string& out, uint64_t ctx_id, std::string_view packet_b64,
                        std::string_view registry_root) {
  out = "{\"ctx_id\":";
  append_uint(out, ctx_id);
  out += ",\"packet_b64\":";
  append_json_string(out, packet_b64);
  if (!registry_root.empty()) {
    out += ",\"registry_root\":";
    append_json_string(out, registry_root);
  }
  out.push_back('}');
}

PacketKind packet_kind(uint8_t cmd) {
  // A compact frame's kind is in bits 5 and 4 of its first byte (0xC0-0xEF).
  if (cmd >= 0xC0 && cmd < 0xF0) {
    static constexpr PacketKind kCompact[] = {PacketKind::kFull, PacketKind::kUnchanged,
                                              PacketKind::kDifferential};
    // For 0xD5 the index is 0xD & 3 = 1, unchanged. Index 3 would need a first byte from 0xF0 up,
    // which the test above excludes, so three entries are enough.
    return kCompact[(cmd >> 4) & 3];
  }
  switch (tv_cmd_normalize_data(cmd)) {
    case TV_CMD_FULL:
      return PacketKind::kFull;
    case TV_CMD_UNCHANGED:
      return PacketKind::kUnchanged;
    case TV_CMD_DIFFERENTIAL:
      return PacketKind::kDifferential;
    default:
      return PacketKind::kOther;
  }
}

PacketKind packet_kind(std::string_view packet) {
  // An empty packet has no first byte to look at.
  return packet.empty() ? PacketKind::kOther : packet_kind(static_cast<uint8_t>(packet[0]));
}

// Two bits must agree: bit 2 of the first byte says that a flags byte follows, and bit 2 of that
// byte says that the link names the source. C4 04 gives true, but in C0 04 the second byte is
// already part of the source id.
bool link_names_source(std::string_view packet) {
  const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
  return packet.size() >= 2 && p[0] >= 0xC0 && p[0] < 0xF0 && (p[0] & 0x04) != 0 &&
         (p[1] & 0x04) != 0;
}

// Leaves aid untouched when it returns false, which includes a compact frame whose source the link
// names; the caller must then know the source from elsewhere.
bool packet_source(std::string_view packet, uint32_t& aid) {
  if (packet.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
  if (p[0] >= 0xC0 && p[0] < 0xF0) {
    // First byte 11kksxnn, a flags byte when x (bit 2: the link names the
    // source), then nn + 1 bytes of source id, big-endian; the 3-byte check
    // ends every frame.
    size_t at = 1;
    if ((p[0] & 0x04) != 0) {
      if (packet.size() < 2 || (p[1] & 0x04) != 0) return false;
      at = 2;
    }
    const size_t bytes = (p[0] & 0x03) + 1u;
    // C1 01 02 and a 3-byte check need 1 + 2 + 3 = 6 bytes and give source 258; a shorter packet
    // is refused before its id is read.
    if (packet.size() < at + bytes + 3) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | p[at + i];
    aid = v;
    return true;
  }
  // Frames of the other form are left to the library's parser, and the sixth header value is the
  // source id.
  uint64_t header[9];
  if (tv_parse_header_min(packet.data(), packet.size(), header, 9) != 1) return false;
  aid = static_cast<uint32_t>(header[5]);
  return true;
}

}  // namespace tvz
