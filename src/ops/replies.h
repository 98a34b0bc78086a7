// The fixed error replies of the request operations, byte for byte.
#pragma once

#include <string_view>

#include "wire/counters.h"
#include "wire/result.h"

namespace tv {

inline constexpr std::string_view kReplyInvalidJson = R"({"error":"invalid_json"})";
inline constexpr std::string_view kReplyAutoDecomposeFailed =
    R"({"error":"auto_decompose_failed"})";
inline constexpr std::string_view kReplyInvalidPrecision = R"({"error":"invalid_precision"})";
inline constexpr std::string_view kReplyInvalidPacketB64 = R"({"error":"invalid_packet_b64"})";
inline constexpr std::string_view kReplyPacketTooShort = R"({"error":"Packet too short"})";
inline constexpr std::string_view kReplyIncompleteHeader =
    R"({"error":"Incomplete Binary Header"})";
inline constexpr std::string_view kReplyUnknownCommand = R"({"error":"unknown_command"})";
inline constexpr std::string_view kReplyReceiveFailed =
    R"({"error":"fusion_receive_apply_failed"})";
// A compact frame that leaves its source to the link, given without one.
inline constexpr std::string_view kReplySourceUnnamed = R"({"error":"source_unnamed"})";

// A packet or reading refused because the learned state would pass a limit.
inline constexpr std::string_view kReplyLimitTemplates = R"({"error":"limit","limit":"templates"})";
inline constexpr std::string_view kReplyLimitValues = R"({"error":"limit","limit":"values"})";
inline constexpr std::string_view kReplyLimitSignatureBytes =
    R"({"error":"limit","limit":"signature_bytes"})";
inline constexpr std::string_view kReplyLimitContextBytes =
    R"({"error":"limit","limit":"context_bytes"})";
inline constexpr std::string_view kReplyLimitRegistryFiles =
    R"({"error":"limit","limit":"registry_files"})";

// The reply of a limit error (is_limit(e)), counted as an error reply;
// empty for any other error.
inline std::string_view limit_reply(Error e) {
  count(Counter::kErrorLimit);
  switch (e) {
    case Error::kLimitTemplates:
      return kReplyLimitTemplates;
    case Error::kLimitValues:
      return kReplyLimitValues;
    case Error::kLimitSignatureBytes:
      return kReplyLimitSignatureBytes;
    case Error::kLimitContextBytes:
      return kReplyLimitContextBytes;
    case Error::kLimitRegistryFiles:
      return kReplyLimitRegistryFiles;
    default:
      return {};
  }
}

}  // namespace tv
