#include "ops/receive_packet.h"

#include <algorithm>
#include <vector>

#include "compress/reading_writer.h"
#include "compress/separators.h"
#include "ops/reading_reply.h"
#include "ops/replies.h"
#include "store/registry_files.h"
#include "wire/command.h"
#include "wire/counters.h"
#include "wire/routes.h"
#include "wire/thread_buffers.h"
#include "wire/utf8.h"

namespace tv {

namespace {

// Only a full body carries the sender's "aid;" in front; a rebuilt text
// keeps its header whole, ";" included.
std::string_view full_body_fact(std::string_view body) {
  const size_t semi = body.find(kAidEnd);
  return semi == std::string_view::npos ? body : body.substr(semi + 1);
}

// The time a full compact frame's text holds: the header's last part, before
// the first "|" (the text has no "aid;" to cut).
std::optional<uint64_t> compact_text_time(std::string_view text) {
  const std::string_view header = text.substr(0, text.find(kSegmentBar));
  const size_t dot = header.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return time_text_count(header.substr(dot + 1));
}

constexpr uint8_t plain_cmd(CompactKind kind) {
  return kind == CompactKind::kFull        ? kCmdFull
         : kind == CompactKind::kUnchanged ? kCmdUnchanged
                                           : kCmdDiff;
}

// The refusals of read_frame: each writes its reply and counts it, unless
// the frame is read quietly (reply null).
void refuse_short(std::string* reply) {
  if (reply == nullptr) return;
  reply->assign(kReplyPacketTooShort);
  count(Counter::kErrorPacketTooShort);
}
void refuse_incomplete(std::string* reply) {
  if (reply == nullptr) return;
  reply->assign(kReplyIncompleteHeader);
  count(Counter::kErrorIncompleteHeader);
}
void refuse_crc(const PacketHeader& h, std::string* reply) {
  if (reply == nullptr) return;
  write_crc_mismatch(*reply, h);
  count(Counter::kErrorCrc16);
}

bool read_compact_packet(std::string_view packet, ReceivedPacket& p, std::string* reply,
                         std::optional<uint32_t> link_aid) {
  Result<CompactFrame> f = parse_compact_frame(packet, link_aid);
  if (!f.ok()) {
    if (f.error() == Error::kNotFound) {  // it names no source, and none was given
      if (reply != nullptr) {
        reply->assign(kReplySourceUnnamed);
        count(Counter::kErrorSourceUnnamed);
      }
      p.refusal = PacketRefusal::kSourceUnnamed;
      return false;
    }
    const bool short_packet = packet.size() < kCompactMinBytes;
    if (short_packet) {
      refuse_short(reply);
    } else {
      refuse_incomplete(reply);
    }
    p.refusal = short_packet ? PacketRefusal::kTooShort : PacketRefusal::kIncompleteHeader;
    return false;
  }
  p.frame = packet;
  p.compact = true;
  p.compact_frame = *f;
  p.h = PacketHeader{};
  p.h.cmd = f->cmd;
  p.h.base_cmd = plain_cmd(f->h.kind);
  p.h.secure = f->h.sealed ? 1 : 0;
  p.h.source_aid = f->h.aid;
  p.h.tid = f->h.tid;
  p.h.crc16_ok = 1;
  p.aid = f->h.aid;
  p.tid = f->h.tid;
  p.body = f->body;
  p.check.reset();
  p.set_compact_time(0);
  if (f->h.kind != CompactKind::kFull) return true;
  // A full frame's check covers nothing but its bytes: settled here, a
  // mismatch is a damaged packet.
  if (!compact_full_check_ok(*f)) {
    p.h.crc16_ok = 0;
    refuse_crc(p.h, reply);
    p.refusal = PacketRefusal::kCrc16Mismatch;
    return false;
  }
  const std::optional<uint64_t> time = compact_text_time(f->body);
  if (!time) {
    refuse_incomplete(reply);
    p.refusal = PacketRefusal::kIncompleteHeader;
    return false;
  }
  p.set_compact_time(*time);
  p.refusal = PacketRefusal::kNone;
  return true;
}

// read_packet, or with reply null read_packet_quietly.
bool read_frame(std::string_view packet, ReceivedPacket& p, std::string* reply,
                std::optional<uint32_t> link_aid) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
  p.compact = false;
  if (!packet.empty() && is_compact_frame(bytes[0])) {
    return read_compact_packet(packet, p, reply, link_aid);
  }
  if (packet.size() < kFrameMinBytes) {
    refuse_short(reply);
    p.refusal = PacketRefusal::kTooShort;
    return false;
  }
  if (packet.size() < frame_size(bytes[1], 0)) {
    refuse_incomplete(reply);
    p.refusal = PacketRefusal::kIncompleteHeader;
    return false;
  }
  Result<PacketHeader> parsed = parse_header(bytes, packet.size());
  if (!parsed.ok()) {  // the lengths were checked above
    refuse_incomplete(reply);
    p.refusal = PacketRefusal::kIncompleteHeader;
    return false;
  }
  p.frame = packet;
  p.h = *parsed;
  if (!p.h.crc16_ok) {
    refuse_crc(p.h, reply);
    p.refusal = PacketRefusal::kCrc16Mismatch;
    return false;
  }
  const auto routes = static_cast<size_t>(p.h.route_count);
  p.body = packet.substr(frame_body_offset(routes), packet.size() - frame_size(routes, 0));
  p.set_time_bytes(packet.data() + frame_tid_offset(routes) + 1);
  p.aid = static_cast<uint32_t>(p.h.source_aid);
  p.tid = static_cast<uint32_t>(p.h.tid);
  p.check.reset();
  if (const PacketRoutes r = parse_routes(bytes); r.has_check) p.check = r.check_hash;
  // A full body carries its text: its check is settled before any context
  // is looked up or made.
  if (p.h.base_cmd == kCmdFull && p.check && fact_check_hash(full_body_fact(p.body)) != *p.check) {
    if (reply != nullptr) write_stale_base(*reply, p.h);
    p.refusal = PacketRefusal::kStaleBase;
    return false;
  }
  p.refusal = PacketRefusal::kNone;
  return true;
}

}  // namespace

