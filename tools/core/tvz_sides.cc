#include "tvz_sides.h"

#include <algorithm>

#include "tesseravolta_veziza.h"

namespace tvz {

bool Sender::add(std::string_view line, std::string& error) {
  if (readings_.size() <= count_) readings_.emplace_back();
  Reading& r = readings_[count_];
  if (!parser_.parse(line, r, error) || !check_texts(r, codec_, error) ||
      !check_time(r, codec_, error)) {
    return false;
  }
  const uint32_t aid = source_id(r);
  if (on_source_) on_source_(aid);
  bool whole = due_full(r);
  if (!whole_.empty() && whole_.erase(aid) == 1) whole = true;
  request_.begin_item(aid, whole);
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
  const size_t bound =
      request_.result_bound(std::max(codec_.units.longest_value(), codec_.states.longest_value()));
  if (bound > result_cap_) {
    result_.reset(new char[bound]);
    result_cap_ = bound;
  }
  const int32_t n = tv_pipeline_batch_v2(in.data(), in.size(), result_.get(), result_cap_);
  request_.clear();
  count_ = 0;
  if (n <= 0) {
    error =
        n == 0 ? "the library refused the batch" : "the batch result exceeded the documented bound";
    return false;
  }
  result = std::string_view(result_.get(), static_cast<size_t>(n));
  return true;
}

bool Receiver::run(std::string_view& result, std::string& error) {
  const std::string_view in = request_.bytes();
  if (cap_ == 0) reserve(size_t{1} << 18);
  int32_t n = tv_fusion_receive_batch_v1(in.data(), in.size(), result_.get(), cap_);
  if (n < 0) {  // not even the first reply fit; nothing was applied
    reserve(static_cast<size_t>(-static_cast<int64_t>(n)));
    n = tv_fusion_receive_batch_v1(in.data(), in.size(), result_.get(), cap_);
  }
  if (n <= 0) {
    request_.clear();
    error = "the library refused the receive batch";
    return false;
  }
  result = std::string_view(result_.get(), static_cast<size_t>(n));
  return true;
}

void Receiver::reserve(size_t n) {
  // Room for the JSON parser to read past the end of the last reply.
  result_.reset(new char[n + simdjson::SIMDJSON_PADDING]());
  cap_ = n;
}

}  // namespace tvz
