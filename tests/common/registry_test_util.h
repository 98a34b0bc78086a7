// Helpers of the registry store's tests: states with known templates,
// dumps of what a load finds, a host store in memory, the journal's bytes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/memory_store.h"
#include "common/temp_dir.h"
#include "fusion/encoder.h"
#include "fusion/fusion_state.h"
#include "fusion/receiver.h"
#include "store/journal_record.h"
#include "store/registry_file.h"
#include "store/registry_files.h"
#include "store/registry_host.h"
#include "store/registry_journal.h"
#include "store/registry_text.h"
#include "store/store_memo.h"
#include "wire/counters.h"

namespace tv::store_test {

using namespace std::string_literals;

namespace fs = std::filesystem;
using namespace std::string_literals;

inline const std::string kLoadRoot = TV_TEST_DATA_DIR "/registry/load";
const std::string kGolden = TV_TEST_DATA_DIR "/registry/golden/7.json";

using tv_test::TempDir;

// Loads set aside files that do not load, so fixtures are loaded from a copy.
inline std::string copy_of_load_fixtures(const TempDir& tmp) {
  fs::copy(kLoadRoot, tmp.path() + "/load", fs::copy_options::recursive);
  return tmp.path() + "/load";
}

inline void write_all(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Names in dir but the writers' lock file.
inline std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != ".lock") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Names of the entries a load or save set aside for the file at path.
inline std::vector<std::string> aside_names(const std::string& path) {
  const fs::path p(path);
  const std::string prefix = p.filename().string() + ".bad-";
  std::vector<std::string> names;
  for (const std::string& name : dir_entries(p.parent_path().string())) {
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

// Value slots show as "~", other unprintable bytes as \xHH.
inline std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == 0x01) {
      out += '~';
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "next=N tid:sig=[v,...] ... sigs:sig>tid,..." with "-" for a template
// without a value list; tids and signatures in ascending order.
inline std::string dump(const SourceTemplates& reg) {
  std::string out = "next=" + std::to_string(reg.next_tid);
  std::vector<uint32_t> tids;
  for (const auto& [tid, t] : reg.templates) tids.push_back(tid);
  std::sort(tids.begin(), tids.end());
  for (uint32_t tid : tids) {
    out += ' ';
    out += std::to_string(tid);
    out += ':';
    const Template& t = reg.templates.at(tid);
    out += printable(t.sig);
    out += '=';
    if (!t.values) {
      out += "-";
      continue;
    }
    out += "[";
    for (size_t i = 0; i < t.values->size(); ++i) {
      if (i) out += ',';
      out += printable((*t.values)[i]);
    }
    out += "]";
  }
  const std::vector<std::pair<std::string, uint32_t>> sigs = reg.signature_index();
  out += " sigs:";
  for (size_t i = 0; i < sigs.size(); ++i) {
    if (i) out += ',';
    out += printable(sigs[i].first);
    out += '>';
    out += std::to_string(sigs[i].second);
  }
  return out;
}

inline std::string dump_source(FusionState& state, uint32_t aid) {
  MutexLock lock(state.mu);
  const SourceTemplates* reg = state.find_source(aid);
  return reg ? dump(*reg) : "none";
}

inline std::string load_dump(std::string_view root, uint32_t aid) {
  FusionState state;
  {
    MutexLock lock(state.mu);
    registry_load(state, aid, root);
  }
  return dump_source(state, aid);
}

inline void save(FusionState& state, uint32_t aid, std::string_view root) {
  MutexLock lock(state.mu);
  registry_save(state, aid, root);
}

inline FusionState& golden_state(FusionState& state) {
  MutexLock lock(state.mu);
  SourceTemplates& reg = state.source(7);
  reg.install_template(24, "dev7.U.{TS}|t1>ok.Cel:\x01|q\"b\\s\t\x1f\xC3\xA9|",
                       {"yC", "GvVq", "\x00\xFF"s});
  reg.install_template(25, "b|", {});
  reg.install_template(26, "c|", {});
  reg.templates[26].values.reset();              // a template without a value list
  reg.install_template(27, "\xFF\xFE|", {"1"});  // not UTF-8: written as ""
  reg.install_template(300, "big|", {""});
  return state;
}

// A registry whose text is far larger than `limit` bytes.
inline void fill_large(FusionState& state, uint32_t aid, char tag) {
  MutexLock lock(state.mu);
  SourceTemplates& reg = state.source(aid);
  for (uint32_t t = 24; t < 64; ++t) {
    std::string sig(1, tag);
    sig += std::to_string(t);
    sig += "\x01|";
    reg.install_template(t, std::move(sig), {std::string(2000, tag)});
  }
}

// Registers tid 24 with one value of the given size under source aid.
inline void learn_one(FusionState& state, uint32_t aid, std::string sig, std::string value) {
  MutexLock lock(state.mu);
  state.source(aid).install_template(24, std::move(sig), {std::move(value)});
}

// Counter increases over one scope.
struct CounterDelta {
  Counter c;
  uint64_t start = counter_value(c);
  uint64_t get() const { return counter_value(c) - start; }
};

// One record as a sender made it.
struct Record {
  uint8_t cmd;
  uint32_t tid;
  std::string payload;
};

inline Record send(FusionState& sender, uint32_t aid, std::string_view sig,
                   std::vector<std::string_view> values) {
  MutexLock lock(sender.mu);
  std::string payload;
  Result<EncodedReading> r = encode_reading(sender, aid, false, sig, values, payload);
  EXPECT_TRUE(r.ok());
  return r.ok() ? Record{r->cmd, r->tid, std::string(r->payload)} : Record{};
}

// A receiving context as the operations drive it: the file is read when the
// source is new, a full record is learned and saved, a differential one
// applied and saved. Returns the rebuilt text, or "" for a full record or a
// failure.
inline std::string receive(FusionState& state, uint32_t aid, const Record& rec,
                           std::string_view sig, std::vector<std::string> values,
                           const std::string& root) {
  MutexLock lock(state.mu);
  registry_load(state, aid, root);
  if (rec.cmd == 63) {
    state.source(aid).install_template(rec.tid, std::string(sig),
                                       ValueList(values.begin(), values.end()));
    state.source(aid).note_full_packet_tid(rec.tid);
    registry_save(state, aid, root);
    return "";
  }
  Result<std::string> text = fusion_receive(state, aid, rec.cmd, rec.tid, "T", rec.payload);
  if (text.ok() && rec.cmd == 170) registry_save(state, aid, root);
  return text.ok() ? *text : "";
}

// Learns templates first..first+count-1 of source 5, saving after each.
inline void learn_and_save(FusionState& state, uint32_t first, uint32_t count,
                           const std::string& root) {
  for (uint32_t tid = first; tid < first + count; ++tid) {
    {
      MutexLock lock(state.mu);
      state.source(5).install_template(tid, "t" + std::to_string(tid), {"v"});
    }
    save(state, 5, root);
  }
}

// Waits for every child; each must have exited with 0.
inline void expect_exited_well(const std::vector<pid_t>& children) {
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

inline size_t templates_on_disk(const std::string& root) {
  FusionState fresh;
  MutexLock lock(fresh.mu);
  registry_load(fresh, 5, root);
  return fresh.find_source(5) == nullptr ? 0 : fresh.find_source(5)->templates.size();
}

using tv_test::MemoryStore;

// Set for one test, and the files again afterwards.
struct StoreScope {
  explicit StoreScope(MemoryStore& mem) {
    const RegistryStore store{&mem, &MemoryStore::load, &MemoryStore::save};
    set_registry_store(&store);
  }
  ~StoreScope() { set_registry_store(nullptr); }
};

inline std::string journal_of(const std::string& root) {
  return tv_test::read_file(root + "/.journal");
}

// Sizes of the journal's valid records, in order.
inline std::vector<size_t> journal_records(const std::string& root) {
  std::vector<size_t> sizes;
  for (const auto& [offset, size] : journal_records_in(journal_of(root))) sizes.push_back(size);
  return sizes;
}

// Where the journal's valid records end.
inline size_t journal_end(const std::string& root) {
  const std::string bytes = journal_of(root);
  const auto records = journal_records_in(bytes);
  if (!records.empty()) return records.back().first + records.back().second;
  return read_journal_start(std::string_view(bytes).substr(0, kJournalHeadBytes)).tail.end;
}

inline void change(FusionState& state, uint32_t aid, uint32_t tid, std::string sig,
                   ValueList values) {
  MutexLock lock(state.mu);
  state.source(aid).install_template(tid, std::move(sig), std::move(values));
}

inline void save_all(FusionState& state, std::vector<uint32_t> aids, const std::string& root) {
  MutexLock lock(state.mu);
  registry_save_all(state, aids, root);
}

// The registry files without the lock files and the journal.
inline std::map<std::string, std::string> registry_files(const std::string& root) {
  auto files = tv_test::files_under(root);
  std::erase_if(files, [](const auto& f) {
    const std::string name = fs::path(f.first).filename().string();
    return name == ".lock" || name == ".journal";
  });
  return files;
}

// Changes over five sources by two states: calls saving one source and
// calls saving several, a state loading what the other saved, templates
// with and without values or with a signature that is not UTF-8. Returns the number of calls that
// saved.
inline size_t run_scenario(const std::string& root) {
  FusionState a, b;
  for (uint32_t aid = 1; aid <= 4; ++aid) {
    change(a, aid, 24, "s" + std::to_string(aid) + "|t=\x01|", {std::to_string(aid)});
  }
  change(a, 4, 25, "bare|", {});
  {
    MutexLock lock(a.mu);
    a.source(4).find_template(25)->values.reset();
  }
  save_all(a, {1, 2, 3, 4}, root);
  {
    MutexLock lock(b.mu);
    registry_load(b, 2, root);
  }
  change(b, 2, 24, "s2|t=\x01|", {"20"});
  change(b, 2, 30, "b2|", {"x", ""});
  save(b, 2, root);
  change(a, 1, 24, "s1|t=\x01|", {"10"});
  change(a, 5, 40, "five|", {"5"});
  change(a, 5, 41, "not utf-8 \xff|", {"6"});  // kept as files keep it: an empty signature
  save_all(a, {1, 3, 5}, root);                // 3 has nothing new
  change(a, 2, 24, "s2|t=\x01|", {"21"});      // a's newer value of 24 wins, b's 30 stays
  save(a, 2, root);
  return 4;
}

// Journals root and saves one record there: source 5, template 24 "a|"
// with the value 1, learned by state. False when root is not journaled.
inline bool journal_with_one_record(const std::string& root, FusionState& state) {
  if (!registry_journal_start(root)) return false;
  change(state, 5, 24, "a|", {"1"});
  save(state, 5, root);
  return true;
}

inline const std::string kOldJournal = TV_TEST_DATA_DIR "/registry/journal-v1";

// The identity of root's journal as this process's index has it.
inline uint64_t journal_identity_of(const std::string& root) {
  const JournalFile journal(root, false);
  return catch_up_journal(root, journal).identity;
}

}  // namespace tv::store_test