bool read_packet(std::string_view packet, ReceivedPacket& p, std::string& reply,
                 std::optional<uint32_t> link_aid) {
  return read_frame(packet, p, &reply, link_aid);
}

bool read_packet_quietly(std::string_view packet, ReceivedPacket& p,
                         std::optional<uint32_t> link_aid) {
  return read_frame(packet, p, nullptr, link_aid);
}

namespace {

// A full packet's body (text, the empty text when not UTF-8) split into the
// template it teaches, within the state's limits, and the source's file
// loaded. One past the limits is refused, found out while splitting it, so
// that it costs no more than the limits. A body that does not decompose
// teaches nothing, and then no file is read; its reading is still read from
// the body, so it is refused too when it has more segments than a template
// may have values.
Status stage_full(FusionState& state, const ReceivedPacket& p, std::string_view root,
                  std::string_view text, StagedPacket& staged) TV_REQUIRES(state.mu) {
  const StateLimits& limits = state.limits();
  staged.learnable = false;
  const Status split = decompose_fact(
      text, staged.fact, DecomposeCaps{limits.values_per_template, limits.signature_bytes});
  if (!split.ok()) {
    if (is_limit(split.error())) return refuse(split.error());
    const auto segments = static_cast<size_t>(std::count(text.begin(), text.end(), kSegmentBar));
    if (segments > limits.values_per_template) return refuse(Error::kLimitValues);
    return Status::Ok();
  }
  registry_load(state, p.aid, root);
  if (state.find_source(p.aid) == nullptr && registry_root_full(root)) {
    return refuse(Error::kLimitRegistryFiles);
  }
  TV_RETURN_IF_ERROR(
      stage_learn(state, p.aid, p.tid, staged.fact.template_text, staged.fact.values));
  staged.learnable = true;
  return Status::Ok();
}

// Stages an unchanged or differential packet. Only a source the context
// does not hold is looked for in the registry, and staged again (staging
// changed nothing then).
Status stage_values(FusionState& state, const ReceivedPacket& p, std::string_view root,
                    StagedValues& staged) TV_REQUIRES(state.mu) {
  // The time text goes into the rebuilt text only for its check.
  const std::string_view ts = p.check ? p.ts_text() : std::string_view();
  const auto cmd = static_cast<uint8_t>(p.h.base_cmd);
  Status st = stage_receive(state, p.aid, cmd, p.tid, ts, p.body, staged, p.check);
  if (!st.ok() && st.error() == Error::kNotFound && !root.empty() &&
      state.find_source(p.aid) == nullptr) {
    registry_load(state, p.aid, root);
    st = stage_receive(state, p.aid, cmd, p.tid, ts, p.body, staged, p.check);
  }
  return st;
}

// The answer to an unchanged or differential packet (plain or compact) whose
// values could not be staged: stale_base when the rebuild check does not
// match, source_let_go for a source the context let go and could not load
// again (its sender must send it in full), a limit, or a failed rebuild.
// Returns the refusal it wrote.
PacketRefusal write_values_refusal(FusionState& state, const ReceivedPacket& p, Error e,
                                   std::string& reply) TV_REQUIRES(state.mu) {
  if (e == Error::kMismatch) {
    write_stale_base(reply, p.h);
    return PacketRefusal::kStaleBase;
  }
  if (e == Error::kNotFound && state.find_source(p.aid) == nullptr && state.was_let_go(p.aid)) {
    write_refusal(reply, p.h, "source_let_go");
    count(Counter::kErrorSourceLetGo);
    return PacketRefusal::kSourceLetGo;
  }
  if (is_limit(e)) {
    reply.assign(limit_reply(e));
    return PacketRefusal::kLimit;
  }
  reply.assign(kReplyReceiveFailed);
  count(Counter::kErrorReceiveFailed);
  return PacketRefusal::kReceiveFailed;
}

// Why a key refused a packet.
PacketRefusal auth_refusal(const AuthResult& auth) {
  return auth.outcome == PacketAuth::kReplay ? PacketRefusal::kReplay
                                             : PacketRefusal::kUnauthenticated;
}

// stage_packet for a compact frame. Its check covers the reading's text,
// and so does its MAC: an unchanged or differential frame is staged (which
// changes nothing) before its key is asked, and its time, a delta from the
// template's base, is known only then.
bool stage_compact_packet(FusionState& state, ReceivedPacket& p, std::string_view root,
                          StagedPacket& staged, std::string& reply) TV_REQUIRES(state.mu) {
  const CompactFrame& f = p.compact_frame;
  if (f.h.kind == CompactKind::kFull) {
    staged.auth = check_compact_auth(state, f, {}, p.h);
    if (staged.auth.refused()) {
      write_refusal(reply, p.h, staged.auth.error());
      staged.refusal = auth_refusal(staged.auth);
      return false;
    }
    std::string_view line;
    if (is_valid_utf8(p.body)) {
      staged.compact_line.assign(1, kAidEnd);
      staged.compact_line.append(p.body);
      line = staged.compact_line;
    }
    if (const Status st = stage_full(state, p, root, line, staged); !st.ok()) {
      reply.assign(limit_reply(st.error()));
      staged.refusal = PacketRefusal::kLimit;
      return false;
    }
    staged.full_text = line.empty() ? line : p.body;
    return true;
  }
  Status st = stage_compact_receive(state, f, staged.compact);
  if (!st.ok() && st.error() == Error::kNotFound && !root.empty() &&
      state.find_source(p.aid) == nullptr) {
    registry_load(state, p.aid, root);
    st = stage_compact_receive(state, f, staged.compact);
  }
  if (staged.compact.values.tmpl != nullptr) p.set_compact_time(staged.compact.time);
  if (!st.ok()) {
    staged.refusal = write_values_refusal(state, p, st.error(), reply);
    return false;
  }
  staged.auth = check_compact_auth(state, f, staged.compact.text, p.h);
  if (staged.auth.refused()) {
    write_refusal(reply, p.h, staged.auth.error());
    staged.refusal = auth_refusal(staged.auth);
    return false;
  }
  return true;
}

// Checks the packet against the source's key (when it has one or the
// context requires keys), loads the source's registry file when needed (a
// full body that does not decompose loads nothing), and finds what the
// reading is read from: the full body without its "aid;", or the template
// and values of an unchanged or differential packet. Changes nothing else.
// False when the packet is refused: reply then holds the answer
// (unauthenticated or replay, an unknown command, a failed rebuild, or
// stale_base when the rebuild check does not match).
bool stage_packet(FusionState& state, ReceivedPacket& p, std::string_view root,
                  StagedPacket& staged, std::string& reply) TV_REQUIRES(state.mu) {
  std::string_view& text = staged.full_text;
  text = {};
  // A keyed source's window is kept with its templates: a context that has
  // not met the source takes it from the store before the packet is checked.
  if (state.keys.find(p.aid) != nullptr) registry_load(state, p.aid, root);
  staged.refusal = PacketRefusal::kNone;
  if (p.compact) return stage_compact_packet(state, p, root, staged, reply);
  staged.auth = check_packet_auth(state, p.frame, p.h);
  if (staged.auth.refused()) {
    write_refusal(reply, p.h, staged.auth.error());
    staged.refusal = auth_refusal(staged.auth);
    return false;
  }
  switch (p.h.base_cmd) {
    case kCmdFull: {
      if (is_valid_utf8(p.body)) text = p.body;
      if (const Status st = stage_full(state, p, root, text, staged); !st.ok()) {
        reply.assign(limit_reply(st.error()));
        staged.refusal = PacketRefusal::kLimit;
        return false;
      }
      if (!text.empty()) text = full_body_fact(text);
      return true;
    }
    case kCmdUnchanged:
    case kCmdDiff: {
      const Status st = stage_values(state, p, root, staged.values);
      if (!st.ok()) {
        staged.refusal = write_values_refusal(state, p, st.error(), reply);
        return false;
      }
      return true;
    }
    default:
      reply.assign(kReplyUnknownCommand);
      count(Counter::kErrorUnknownCommand);
      staged.refusal = PacketRefusal::kUnknownCommand;
      return false;
  }
}

// The reply of a staged packet, written before it is committed (the staged
// values point into the state): a view as reading_reply's.
std::string_view staged_reading_reply(FusionState& state, const ReceivedPacket& p,
                                      const StagedPacket& staged, uint32_t precision)
    TV_REQUIRES(state.mu) {
  if (p.h.base_cmd == kCmdFull) return reading_reply(p.h, staged.full_text, precision);
  if (p.compact) {
    return template_reading_reply(state, p.h, *staged.compact.values.tmpl, p.time(),
                                  staged.compact.values.values, precision);
  }
  return template_reading_reply(state, p.h, *staged.values.tmpl, p.time(), staged.values.values,
                                precision);
}

// Commits a packet staged without a refusal, counted into tally: a keyed
// source's replay window moves up to its timestamp, a full packet teaches
// its template, a differential one stores its values. The source's template table
// when its registry file should now be saved (a template learned, values
// changed, or a window a key moved), else null.
SourceTemplates* commit_packet(FusionState& state, const ReceivedPacket& p, StagedPacket& staged,
                               ReceivedTally& tally) TV_REQUIRES(state.mu) {
  commit_packet_auth(state, p.h, staged.auth);
  ++(p.h.base_cmd == kCmdFull        ? tally.full
     : p.h.base_cmd == kCmdUnchanged ? tally.unchanged
                                     : tally.diff);
  SourceTemplates* changed = nullptr;
  if (p.h.base_cmd == kCmdFull) {
    if (staged.learnable) {
      commit_learn(state, p.aid, p.tid, staged.fact.template_text, staged.fact.values);
      if (p.compact) note_compact_full(state, p.aid, p.tid, p.h.timestamp_raw);
      changed = state.find_source(p.aid);
    }
  } else if (p.compact) {
    commit_compact_receive(state, staged.compact);
    if (p.h.base_cmd == kCmdDiff) changed = staged.compact.values.templates;
  } else {
    commit_receive(state, staged.values);
    // Staged whole, so the staged table is this packet's.
    if (p.h.base_cmd == kCmdDiff) changed = staged.values.templates;
  }
  // The window a key moved goes to the store with the source's templates,
  // after any packet the key accepted.
  if (SourceTemplates* reg = note_accepted_window(state, p.h, staged.auth)) changed = reg;
  return changed;
}

// Commits a staged packet and saves its source's registry file under root
// (or notes the save) when it changed.
void commit_and_save(FusionState& state, const ReceivedPacket& p, std::string_view root,
                     ReceiveScratch& scratch) TV_REQUIRES(state.mu) {
  if (SourceTemplates* const changed = commit_packet(state, p, scratch.staged, scratch.tally)) {
    if (scratch.deferred_saves == nullptr) {
      registry_save(state, p.aid, root);
    } else if (!root.empty()) {
      scratch.deferred_saves->note(state, *changed, p.aid);
    }
  }
}

}  // namespace

