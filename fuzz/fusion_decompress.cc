// tv_fusion_decompress_json_v1, each input used twice:
//  - as the request text itself (the JSON reading of the request);
//  - as packet bytes, wrapped in a request for one of three fixed contexts,
//    so templates learned from one input serve the unchanged and
//    differential packets of later ones. The third context keeps a registry
//    directory of its own (sources 0-3 only, so a run writes a few files).
// Every nonempty request gets a reply, under the caller buffer convention
// (the probe repeats the call, which a packet must survive: applying the
// same packet again gives the same reply), and every reply is a JSON object.
// A request that names a registry directory itself is not run: the fuzzer
// must not write where it likes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "ops/fusion_decompress.h"
#include "tesseravolta_veziza.h"
#include "wire/base64.h"
#include "wire/compact_frame.h"
#include "wire/frame.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"

namespace {

constexpr uint64_t kContexts[] = {0xF0220001, 0xF0220002, 0xF0220003};

// A directory made for this run and removed at its end.
struct TempRoot {
  std::string path;
  TempRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tv_fuzz_decompress_XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    path = pattern;
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& temp_root() {
  static const TempRoot root;
  return root.path;
}

// Whether the request, read as the operation reads it, names a directory.
bool names_registry_root(std::string_view request) {
  static constexpr std::string_view kFields[] = {"ctx_id", "packet_b64", "registry_root"};
  static constexpr tv::RecordShape kShape{kFields, 2};
  tv::JsonDoc doc;
  if (doc.parse(request) != tv::JsonError::kNone) return false;
  tv::RecordReader rec(doc.root(), kShape);
  std::string_view root;
  return rec.get_string(2, root, tv::RecordReader::Null::kAbsent) && !root.empty();
}

std::string decompress(std::string_view request) {
  const std::string reply = fuzz::probe_buffer_result([&](void* out, size_t cap) {
    return tv_fusion_decompress_json_v1(request.data(), request.size(), out, cap);
  });
  FUZZ_CHECK(!reply.empty());
  tv::JsonDoc doc;
  FUZZ_CHECK(doc.parse(reply) == tv::JsonError::kNone);
  FUZZ_CHECK(doc.root().kind() == tv::JsonValue::Kind::kObject);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size > 0 && !names_registry_root(input)) (void)decompress(input);

  const uint64_t ctx = kContexts[size % 3];
  std::string request = "{\"ctx_id\":";
  request.append(std::to_string(ctx)).append(",\"packet_b64\":\"").append(tv::b64_encode(input));
  request.append("\"");
  const tv::Result<tv::PacketHeader> header = tv::parse_header(data, size);
  if (ctx == kContexts[2] && header.ok() && header->source_aid < 4) {
    request.append(",\"registry_root\":");
    tv::append_json_string(request, temp_root());
  }
  request.append("}");

  const std::string reply = decompress(request);
  FUZZ_CHECK(reply != tv::kReplyInvalidJson && reply != tv::kReplyInvalidPacketB64);
  // A compact frame has a header of its own, which the plain parse does not
  // read: the plain frame's rules below hold for every other first byte.
  if (size > 0 && tv::is_compact_frame(data[0])) return 0;
  FUZZ_CHECK((size < 5) == (reply == tv::kReplyPacketTooShort));
  FUZZ_CHECK(header.ok() == (size >= 5 && reply != tv::kReplyIncompleteHeader));
  if (header.ok()) {
    // The CRC-16 alone decides whether the header object says it failed.
    FUZZ_CHECK((reply.find("\"crc16_ok\":false") != std::string::npos) == !header->crc16_ok);
  }
  return 0;
}
