// tv_fusion_receive_batch_v1: many packets of one context, bytes in, each
// answered exactly as tv_fusion_decompress_json_v1 answers it; a buffer that
// runs out stops the call before the packet whose reply does not fit; the
// registry files are saved once per call and end up as per-packet calls
// leave them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/contexts.h"
#include "common/fusion_test_util.h"
#include "common/json_calls.h"
#include "common/reading_gen.h"
#include "common/round_trip.h"
#include "common/sample_log.h"
#include "common/temp_dir.h"
#include "compress/decompose.h"
#include "fusion/encoder.h"
#include "handles/context_table.h"
#include "handles/process_tables.h"
#include "tesseravolta_veziza.h"
#include "wire/command.h"
#include "wire/frame.h"

namespace tv_test {
namespace {

namespace fs = std::filesystem;

struct BatchRequest {
  explicit BatchRequest(uint64_t ctx_id, uint32_t decimals = 4, std::string registry_root = "",
                        std::vector<std::string> items = {})
      : ctx(ctx_id),
        precision(decimals),
        root(std::move(registry_root)),
        packets(std::move(items)) {}

  uint64_t ctx;
  uint32_t flags = 0;
  uint32_t precision;
  std::string root;
  std::vector<std::string> packets;
  std::optional<uint32_t> count;  // the packets' number unless set

  std::string bytes() const {
    return receive_batch_request(ctx, root, packets, precision, flags, count);
  }
};

struct Call {
  int32_t n = 0;
  BatchResult result;
};

Call receive(const std::string& request, size_t cap) {
  std::string out(cap, '\0');
  Call c;
  c.n = tv_fusion_receive_batch_v1(request.data(), request.size(), cap ? out.data() : nullptr, cap);
  if (c.n > 0)
    c.result = parse_batch_result(std::string_view(out).substr(0, static_cast<size_t>(c.n)));
  return c;
}

std::string decompress_json(uint64_t ctx, std::string_view packet, std::string_view root,
                            uint32_t precision) {
  std::string request = decompress_request(ctx, packet, root);
  if (precision != 4)
    request.insert(request.size() - 1, ",\"precision\":" + std::to_string(precision));
  return fusion_decompress_json(request);
}

// Packets of the readings through the pipeline batch, in batches of 500.
std::vector<std::string> send(const std::vector<SampleReading>& readings,
                              const std::string& root = "") {
  const uint64_t ctx = fresh_ctx();
  std::vector<std::string> packets;
  for (size_t at = 0; at < readings.size(); at += 500) {
    std::vector<BatchItem> items;
    for (size_t i = at; i < readings.size() && i < at + 500; ++i) {
      items.push_back({readings[i].aid, 0, readings[i].record});
    }
    const std::string request = batch_request(gen_compressor().handle, ctx, root, items);
    std::string out(TV_PIPELINE_BATCH_OUT_BOUND(request.size(), kGenLongest), '\0');
    const int32_t n = tv_pipeline_batch_v1(request.data(), request.size(), out.data(), out.size());
    EXPECT_GT(n, 0);
    for (std::string& p :
         parse_batch_result(out.substr(0, n > 0 ? static_cast<size_t>(n) : 0)).entries) {
      packets.push_back(std::move(p));
    }
  }
  return packets;
}

// The sample log's packets, with a corrupted one, a cut-off one and one of
// an unknown command in between, so error replies take part too.
const std::vector<std::string>& sample_packets() {
  static const std::vector<std::string> packets = [] {
    std::vector<std::string> p = send(load_sample_log(TV_SAMPLE_LOG));
    std::string corrupt = p[100];
    corrupt[corrupt.size() / 2] ^= 0x20;
    p.insert(p.begin() + 101, corrupt);
    p.insert(p.begin() + 202, p[200].substr(0, 7));
    std::string unknown = p[300];
    unknown[0] = 0x05;
    p.insert(p.begin() + 303, unknown);
    return p;
  }();
  return packets;
}

TEST(ReceiveBatch, RepliesEqualPerPacketDecompressOverTheSampleLog) {
  const std::vector<std::string>& packets = sample_packets();
  ASSERT_GT(packets.size(), 6000u);
  TempDir per_packet, batched;
  const uint64_t json_ctx = fresh_ctx();
  BatchRequest req(fresh_ctx(), 4, batched.path());
  size_t compared = 0;
  for (size_t at = 0; at < packets.size(); at += 700) {
    req.packets.assign(
        packets.begin() + static_cast<std::ptrdiff_t>(at),
        packets.begin() + static_cast<std::ptrdiff_t>(std::min(at + 700, packets.size())));
    const Call c = receive(req.bytes(), 1 << 22);
    ASSERT_GT(c.n, 0);
    ASSERT_TRUE(c.result.well_formed);
    ASSERT_EQ(c.result.count, req.packets.size());
    ASSERT_EQ(c.result.entries.size(), req.packets.size());
    for (size_t i = 0; i < req.packets.size(); ++i, ++compared) {
      ASSERT_EQ(c.result.entries[i],
                decompress_json(json_ctx, req.packets[i], per_packet.path(), 4))
          << "packet " << at + i;
    }
  }
  EXPECT_EQ(compared, packets.size());
  // Saved once per call instead of once per packet, the files hold the same.
  const auto files = files_under(batched.path());
  EXPECT_FALSE(files.empty());
  EXPECT_EQ(files, files_under(per_packet.path()));
}

// A packet sender for a single source, and the receiving context's state.
struct Link {
  tv::FusionState sender;
  uint32_t aid = 9;