void StagedPacket::release_large() {
  tv::release_large(fact.template_text, fact.values, compact_line, compact.numbers, compact.text);
}

void ReceivedTally::flush() {
  if (full != 0) count(Counter::kReceivedFull, full);
  if (unchanged != 0) count(Counter::kReceivedUnchanged, unchanged);
  if (diff != 0) count(Counter::kReceivedDiff, diff);
  full = unchanged = diff = 0;
}

void ReceiveScratch::release_large() { tv::release_large(reply, staged, rebuilt); }

Receipt receive_packet(FusionState& state, ReceivedPacket& p, std::string_view root,
                       uint32_t precision, size_t room, ReceiveScratch& scratch) {
  if (!stage_packet(state, p, root, scratch.staged, scratch.reply)) {
    return {scratch.reply, false, scratch.staged.refusal};
  }
  const std::string_view reading = staged_reading_reply(state, p, scratch.staged, precision);
  if (reading.size() > room) return {reading, true};
  commit_and_save(state, p, root, scratch);
  return {reading, true};
}

Receipt receive_packet(FusionState& state, std::string_view packet, std::string_view root,
                       uint32_t precision, size_t room, ReceiveScratch& scratch,
                       std::optional<uint32_t> link_aid) {
  ReceivedPacket p;
  if (!read_packet(packet, p, scratch.reply, link_aid)) return {scratch.reply, false, p.refusal};
  return receive_packet(state, p, root, precision, room, scratch);
}

Receipt receive_packet_reading(FusionState& state, std::string_view packet, std::string_view root,
                               ReadingTaker& taker, ReceiveScratch& scratch,
                               std::optional<uint32_t> link_aid) {
  ReceivedPacket p;
  if (!read_packet(packet, p, scratch.reply, link_aid)) return {scratch.reply, false, p.refusal};
  StagedPacket& staged = scratch.staged;
  if (!stage_packet(state, p, root, staged, scratch.reply)) {
    return {scratch.reply, false, staged.refusal};
  }
  // Read from the text the reply would be read from: a full body's, or the
  // one the template and values rebuild (the time as the frame carries it).
  std::string_view text = staged.full_text;
  if (p.h.base_cmd != kCmdFull && p.compact) {
    text = staged.compact.text;  // rebuilt while it was staged
  } else if (p.h.base_cmd != kCmdFull) {
    text = rebuilt_text(staged.values.sig, p.ts_text(), staged.values.values, scratch.rebuilt);
  }
  if (taker.take(p, text)) commit_and_save(state, p, root, scratch);
  return {{}, true};
}

}  // namespace tv
