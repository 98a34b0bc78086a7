// The gateway's --registry DIR as the library's registry store: a source's
// document reaches DIR only once the stream has acknowledged the packets it
// reflects, so that DIR never stands ahead of the stream. A gateway killed
// mid-way leaves DIR at or behind the stream, never past it.
//
// The library saves into memory while it runs a batch; seal() ties those
// documents to the packets of the batch (a source's to its last one);
// acked() records the stream's acknowledgements; write_due() writes, for
// each source, the newest document whose packets, and all packets before
// them, are acknowledged: twice a second (a source's file once, however
// many packets it sent meanwhile) and when asked to. Loads see the newest
// document, written or not. What it holds is bounded by the packets
// waiting for acknowledgement and one document per source.
//
// Files are the library's registry files (DIR/00/00/7.json for source 7),
// with one more member first, "stream_seq": the stream sequence of the
// packet the document reflects (the library skips members it does not
// know). A file is replaced through a temporary file and a rename, so a kill
// leaves the old document or the new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tvz::fleet {

// The "stream_seq" of a registry file's text (0: none).
uint64_t stream_seq_of(std::string_view doc);
// doc with "stream_seq" as its first member (doc as it is for seq 0).
std::string with_stream_seq(std::string_view doc, uint64_t seq);
// The path of source aid's file under dir.
std::string registry_path(const std::string& dir, uint32_t aid);

class SentRegistry {
 public:
  // Sets this store as the process's registry store, until destroyed.
  explicit SentRegistry(std::string dir);
  ~SentRegistry();
  SentRegistry(const SentRegistry&) = delete;
  SentRegistry& operator=(const SentRegistry&) = delete;

  // The documents saved since the last call belong to the packets just
  // sent: a source's to packet last[aid], a source without a packet among
  // them to packet newest.
  void seal(const std::unordered_map<uint32_t, uint64_t>& last, uint64_t newest);
  // Packet number is in the stream at sequence seq.
  void acked(uint64_t number, uint64_t seq);
  // Writes the documents whose packets are acknowledged, if half a second
  // has passed since the last write or now is true. False with a message
  // when a file could not be written (the others are).
  bool write_due(bool now, std::string& error);

  // The stream sequence DIR's document of aid reflects; 0 when DIR has
  // none or it does not say.
  uint64_t written_seq(uint32_t aid);
  // Until end_direct(), saves go to DIR at once, as of stream sequence seq:
  // for documents rebuilt from packets the stream already holds.
  void direct(uint64_t seq) { direct_seq_ = seq; }
  void end_direct() { direct_seq_ = 0; }

 private:
  static int64_t load(void* user, const char* root, size_t root_len, uint32_t aid, char* buf,
                      size_t cap);
  static int32_t save(void* user, const char* root, size_t root_len, uint32_t aid, const char* doc,
                      size_t len);
  const std::string* newest(uint32_t aid);
  // Moves the documents whose packets are all acknowledged to ready_.
  void promote();
  bool read_file(uint32_t aid, std::string& text);
  bool write_file(uint32_t aid, std::string_view doc, uint64_t seq, std::string& error);

  struct Held {
    uint64_t number;  // the packet it reflects
    std::string doc;
    uint64_t seq;  // that packet's stream sequence, once acknowledged
  };
  static constexpr std::chrono::milliseconds kWriteEvery{500};
  std::string dir_;
  // Only the gateway's thread calls the library, and so the callbacks.
  std::unordered_map<uint32_t, std::string> staged_;     // saved in the running batch
  std::unordered_map<uint32_t, std::deque<Held>> held_;  // waiting for acknowledgements
  std::unordered_map<uint32_t, Held> ready_;             // acknowledged, not yet written
  std::map<uint64_t, std::vector<uint32_t>> due_;        // packet number -> sources held for it
  std::map<uint64_t, uint64_t> seqs_;   // stream sequences of acknowledged packets not yet used
  std::unordered_set<uint64_t> early_;  // acknowledged past the first gap
  uint64_t upto_ = 0;                   // every packet up to this one is acknowledged
  uint64_t direct_seq_ = 0;
  std::chrono::steady_clock::time_point written_at_{};
  uint32_t file_aid_ = 0;  // the file read last, for a load asked again with room
  bool file_cached_ = false;
  std::string file_;
  std::string failed_;  // the last write that failed
};

}  // namespace tvz::fleet
