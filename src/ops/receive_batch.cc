#include "ops/receive_batch.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compress/fact_reader.h"
#include "handles/process_tables.h"
#include "ops/receive_packet.h"
#include "store/pending_saves.h"
#include "wire/bytes.h"
#include "wire/counters.h"
#include "wire/limits.h"
#include "wire/thread_buffers.h"

namespace tv {
namespace {

struct Header {
  uint64_t ctx_id = 0;
  uint32_t precision = 0;
  uint32_t count = 0;
  bool link_aid = false;  // each item begins with its link's source
  std::string_view root;
};

// One item: its link's source (when the items carry one) and its packet.
bool read_item(ByteReader& in, bool with_aid, std::optional<uint32_t>& aid,
               std::string_view& packet) {
  aid.reset();
  if (with_aid) {
    uint32_t a = 0;
    if (!in.u32(a)) return false;
    aid = a;
  }
  return in.lp_bytes(packet);
}

// Reads the header and checks that all count items are whole, so that a
// malformed request is refused before anything is committed. Leaves in at the
// first item.
bool read_header(ByteReader& in, Header& h) {
  uint32_t flags, root_len;
  if (!in.u64(h.ctx_id) || !in.u32(flags) || !in.u32(h.precision) || !in.u32(h.count) ||
      !in.u32(root_len) || !in.bytes(root_len, h.root)) {
    return false;
  }
  if ((flags & ~kReceiveLinkAid) != 0 || h.precision > kMaxValuePrecision) return false;
  h.link_aid = (flags & kReceiveLinkAid) != 0;
  h.root = batch_registry_root(h.root);
  ByteReader items = in;
  std::string_view packet;
  std::optional<uint32_t> aid;
  for (uint32_t i = 0; i < h.count; ++i) {
    if (!read_item(items, h.link_aid, aid, packet)) return false;
  }
  return true;
}

// The packets of a call read before the context's lock is taken, at most:
// reading the frames and their checksums is work threads sharing the
// context do side by side.
constexpr uint32_t kReadAhead = 1024;
// Longer than any refusal's reply (an error and the packet's header fields).
constexpr size_t kRefusalMarkRoom = 1024;

// Buffers reused by the calls of one thread.
struct Scratch {
  ReceiveScratch recv;
  PendingSaves saves;
  std::vector<ReceivedPacket> read;  // the packets read ahead
  std::vector<uint8_t> read_ok;      // whether each of them read

  Scratch() { recv.deferred_saves = &saves; }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // By the rule of wire/thread_buffers.h, after every call.
  void release_large() { tv::release_large(recv, read, read_ok); }
};

}  // namespace

Result<int64_t> receive_batch(std::string_view request, char* out, size_t cap,
                              ContextTable& contexts) {
  ByteReader in(request);
  Header h;
  if (!read_header(in, h)) return Error::kInvalid;
  if (out == nullptr) cap = 0;
  cap = std::min(cap, kMaxResultBytes);

  const std::shared_ptr<FusionState> state = contexts.get_or_create(h.ctx_id);
  Scratch& s = thread_buffers<Scratch>();
  // Read ahead as far as the request's bytes justify the room: one packet
  // for every 16 bytes at most.
  const uint32_t ahead =
      static_cast<uint32_t>(std::min<size_t>({h.count, kReadAhead, request.size() / 16}));
  s.read.resize(ahead);
  s.read_ok.resize(ahead);
  {
    ByteReader items = in;
    std::string_view packet;
    std::optional<uint32_t> aid;
    for (uint32_t i = 0; i < ahead; ++i) {
      (void)read_item(items, h.link_aid, aid, packet);  // read_header found every item whole
      s.read_ok[i] = read_packet_quietly(packet, s.read[i], aid) ? 1 : 0;
    }
  }
  size_t written = 4;  // the count, stored last
  uint32_t answered = 0;
  size_t first_needs = 0;
  {
    MutexLock lock(state->mu);
    for (; answered < h.count; ++answered) {
      std::string_view packet;
      std::optional<uint32_t> aid;
      (void)read_item(in, h.link_aid, aid, packet);  // read_header found every item whole
      // Before a packet changes anything its reply is built: one that does
      // not fit ends the call with that packet neither committed nor
      // answered. A packet that did not read ahead is read again, to be
      // answered and counted.
      const size_t room = cap - std::min(cap, written + 4);
      // A refusal is counted as its reply is written; near the end of the
      // room, one whose reply then does not fit is taken back with it.
      std::optional<RefusalMark> mark;
      if (room < kRefusalMarkRoom) mark.emplace();
      const Receipt receipt =
          answered < ahead && s.read_ok[answered] != 0
              ? receive_packet(*state, s.read[answered], h.root, h.precision, room, s.recv)
              : receive_packet(*state, packet, h.root, h.precision, room, s.recv, aid);
      const std::string_view reply = receipt.reply;
      const size_t needs = written + 4 + reply.size();
      if (needs > cap) {
        if (mark && !receipt.staged) mark->take_back();
        if (answered == 0) first_needs = needs;
        break;
      }
      store_u32be(reinterpret_cast<uint8_t*>(out + written), static_cast<uint32_t>(reply.size()));
      copy_bytes(out + written + 4, reply.data(), reply.size());
      written = needs;
    }
    s.saves.flush(*state, h.root);
  }
  s.recv.tally.flush();
  s.release_large();

  if (first_needs != 0) {
    if (first_needs > kMaxResultBytes) return Error::kTooLong;
    return -static_cast<int64_t>(first_needs);
  }
  if (cap < 4) return -4;  // no packet, and not even room for the count
  store_u32be(reinterpret_cast<uint8_t*>(out), answered);
  return static_cast<int64_t>(written);
}

Result<int64_t> receive_batch(std::string_view request, char* out, size_t cap) {
  return receive_batch(request, out, cap, context_table());
}

}  // namespace tv
