/*
 * Keeps the documents the library saves in memory and puts them on disk once the stream has caught
 * up with them. A document goes from staged_ to held_, then to ready_ when upto_ reaches its
 * packet number, or straight to ready_ if upto_ is there already at seal(); write_due() then
 * empties ready_ into files. Sequences recorded by acked() are looked up on the move to ready_ and
 * end up inside the file. Between direct() and end_direct(), saves skip these stages and are
 * written at once.
 */
#include "tvz_sent_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tesseravolta_veziza.h"
#include "tvz_streams.h"

namespace tvz::fleet {
namespace {

constexpr std::string_view kSeqMember = "\"stream_seq\"";
// Larger documents are refused by the library's loads anyway.
constexpr size_t kMaxDocument = size_t{64} << 20;

// A write may take only part of the data, so it loops on the rest, and a call interrupted by a
// signal is tried again.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

uint64_t stream_seq_of(std::string_view doc) {
  // Written as the first member, so it is near the start.
  const size_t at = doc.substr(0, 64).find(kSeqMember);
  if (at == std::string_view::npos) return 0;
  size_t i = at + kSeqMember.size();
  while (i < doc.size() && (doc[i] == ' ' || doc[i] == ':')) ++i;
  uint64_t seq = 0;
  for (; i < doc.size() && doc[i] >= '0' && doc[i] <= '9'; ++i) {
    // The limit leaves room for one more digit, even a 9: 1844674407370955160 may still grow to
    // 18446744073709551609, while a larger value counts as no sequence.
    if (seq > (UINT64_MAX - 9) / 10) return 0;
    seq = seq * 10 + static_cast<uint64_t>(doc[i] - '0');
  }
  return seq;
}

// The member goes in as text, without parsing: {"a":1} with seq 5 becomes an object holding
// "stream_seq": 5, then "a":1. An empty object gets no comma, and text that does not start with a
// brace comes back unchanged.
std::string with_stream_seq(std::string_view doc, uint64_t seq) {
  if (seq == 0 || doc.empty() || doc.front() != '{') return std::string(doc);
  const size_t next = doc.find_first_not_of(" \t\r\n", 1);
  const bool empty = next == std::string_view::npos || doc[next] == '}';
  std::string out = "{\n  \"stream_seq\": " + std::to_string(seq);
  if (empty) return out + "\n}";
  out += ",\n  ";
  out += doc.substr(next);
  return out;
}

// The id is padded to ten digits and the first two pairs name the directories: 4294967295 gives
// 42/94/4294967295.json.
std::string registry_path(const std::string& dir, uint32_t aid) {
  char digits[11];
  std::snprintf(digits, sizeof digits, "%010u", static_cast<unsigned>(aid));
  return dir + "/" + std::string(digits, 2) + "/" + std::string(digits + 2, 2) + "/" +
         std::to_string(aid) + ".json";
}

SentRegistry::SentRegistry(std::string dir) : dir_(std::move(dir)) {
  tv_registry_store_v1 store{};
  store.user = this;
  store.load = &SentRegistry::load;
  store.save = &SentRegistry::save;
  tv_registry_store_set_v1(&store);
}

SentRegistry::~SentRegistry() { tv_registry_store_set_v1(nullptr); }

// Looks from the latest stage back to the earliest, so the library reads back its own unwritten
// saves. Null sends load() to the file. The pointer is good only until these maps change.
const std::string* SentRegistry::newest(uint32_t aid) {
  if (const auto it = staged_.find(aid); it != staged_.end()) return &it->second;
  if (const auto it = held_.find(aid); it != held_.end() && !it->second.empty()) {
    return &it->second.back().doc;
  }
  if (const auto it = ready_.find(aid); it != ready_.end()) return &it->second.doc;
  return nullptr;
}

bool SentRegistry::read_file(uint32_t aid, std::string& text) {
  text.clear();
  const int fd = ::open(registry_path(dir_, aid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) <= kMaxDocument;
  if (ok) {
    read_file_bytes(fd, static_cast<size_t>(st.st_size), text);
  }
  ::close(fd);
  return ok;
}

uint64_t SentRegistry::written_seq(uint32_t aid) {
  std::string text;
  return read_file(aid, text) ? stream_seq_of(text) : 0;
}

// Returns the document's full size even when it exceeds cap, and copies nothing then: 5000 bytes
// with a cap of 4096 returns 5000 and leaves buf untouched. -1 means there is no document.
int64_t SentRegistry::load(void* user, const char*, size_t, uint32_t aid, char* buf, size_t cap) {
  auto* self = static_cast<SentRegistry*>(user);
  const std::string* doc = self->newest(aid);
  if (doc == nullptr) {
    // A load asked again with a larger buffer finds the text it read.
    if (!self->file_cached_ || self->file_aid_ != aid) {
      self->file_cached_ = self->read_file(aid, self->file_);
      self->file_aid_ = aid;
    }
    if (!self->file_cached_) return -1;
    doc = &self->file_;
  }
  if (doc->size() <= cap) {
    std::memcpy(buf, doc->data(), doc->size());
    if (doc == &self->file_) self->file_cached_ = false;
  }
  return static_cast<int64_t>(doc->size());
}

int32_t SentRegistry::save(void* user, const char*, size_t, uint32_t aid, const char* doc,
                           size_t len) {
  auto* self = static_cast<SentRegistry*>(user);
  if (self->file_aid_ == aid) self->file_cached_ = false;
  const std::string_view text(doc, len);
  if (self->direct_seq_ != 0) {
    std::string error;
    if (self->write_file(aid, text, self->direct_seq_, error)) return 1;
    // The callback can only return 0, so the message waits here for write_due() to report.
    self->failed_ = error;
    return 0;
  }
  self->staged_[aid].assign(text);
  return 1;
}

void SentRegistry::seal(const std::unordered_map<uint32_t, uint64_t>& last, uint64_t newest) {
  for (auto& [aid, doc] : staged_) {
    const auto it = last.find(aid);
    const uint64_t number = it == last.end() ? newest : it->second;
    if (number <= upto_) {
      const auto seq = seqs_.find(number);
      // A sequence no longer in seqs_ becomes 0, and the file is then written without
      // "stream_seq".
      ready_[aid] = {number, std::move(doc), seq == seqs_.end() ? 0 : seq->second};
    } else {
      held_[aid].push_back({number, std::move(doc), 0});
      due_[number].push_back(aid);
    }
  }
  staged_.clear();
  // Must run before the erase below, since it looks up sequences in seqs_.
  promote();
  // Every packet sent so far is sealed: only later ones' sequences are needed.
  seqs_.erase(seqs_.begin(), seqs_.upper_bound(upto_));
}

void SentRegistry::acked(uint64_t number, uint64_t seq) {
  seqs_[number] = seq;
  // Acknowledgements may come out of order: after 1, number 3 waits in early_, and 2 then moves
  // upto_ to 3.
  if (number != upto_ + 1) {
    early_.insert(number);
    return;
  }
  upto_ = number;
  while (!early_.empty() && early_.erase(upto_ + 1) == 1) ++upto_;
}

void SentRegistry::promote() {
  while (!due_.empty() && due_.begin()->first <= upto_) {
    const std::vector<uint32_t> aids = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    for (const uint32_t aid : aids) {
      const auto it = held_.find(aid);
      // An earlier pass may have taken this source's later documents too: held for 4 and 6 with
      // upto_ at 7, the pass for 4 takes both and the one for 6 finds nothing.
      if (it == held_.end()) continue;
      std::deque<Held>& docs = it->second;
      // The newest document whose packets are all in; older ones are moot.
      size_t take = 0;
      while (take < docs.size() && docs[take].number <= upto_) ++take;
      if (take == 0) continue;
      Held& doc = docs[take - 1];
      const auto seq = seqs_.find(doc.number);
      doc.seq = seq == seqs_.end() ? 0 : seq->second;
      // Moved out before the erase, which destroys the element doc refers to.
      ready_[aid] = std::move(doc);
      docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(take));
      if (docs.empty()) held_.erase(it);
    }
  }
}

bool SentRegistry::write_due(bool now, std::string& error) {
  promote();
  const auto time = std::chrono::steady_clock::now();
  if (!now && time - written_at_ < kWriteEvery) return true;
  written_at_ = time;
  // A failed direct save makes this call return false, once, even if the writes below succeed.
  bool ok = failed_.empty();
  if (!ok) error = failed_;
  failed_.clear();
  for (const auto& [aid, doc] : ready_) {
    std::string why;
    if (!write_file(aid, doc.doc, doc.seq, why)) {
      ok = false;
      error = why;
    }
  }
  ready_.clear();
  return ok;
}

bool SentRegistry::write_file(uint32_t aid, std::string_view doc, uint64_t seq,
                              std::string& error) {
  const std::string path = registry_path(dir_, aid);
  // The two directory levels (the registry root itself exists).
  const size_t second = path.rfind('/');
  const size_t first = path.rfind('/', second - 1);
  ::mkdir(path.substr(0, first).c_str(), 0777);
  ::mkdir(path.substr(0, second).c_str(), 0777);
  // The temporary file lies in the target's own directory, so the rename stays within one file
  // system, and the process id keeps two processes from sharing a name.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool ok = fd >= 0;
  if (ok) {
    ok = write_all(fd, with_stream_seq(doc, seq));
    // close() comes first in the condition so that the descriptor is released even after a failed
    // write.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  }
  if (!ok) {
    // errno is read before unlink(), which could overwrite it.
    error = path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
  }
  return ok;
}

}  // namespace tvz::fleet
