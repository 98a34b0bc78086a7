#include "ops/reading_reply.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "compress/reading_writer.h"
#include "wire/counters.h"
#include "wire/json_writer.h"
#include "wire/thread_buffers.h"

namespace tv {

namespace {

// Buffers reused by the replies of one thread, so that steady traffic
// rebuilds, reads and writes without allocating.
struct Scratch {
  ReadingBuffers reading;
  std::string json;

  // By the rule of wire/thread_buffers.h, after every call.
  void release_large() {
    FactFields& fields = reading.fields;
    tv::release_large(reading.rebuilt, json, fields.url, fields.msg, fields.sensors,
                      fields.sensor_order);
  }
};

// The thread's buffers (wire/thread_buffers.h). Out of line, so that a
// caller holds the plain reference it returns.
[[gnu::noinline]] Scratch& scratch() { return thread_buffers<Scratch>(); }

// Writes a reply through a cursor over the thread's buffer.
template <class Write>
void write_reply(std::string& reply, std::string& buffer, Write&& write) {
  JsonCursor j(buffer);
  write(j);
  reply.assign(j.text());
}

// {"__packet_meta__":{... up to "timestamp_raw":, the rest of the header
// object.
void write_meta_head(JsonCursor& j, const PacketHeader& h, bool crc16_ok) {
  j.raw(R"({"__packet_meta__":{"base_cmd":)");
  j.u64(h.base_cmd);
  j.raw(R"(,"cmd":)");
  j.u64(h.cmd);
  j.raw(crc16_ok ? R"(,"crc16_ok":true,"secure":)" : R"(,"crc16_ok":false,"secure":)");
  j.raw(h.secure != 0 ? "true" : "false");
  j.raw(R"(,"source_aid":)");
  j.u64(h.source_aid);
  j.raw(R"(,"tid":)");
  j.u64(h.tid);
  j.raw(R"(,"timestamp_raw":)");
}

// {"__packet_meta__":{...} without the reply's closing brace.
void write_meta(JsonCursor& j, const PacketHeader& h, bool crc16_ok) {
  write_meta_head(j, h, crc16_ok);
  j.u64(h.timestamp_raw);
  j.raw('}');
}

// The header object of an accepted packet through the head its template
// keeps: only the time (time_digits, h's in decimal) is written anew while
// the packets of one template keep their command and flags.
void write_meta(JsonCursor& j, const PacketHeader& h, ReplyHead& head,
                std::string_view time_digits) {
  if (head.cmd != h.cmd || head.base_cmd != h.base_cmd || head.secure != h.secure ||
      head.source_aid != h.source_aid || head.tid != h.tid) {
    JsonCursor text(head.text);
    write_meta_head(text, h, true);
    head.text.resize(text.text().size());
    head.cmd = h.cmd;
    head.base_cmd = h.base_cmd;
    head.secure = h.secure;
    head.source_aid = h.source_aid;
    head.tid = h.tid;
  }
  j.raw(head.text);
  j.raw(time_digits);
  j.raw('}');
}

}  // namespace

void write_crc_mismatch(std::string& reply, const PacketHeader& h) {
  write_reply(reply, scratch().json, [&h](JsonCursor& j) {
    write_meta(j, h, false);
    j.raw(R"(,"error":"CRC16 mismatch"})");
  });
}

// {"__packet_meta__":{...},"error":"<error>"} for a packet refused after
// its CRC-16 held.
void write_refusal(std::string& reply, const PacketHeader& h, std::string_view error) {
  write_reply(reply, scratch().json, [&h, error](JsonCursor& j) {
    write_meta(j, h, true);
    j.raw(R"(,"error":")");
    j.raw(error);
    j.raw(R"("})");
  });
}

// A packet whose rebuild check does not match what this context would read.
void write_stale_base(std::string& reply, const PacketHeader& h) {
  write_refusal(reply, h, "stale_base");
  count(Counter::kErrorStaleBase);
}

TemplateForm::TemplateForm(std::string_view sig) {
  usable_ = sig.size() <= ReadingForm::kMaxSigBytes && form_.compile(sig);
}

// "__packet_meta__" sorts before every key of a reading (all lower case),
// so writing it first keeps the object in ascending key order.
std::string_view reading_reply(const PacketHeader& h, std::string_view text, uint32_t precision) {
  Scratch& s = scratch();
  JsonCursor j(s.json);
  write_meta(j, h, true);
  write_text_reading(j, text, precision, s.reading.fields);
  return j.text();
}

std::string_view rebuilt_reading_reply(const PacketHeader& h, std::string_view sig,
                                       std::string_view ts_text,
                                       std::span<const std::string_view> values,
                                       uint32_t precision) {
  return reading_reply(h, rebuilt_text(sig, ts_text, values, scratch().reading.rebuilt), precision);
}

namespace {

// The form template t keeps, compiled into it when it holds none. It is the
// only reader a template holds; the state keeps it among its busiest.
TemplateForm& template_form(FusionState& state, uint32_t aid, Template& t) TV_REQUIRES(state.mu) {
  if (TemplateReader* held = t.reader.get()) {
    state.touch_reader(*held);
    return static_cast<TemplateForm&>(*held);
  }
  auto made = std::make_unique<TemplateForm>(t.sig);
  TemplateForm& form = *made;
  state.hold_reader(aid, t.reader, std::move(made));
  return form;
}

}  // namespace

std::string_view template_reading_reply(FusionState& state, const PacketHeader& h, Template& t,
                                        const PacketTime& ts,
                                        std::span<const std::string_view> values,
                                        uint32_t precision) {
  // A template read too rarely for a form to be kept until its next reading
  // is read from its rebuilt text, which costs less than compiling a form
  // for one reply.
  if (!state.note_reader_use(t) && t.reader.get() == nullptr) {
    char ts_buf[8];
    return rebuilt_reading_reply(h, t.sig, ts.text_in(ts_buf), values, precision);
  }
  TemplateForm& f = template_form(state, static_cast<uint32_t>(h.source_aid), t);
  Scratch& s = scratch();
  JsonCursor j(s.json);
  write_template_reading(j, f.form(), t.sig, ts, values, precision, h.timestamp_raw, s.reading,
                         [&h, &f](JsonCursor& c, std::string_view time_digits) {
                           write_meta(c, h, f.head(h.cmd), time_digits);
                         });
  return j.text();
}

void write_reading_reply(std::string& reply, const PacketHeader& h, std::string_view text,
                         uint32_t precision) {
  reply.assign(reading_reply(h, text, precision));
}

void reading_reply_trim() { scratch().release_large(); }

}  // namespace tv
