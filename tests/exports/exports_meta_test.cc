/*
 * Checks how exports hand text back through a caller's buffer. The fixed replies and the counters
 * return the length written, or the negated length when the buffer is null or too small, so a
 * caller can ask for the size first. The version call differs: it returns 1 or 0 and counts the
 * closing NUL as needed room.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tesseravolta_veziza.h"

namespace {

using Export = int32_t (*)(const void*, size_t, void*, size_t);

struct FixedReply {
  Export fn;
  const char* text;
};

const FixedReply kFixedReplies[] = {
    {tv_handshake_negotiate_v1,
     R"({"ok":false,"error":"tv_handshake_negotiate_v1_not_implemented"})"},
    {tv_node_dispatch_json_v1,
     R"({"ok":false,"error":"tv_node_dispatch_json_v1_not_implemented"})"},
    {tv_node_ensure_id_json_v1,
     R"({"ok":false,"error":"tv_node_ensure_id_json_v1_not_implemented"})"},
    {tv_node_transmit_json_v1,
     R"({"ok":false,"error":"tv_node_transmit_json_v1_not_implemented"})"},
    {tv_transporter_listen_v1,
     R"({"ok":false,"error":"tv_transporter_listen_v1_not_implemented"})"},
    {tv_transporter_send_v1, R"({"ok":false,"error":"tv_transporter_send_v1_not_implemented"})"},
    {tv_standardize_json_v1, "{}"},
};

TEST(FixedReplies, ExactTextAndLength) {
  // Matched to the table by position, so a new row there needs its length here too.
  const size_t expected_len[] = {64, 63, 64, 63, 63, 61, 2};
  size_t i = 0;
  for (const auto& c : kFixedReplies) {
    const std::string text = c.text;
    ASSERT_EQ(text.size(), expected_len[i++]) << text;
    const int32_t n = static_cast<int32_t>(text.size());
    // Eight spare bytes of a known fill reveal any write past the stated capacity.
    std::string buf(text.size() + 8, '\x7e');

    // Fits exactly; nothing written past it, input never read.
    EXPECT_EQ(c.fn(nullptr, 12345, buf.data(), text.size()), n) << text;
    EXPECT_EQ(buf.substr(0, text.size()), text);
    EXPECT_EQ(buf.substr(text.size()), std::string(8, '\x7e'));

    // One byte short: untouched buffer, negated length.
    std::string short_buf(text.size() - 1, '\x55');
    EXPECT_EQ(c.fn("x", 1, short_buf.data(), short_buf.size()), -n);
    EXPECT_EQ(short_buf, std::string(text.size() - 1, '\x55'));

    // Null output, any capacity.
    EXPECT_EQ(c.fn("x", 1, nullptr, 1000), -n);
  }
}

TEST(Version, NeedsRoomForTheNul) {
  char buf[40];
  std::memset(buf, 'x', sizeof buf);
  // The text has 25 characters, so 25 bytes leave no room for the NUL and nothing is written.
  EXPECT_EQ(tv_veziza_version(buf, 25), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(tv_veziza_version(nullptr, 100), 0);
  EXPECT_EQ(tv_veziza_version(buf, 26), 1);
  EXPECT_EQ(std::string(buf, 26), std::string("tesseravolta_veziza/0.1.0\0", 26));
  EXPECT_EQ(buf[26], 'x');
}

}  // namespace

namespace {

TEST(Counters, ExportFollowsTheBufferConvention) {
  // Asks for the size first; the later calls rely on the text keeping that length in between.
  const int32_t n = -tv_counters_json_v1(nullptr, 0);
  ASSERT_GT(n, 0);
  std::string buf(static_cast<size_t>(n), '\0');
  EXPECT_EQ(tv_counters_json_v1(buf.data(), buf.size() - 1), -n);
  ASSERT_EQ(tv_counters_json_v1(buf.data(), buf.size()), n);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(buf.rfind(R"({"received":{)", 0), 0u) << buf;
}

}  // namespace