  std::string packet(std::string_view line) {
    tv::DecomposedFact fact;
    EXPECT_TRUE(tv::decompose_fact(line, fact).ok());
    tv::MutexLock lock(sender.mu);
    const tv::FusionRecord rec =
        tv::read_fusion_record(
            tv::fusion_encode(sender, aid, false, fact.template_text, fact.values).value())
            .value();
    const std::string_view body = rec.cmd == tv::kCmdFull ? line : std::string_view(rec.payload);
    return tv::encode_frame(rec.cmd, aid, rec.tid, fact.ts_text, body).value();
  }
};

constexpr std::string_view kLines[] = {
    "9;dev.U.AYvP5WgA|t>ok.Cel:yC|p>ok.Pa:GvVq|",   // full
    "9;dev.U.AYvP5WgB|t>ok.Cel:yD|p>ok.Pa:GvVq|",   // differential
    "9;dev.U.AYvP5WgC|t>ok.Cel:yD|p>ok.Pa:GvVq|",   // unchanged
    "9;dev.U.AYvP5WgD|t>ok.Cel:1yE|p>ok.Pa:GvVr|",  // differential
    "9;dev.U.AYvP5WgE|t>ok.Cel:2yE|p>ok.Pa:GvVr|",  // differential
};

TEST(ReceiveBatch, StopsBeforeTheReplyThatDoesNotFitAndResumes) {
  Link link;
  std::vector<std::string> packets;
  for (std::string_view line : kLines) packets.push_back(link.packet(line));
  const uint64_t json_ctx = fresh_ctx();
  std::vector<std::string> want;
  for (const std::string& p : packets) want.push_back(decompress_json(json_ctx, p, "", 6));

  BatchRequest req(fresh_ctx(), 6, "", packets);
  // Room for the count and the first three replies, one byte short of the fourth.
  size_t three = 4;
  for (size_t i = 0; i < 3; ++i) three += 4 + want[i].size();
  const Call first = receive(req.bytes(), three + 4 + want[3].size() - 1);
  ASSERT_EQ(first.n, static_cast<int32_t>(three));
  ASSERT_EQ(first.result.count, 3u);
  EXPECT_EQ(first.result.entries, std::vector<std::string>(want.begin(), want.begin() + 3));
  // The fourth packet (differential) is not applied: the stored values are
  // still those of the third.
  const auto state = tv::context_table().get_or_create(req.ctx);
  const Values before = snapshot(*state, link.aid, 24).values;
  EXPECT_EQ(before, (Values{"ok.Cel", "yD", "ok.Pa", "GvVq"}));

  // The rest again: applied once, replies as per packet.
  req.packets.erase(req.packets.begin(), req.packets.begin() + 3);
  const Call rest = receive(req.bytes(), 1 << 16);
  ASSERT_GT(rest.n, 0);
  EXPECT_EQ(rest.result.entries, std::vector<std::string>(want.begin() + 3, want.end()));
  EXPECT_EQ(snapshot(*state, link.aid, 24).values, (Values{"ok.Cel", "2yE", "ok.Pa", "GvVr"}));
}

TEST(ReceiveBatch, FirstReplyThatDoesNotFitAppliesNothing) {
  Link link;
  const std::string full = link.packet(kLines[0]);
  const std::string reply = decompress_json(fresh_ctx(), full, "", 4);
  BatchRequest req(fresh_ctx(), 4, "", {full});
  const int32_t needed = static_cast<int32_t>(4 + 4 + reply.size());
  for (size_t cap : {size_t{0}, size_t{3}, size_t{4}, static_cast<size_t>(needed - 1)}) {
    EXPECT_EQ(receive(req.bytes(), cap).n, -needed) << cap;
  }
  EXPECT_FALSE(snapshot(*tv::context_table().get_or_create(req.ctx), link.aid, 24).has_sig);
  const Call c = receive(req.bytes(), static_cast<size_t>(needed));
  EXPECT_EQ(c.n, needed);
  EXPECT_EQ(c.result.entries, std::vector<std::string>{reply});
}

TEST(ReceiveBatch, NoPackets) {
  const std::string request = BatchRequest(fresh_ctx()).bytes();
  EXPECT_EQ(receive(request, 0).n, -4);
  EXPECT_EQ(receive(request, 3).n, -4);
  const Call c = receive(request, 4);
  EXPECT_EQ(c.n, 4);
  EXPECT_EQ(c.result.count, 0u);
}

TEST(ReceiveBatch, MalformedRequestsReturnZeroAndApplyNothing) {
  Link link;
  const std::string full = link.packet(kLines[0]);
  const BatchRequest good(fresh_ctx(), 4, "", {full});
  const std::string bytes = good.bytes();
  struct Case {
    const char* name;
    std::string request;
  };
  auto with = [&](auto change) {
    BatchRequest r = good;
    change(r);
    return r.bytes();
  };
  const Case cases[] = {
      {"empty", ""},
      {"header cut short", bytes.substr(0, 27)},
      {"root past the end", bytes.substr(0, 20) + std::string("\0\0\0\x10", 4)},
      {"item length cut short", bytes.substr(0, 30)},
      {"item past the end", bytes.substr(0, bytes.size() - 1)},
      {"more items declared than given", with([](BatchRequest& r) { r.count = 2; })},
      {"flags", with([](BatchRequest& r) { r.flags = 1; })},
      {"high flag", with([](BatchRequest& r) { r.flags = 0x80000000u; })},
      {"precision 19", with([](BatchRequest& r) { r.precision = 19; })},
      {"precision 2^32-1", with([](BatchRequest& r) { r.precision = 0xFFFFFFFFu; })},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(receive(c.request, 1 << 16).n, 0) << c.name;
    EXPECT_EQ(tv_fusion_receive_batch_v1(c.request.data(), c.request.size(), nullptr, 0), 0)
        << c.name;
  }
  EXPECT_EQ(tv_fusion_receive_batch_v1(nullptr, 10, nullptr, 0), 0);
  EXPECT_FALSE(snapshot(*tv::context_table().get_or_create(good.ctx), link.aid, 24).has_sig);
  // Bytes after the last item are ignored.
  EXPECT_GT(receive(bytes + "extra", 1 << 16).n, 0);
}

// The replies of one receiving context to packets [from, to), in calls of 700.
std::vector<std::string> receive_all(const std::vector<std::string>& packets, size_t from,
                                     size_t to, const std::string& root) {
  std::vector<std::string> replies;
  BatchRequest req(fresh_ctx(), 4, root);
  for (size_t at = from; at < to; at += 700) {
    req.packets.assign(packets.begin() + static_cast<std::ptrdiff_t>(at),
                       packets.begin() + static_cast<std::ptrdiff_t>(std::min(at + 700, to)));
    const Call c = receive(req.bytes(), 1 << 22);
    EXPECT_EQ(c.result.entries.size(), req.packets.size());
    replies.insert(replies.end(), c.result.entries.begin(), c.result.entries.end());
  }
  return replies;
}

int32_t journal(int32_t (*op)(const char*, size_t), const std::string& root) {
  return op(root.data(), root.size());
}

// A journaled root answers as plain files do: a sender and a receiver that
// start afresh halfway through part of the sample log (so they load every source
// from the root) send and reply the same, batched and per packet; turning
// the journal off leaves the files a plain root has.
TEST(RegistryJournal, AJournaledRootActsAsPlainFilesOverTheSampleLog) {
  TempDir plain, journaled;
  ASSERT_EQ(journal(tv_registry_journal_start_v1, journaled.path()), 1);
  ASSERT_EQ(journal(tv_registry_journal_start_v1, journaled.path() + "/send"), 1);
  ASSERT_TRUE(fs::is_regular_file(journaled.path() + "/.journal"));

  // The log's first 2400 readings (every source, and each call rewrites a
  // file per source in the plain root, which is slow on a busy disk).
  constexpr size_t kLength = 2400, kHalf = kLength / 2, kSingly = 60;
  const std::vector<SampleReading> readings = load_sample_log(TV_SAMPLE_LOG);
  ASSERT_GE(readings.size(), kLength);
  const std::vector<SampleReading> first(readings.begin(), readings.begin() + kHalf);
  const std::vector<SampleReading> second(readings.begin() + kHalf, readings.begin() + kLength);
  EXPECT_EQ(send(first, journaled.path() + "/send"), send(first, plain.path() + "/send"));
  EXPECT_EQ(send(second, journaled.path() + "/send"), send(second, plain.path() + "/send"));

  const std::vector<std::string>& packets = sample_packets();  // a few bad ones among them
  EXPECT_EQ(receive_all(packets, 0, kHalf, journaled.path()),
            receive_all(packets, 0, kHalf, plain.path()));
  EXPECT_EQ(receive_all(packets, kHalf, kLength - kSingly, journaled.path()),
            receive_all(packets, kHalf, kLength - kSingly, plain.path()));
  ASSERT_EQ(journal(tv_registry_journal_fold_v1, journaled.path()),
            1);  // then files and new entries
  const uint64_t ctx_journaled = fresh_ctx(), ctx_plain = fresh_ctx();
  for (size_t i = kLength - kSingly; i < kLength; ++i) {
    ASSERT_EQ(decompress_json(ctx_journaled, packets[i], journaled.path(), 4),
              decompress_json(ctx_plain, packets[i], plain.path(), 4))
        << "packet " << i;
  }

  ASSERT_EQ(journal(tv_registry_journal_stop_v1, journaled.path()), 1);
  ASSERT_EQ(journal(tv_registry_journal_stop_v1, journaled.path() + "/send"), 1);
  EXPECT_FALSE(fs::exists(journaled.path() + "/.journal"));
  EXPECT_EQ(files_under(journaled.path()), files_under(plain.path()));
}

TEST(RegistryJournal, RootsThatCannotBeJournaled) {
  TempDir tmp;
  std::ofstream(tmp.path() + "/file") << "x";
  EXPECT_EQ(tv_registry_journal_start_v1(nullptr, 0), 0);
  EXPECT_EQ(tv_registry_journal_start_v1("", 0), 0);
  EXPECT_EQ(journal(tv_registry_journal_start_v1, tmp.path() + "/file"), 0);
  EXPECT_EQ(journal(tv_registry_journal_start_v1, tmp.path() + std::string("/a\0b", 4)), 0);
  EXPECT_EQ(tv_registry_journal_fold_v1(nullptr, 0), 0);
  EXPECT_EQ(tv_registry_journal_stop_v1(nullptr, 0), 0);
  EXPECT_EQ(journal(tv_registry_journal_fold_v1, tmp.path()), 1);  // not journaled: nothing to do
  EXPECT_EQ(journal(tv_registry_journal_stop_v1, tmp.path()), 1);
}

}  // namespace
}  // namespace tv_test
