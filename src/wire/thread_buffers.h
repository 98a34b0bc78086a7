// Buffers a thread reuses from call to call, and the one rule for how much
// of them it keeps.
//
// A call works in its thread's buffers, so steady traffic splits, rebuilds,
// reads and writes without allocating: a buffer keeps what earlier calls
// grew it to. When a call is done, each buffer holding more than
// kKeptBufferBytes is freed, so that one unusually large request or batch
// does not stay resident in every thread that ever served one; a thread
// then keeps at most that much a buffer, whatever its peers sent.
#pragma once

#include <cstddef>
#include <tuple>

namespace tv {

inline constexpr size_t kKeptBufferBytes = size_t{1} << 20;

namespace thread_buffers_detail {

// Made on the thread's first call, destroyed when the thread ends.
template <class T>
[[gnu::noinline]] T* make() {
  thread_local T buffers;
  return &buffers;
}

template <class B>
void release_one(B& b) {
  if constexpr (requires { b.release_large(); }) {
    b.release_large();
  } else {
    if (b.capacity() * sizeof(typename B::value_type) > kKeptBufferBytes) B().swap(b);
  }
}

}  // namespace thread_buffers_detail

// The calling thread's T: a struct of buffers that is the caller's own type,
// so no two callers share one. The plain pointer needs no guard, so a call
// finds its buffers with one thread-local look-up; out of line, so that a
// caller holds the reference it returns rather than working the address out
// again at every use.
template <class T>
[[gnu::noinline]] T& thread_buffers() {
  thread_local T* buffers = nullptr;
  if (buffers == nullptr) [[unlikely]]
    buffers = thread_buffers_detail::make<T>();
  return *buffers;
}

// Applies the rule to each of bufs: a string or vector is freed when it
// holds more than kKeptBufferBytes; anything else releases its own
// (release_large(), by the same rule).
template <class... B>
void release_large(B&... bufs) {
  (thread_buffers_detail::release_one(bufs), ...);
}

// Applies the rule to bufs when the scope ends, however it ends.
template <class... B>
class ReleaseAtEnd {
 public:
  explicit ReleaseAtEnd(B&... bufs) : bufs_(bufs...) {}
  ~ReleaseAtEnd() {
    std::apply([](B&... b) { release_large(b...); }, bufs_);
  }
  ReleaseAtEnd(const ReleaseAtEnd&) = delete;
  ReleaseAtEnd& operator=(const ReleaseAtEnd&) = delete;

 private:
  std::tuple<B&...> bufs_;
};

}  // namespace tv
