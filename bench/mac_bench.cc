// The integrity code of a packet: HMAC-SHA-256 computed in one call (key
// schedule included) and with a prepared key, and sealing and checking a
// frame of the usual size, against the frame's CRC-16 of the same bytes.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include "wire/crc.h"
#include "wire/frame.h"
#include "wire/frame_mac.h"
#include "wire/mac.h"

namespace {

constexpr std::array<uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                          12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                          23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// A plain frame with a body of n bytes (a differential packet is about 9).
std::string plain_frame(size_t n) {
  return tv::encode_frame(170, 17, 24, "AYvP5WgA", std::string(n, 'v')).value();
}

void BM_Crc16(benchmark::State& state) {
  const std::string f = plain_frame(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tv::frame_crc16(f.data(), f.size() - 2));
}

void BM_Mac32OneCall(benchmark::State& state) {
  const std::string f = plain_frame(static_cast<size_t>(state.range(0)));
  const std::string_view v(f);
  for (auto _ : state)
    benchmark::DoNotOptimize(tv::packet_mac32(kKey, v.substr(0, 2), v.substr(6)));
}

void BM_Mac32Prepared(benchmark::State& state) {
  const std::string f = plain_frame(static_cast<size_t>(state.range(0)));
  const std::string_view v(f);
  tv::PacketMacKey key;
  if (!key.set(kKey).ok()) state.SkipWithError("no HMAC");
  for (auto _ : state) benchmark::DoNotOptimize(key.code(v.substr(0, 2), v.substr(6)));
}

tv::PacketMacKey& prepared_key() {
  static tv::PacketMacKey key = [] {
    tv::PacketMacKey k;
    (void)k.set(kKey);
    return k;
  }();
  return key;
}

void BM_SealFrame(benchmark::State& state) {
  const std::string f = plain_frame(static_cast<size_t>(state.range(0)));
  std::string out;
  out.reserve(f.size() + 4);
  for (auto _ : state) {
    out.assign(f);
    benchmark::DoNotOptimize(tv::seal_frame(out, 0, prepared_key()).ok());
  }
}

void BM_CheckSealedFrame(benchmark::State& state) {
  std::string f = plain_frame(static_cast<size_t>(state.range(0)));
  if (!tv::seal_frame(f, 0, prepared_key()).ok()) state.SkipWithError("seal failed");
  const auto h = tv::parse_header(reinterpret_cast<const uint8_t*>(f.data()), f.size()).value();
  for (auto _ : state) benchmark::DoNotOptimize(tv::frame_mac_matches(prepared_key(), f, h));
}

BENCHMARK(BM_Crc16)->Arg(9)->Arg(80);
BENCHMARK(BM_Mac32OneCall)->Arg(9)->Arg(80);
BENCHMARK(BM_Mac32Prepared)->Arg(9)->Arg(80);
BENCHMARK(BM_SealFrame)->Arg(9)->Arg(80);
BENCHMARK(BM_CheckSealedFrame)->Arg(9)->Arg(80);

}  // namespace
