// A registry journal of arbitrary bytes. Whatever it holds, its reader
// stops at the end of the records it accepts (the records a plain scan of
// the bytes accepts), every entry it indexed loads or fails without harm,
// and saves after it land right there and read back: the second one as
// the place of the signature the first wrote.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "common/temp_dir.h"
#include "fuzz_check.h"
#include "store/registry_disk.h"
#include "store/registry_files.h"
#include "store/registry_journal.h"

namespace {

void save_value(tv::FusionState& state, uint32_t aid, const std::string& root,
                const std::string& value) {
  tv::MutexLock lock(state.mu);
  state.source(aid).install_template(24, "a signature long enough to be placed|\x01|", {value});
  tv::registry_save(state, aid, root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tv_test::TempDir dir;
  static const bool once = [] {
    tv::set_journal_fold_bytes(uint64_t{256} << 10);  // keeps the zeros ahead small
    return true;
  }();
  (void)once;
  // A journal past the fold size would be folded by the first save.
  if (size > (uint64_t{128} << 10)) return 0;
  const std::string root = dir.path();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream f(root + "/.journal", std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  tv::forget_journal_index(root);

  uint64_t end = 0;
  uint32_t aid = 7;  // a source the journal does not hold yet
  {
    const tv::JournalFile journal(root, false);
    FUZZ_CHECK(journal.state() == tv::JournalFile::Open::kHeld);
    const tv::JournalTail tail = tv::catch_up_journal(root, journal);
    const auto records = tv::journal_records_in(bytes);
    end = records.empty() ? tv::read_journal_start(bytes.substr(0, tv::kJournalHeadBytes)).tail.end
                          : records.back().first + records.back().second;
    FUZZ_CHECK(tail.end == end);
    FUZZ_CHECK(tail.end <= size);
    uint64_t ref_bytes = journal.size();
    std::map<uint32_t, tv::JournalSpans> all;
    FUZZ_CHECK(tv::all_journal_spans(root, journal, all));
    for (const auto& [held, spans] : all) {
      if (held == aid) ++aid;  // in ascending order
      tv::SourceTemplates reg;
      if (!tv::apply_journal_spans(journal, spans, reg, ref_bytes)) continue;
      for (const auto& [tid, t] : reg.templates)
        FUZZ_CHECK(reg.next_tid > tid || tid == tv::kMaxTemplateId);
    }
  }

  std::filesystem::remove(root + "/.sources");  // the tally of sources made would fill up
  tv::FusionState state;
  save_value(state, aid, root, "one");
  save_value(state, aid, root, "two");
  const std::string after = tv_test::read_file(root + "/.journal");
  const auto records = tv::journal_records_in(after);
  FUZZ_CHECK(records.size() >= 2);
  const uint64_t first = records[records.size() - 2].first;
  // Written where the accepted records ended (a new head first when none).
  FUZZ_CHECK(first == end || (end == 0 && first == tv::kJournalHeadBytes));
  tv::forget_journal_index(root);
  const tv::JournalFile journal(root, false);
  if (tv::catch_up_journal(root, journal).headed) {
    // The second placed its signature.
    FUZZ_CHECK(records.back().second < records[records.size() - 2].second);
  }
  tv::SourceTemplates reg;
  uint64_t ref_bytes = journal.size();
  tv::JournalSpans spans;
  FUZZ_CHECK(tv::journal_spans(root, journal, aid, spans));
  FUZZ_CHECK(tv::apply_journal_spans(journal, spans, reg, ref_bytes));
  const tv::Template* t = reg.find_template(24);
  FUZZ_CHECK(t != nullptr && t->values && *t->values == tv::ValueList{"two"});
  return 0;
}
