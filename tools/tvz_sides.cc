#include "tvz_sides.h"

#include <algorithm>

#include "tesseravolta_veziza.h"

namespace tvz {

bool Sender::add(std::string_view line, std::string& error) {
  if (readings_.size() <= count_) readings_.emplace_back();
  Reading& r = readings_[count_];
  if (!parser_.parse(line, r, error) || !check_texts(r, codec_, error)) return false;
  request_.begin_item(source_id(r), due_full(r));
  append_fact_record(request_.buffer(), r);
  request_.end_item();
  ++count_;
  return true;
}

double Sender::millis(const Reading& r) const {
  return codec_.ms_normalize && r.ts < 1e11 ? r.ts * 1000 : r.ts;
}

bool Sender::due_full(const Reading& r) {
  if (full_after_ms_ <= 0) return false;
  const double now = millis(r);
  auto [it, first] = last_full_ms_.try_emplace(source_id(r), now);
  if (first) return false;  // a source's first packet is whole anyway
  if (!(now - it->second >= full_after_ms_)) return false;
  it->second = now;
  return true;
}

void Sender::note_full(const Reading& r) {
  if (full_after_ms_ > 0) last_full_ms_[source_id(r)] = millis(r);
}

bool Sender::run(std::string_view& result, std::string& error) {
  const std::string_view in = request_.bytes();
  // The header bounds the result, so one call with a buffer that large
  // always delivers: a second call would see the advanced state.
  const size_t bound = request_.result_bound(
      std::max(codec_.units.longest_value(), codec_.states.longest_value()));
  if (bound > result_cap_) {
    result_.reset(new char[bound]);
    result_cap_ = bound;
  }
  const int32_t n = tv_pipeline_batch_v2(in.data(), in.size(), result_.get(), result_cap_);
  request_.clear();
  count_ = 0;
  if (n <= 0) {
    error = n == 0 ? "the library refused the batch"
                   : "the batch result exceeded the documented bound";
    return false;
  }
  result = std::string_view(result_.get(), static_cast<size_t>(n));
  return true;
}

bool Receiver::frame(std::string_view packet, std::string& error) {
  b64_.clear();
  base64_append(b64_, packet);
  return base64(b64_, error);
}

bool Receiver::base64(std::string_view packet_b64, std::string& error) {
  decompress_request(request_, ctx_, packet_b64, registry_);
  if (cap_ == 0) reserve(size_t{64} << 10);
  // A reply is a few times the size of the fact text; the header promises
  // that repeating a decompression gives the same reply, so a reply that
  // does not fit is asked for again with the size the library named.
  const int32_t n = call_with_room(
      [&] {
        return tv_fusion_decompress_json_v1(request_.data(), request_.size(), reply_.get(), cap_);
      },
      [&](size_t size) { reserve(size); });
  if (n <= 0) {
    error = "the library refused the packet";
    return false;
  }
  len_ = static_cast<size_t>(n);
  return true;
}

void Receiver::reserve(size_t n) {
  // Room for the JSON parser to read past the end.
  reply_.reset(new char[n + simdjson::SIMDJSON_PADDING]());
  cap_ = n;
}

}  // namespace tvz
