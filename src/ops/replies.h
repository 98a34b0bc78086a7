// The fixed error replies of the request operations, byte for byte.
#pragma once

#include <string_view>

namespace tv {

inline constexpr std::string_view kReplyInvalidJson = R"({"error":"invalid_json"})";
inline constexpr std::string_view kReplyAutoDecomposeFailed = R"({"error":"auto_decompose_failed"})";
inline constexpr std::string_view kReplyInvalidPrecision = R"({"error":"invalid_precision"})";
inline constexpr std::string_view kReplyInvalidPacketB64 = R"({"error":"invalid_packet_b64"})";
inline constexpr std::string_view kReplyPacketTooShort = R"({"error":"Packet too short"})";
inline constexpr std::string_view kReplyIncompleteHeader = R"({"error":"Incomplete Binary Header"})";
inline constexpr std::string_view kReplyUnknownCommand = R"({"error":"unknown_command"})";
inline constexpr std::string_view kReplyReceiveFailed = R"({"error":"fusion_receive_apply_failed"})";

}  // namespace tv
