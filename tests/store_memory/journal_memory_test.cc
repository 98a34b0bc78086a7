// A journal of 1 GiB of minimal entries (more templates than an index of it
// holds): opening it, loading a source from it and folding it each take
// memory bounded whatever its size, and the fold keeps the file limit. A
// suite of its own, so that the process's peak memory is this test's.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/registry_test_util.h"
#include "common/sanitized.h"
#include "store/journal_record.h"
#include "store/registry_file.h"

namespace tv {
namespace {

using namespace store_test;

constexpr uint64_t kJournalBytes = uint64_t{1} << 30;
constexpr uint32_t kSources = 3000;
constexpr uint32_t kTemplates = 200;        // 600,000 in all, past the index's bound
constexpr uint32_t kSourcesARecord = 1300;  // about 1 MiB a record
constexpr uint64_t kFileLimit = 1000;
constexpr long kBoundKiB = 64 * 1024;

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Writes the journal: a head, then records of kSourcesARecord sources each,
// the sources going round, every one with kTemplates templates of an empty
// signature and no values. In a child, so that the templates it builds are
// not this process's peak.
void write_journal(const std::string& path) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FusionState state;
    {
      MutexLock lock(state.mu);
      for (uint32_t aid = 0; aid < kSources; ++aid) {
        SourceTemplates& reg = state.source(aid);
        for (uint32_t tid = 1; tid <= kTemplates; ++tid) reg.install_template(tid, "", {});
      }
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    JournalRecords records;
    JournalTail tail;
    uint32_t next = 0;
    bool ok = f != nullptr;
    MutexLock lock(state.mu);
    while (ok && tail.end < kJournalBytes) {
      records.start(tail);
      for (uint32_t i = 0; i < kSourcesARecord; ++i, next = (next + 1) % kSources) {
        ok = ok && records.add(next, *state.find_source(next));
      }
      const std::string_view bytes = records.finish();
      ok = ok && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
      tail = records.after();
    }
    ok = f != nullptr && std::fclose(f) == 0 && ok;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

size_t loaded_templates(const std::string& root, uint32_t aid) {
  FusionState state;
  MutexLock lock(state.mu);
  registry_load(state, aid, root);
  const SourceTemplates* reg = state.find_source(aid);
  return reg != nullptr ? reg->templates.size() : 0;
}

size_t source_files(const std::string& root) {
  size_t n = 0;
  for (const auto& [name, text] : registry_files(root)) {
    n += name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
  }
  return n;
}

TEST(JournalMemory, AGibibyteJournalOpensLoadsAndFoldsInBoundedMemory) {
#ifdef TV_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory is no measure of the journal's";
#endif
  TempDir tmp;
  const std::string root = tmp.path();
  ASSERT_TRUE(registry_journal_start(root));
  write_journal(root + "/.journal");
  set_registry_file_limit(kFileLimit);
  const long before = peak_kib();

  {
    const JournalFile journal(root, false);
    ASSERT_EQ(journal.state(), JournalFile::Open::kHeld);
    ASSERT_GE(journal.size(), kJournalBytes);
    const JournalTail tail = catch_up_journal(root, journal);
    EXPECT_EQ(tail.end, journal.size());
    EXPECT_EQ(journal_templates(root, journal), SIZE_MAX);  // past the bound: none held
  }
  const long opened = peak_kib() - before;
  EXPECT_LT(opened, kBoundKiB);

  EXPECT_EQ(loaded_templates(root, 7), kTemplates);
  const long loaded = peak_kib() - before;
  EXPECT_LT(loaded, kBoundKiB);

  // Room for kFileLimit files: the other sources stay in the journal.
  EXPECT_FALSE(registry_journal_fold(root));
  const long folded = peak_kib() - before;
  EXPECT_LT(folded, kBoundKiB);
  EXPECT_EQ(source_files(root), kFileLimit);
  EXPECT_LT(journal_of(root).size(), kJournalBytes / 64);
  forget_journal_index(root);
  EXPECT_EQ(loaded_templates(root, 0), kTemplates);             // in its file
  EXPECT_EQ(loaded_templates(root, kSources - 1), kTemplates);  // in the journal
  set_registry_file_limit(0);
  std::printf("peak memory past the start: open %ld KiB, load %ld KiB, fold %ld KiB\n", opened,
              loaded, folded);
}

}  // namespace
}  // namespace tv
