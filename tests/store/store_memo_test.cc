// What the store keeps in a template table's slot: its memo goes with the
// table's content, the save-due mark with its place in the state.
#include "store/store_memo.h"

#include <gtest/gtest.h>

#include <utility>

#include "fusion/fusion_state.h"

namespace tv {
namespace {

constexpr uint64_t kJournal = 77;
const JournalSigs::At kPlace{100, 20, 0xABCD};

SourceTemplates stored_registry() {
  SourceTemplates reg;
  reg.install_template(24, "a signature long enough|\x01|", {"1"});
  set_file_stamp(reg, 5);
  file_memo(reg).journal_sigs.set(kJournal, 24, kPlace);
  save_due(reg) = true;
  return reg;
}

TEST(StoreMemo, CopiesCarryTheMemoButNotTheMark) {
  const SourceTemplates reg = stored_registry();
  SourceTemplates copy = reg;
  EXPECT_EQ(file_stamp(copy), 5u);
  ASSERT_NE(find_file_memo(copy)->journal_sigs.find(kJournal, 24), nullptr);
  EXPECT_FALSE(save_due(copy));

  set_file_stamp(copy, 9);  // a copy of its own
  EXPECT_EQ(file_stamp(reg), 5u);

  SourceTemplates moved = std::move(copy);
  EXPECT_EQ(file_stamp(moved), 9u);
  EXPECT_FALSE(save_due(moved));
}

TEST(StoreMemo, ARegistryPutInAPlaceKeepsThePlacesMark) {
  FusionState state;
  MutexLock lock(state.mu);
  SourceTemplates& held = state.source(3);
  save_due(held) = true;
  SourceTemplates loaded;
  loaded.install_template(24, "x|", {});
  set_file_stamp(loaded, 11);
  ASSERT_TRUE(state.replace_source(3, std::move(loaded)).ok());
  SourceTemplates* now = state.find_source(3);
  EXPECT_TRUE(save_due(*now));
  EXPECT_EQ(file_stamp(*now), 11u);

  SourceTemplates fresh;
  ASSERT_TRUE(state.replace_source(3, std::move(fresh)).ok());
  EXPECT_TRUE(save_due(*state.find_source(3)));
  EXPECT_EQ(file_stamp(*state.find_source(3)), 0u);  // the memo went with the content
}

TEST(StoreMemo, ASignatureAssignedAnewDropsItsPlace) {
  SourceTemplates reg = stored_registry();
  reg.install_template(24, "a signature long enough|\x01|", {"2"});  // the same signature
  EXPECT_NE(find_file_memo(reg)->journal_sigs.find(kJournal, 24), nullptr);
  reg.install_template(24, "another signature|\x01|", {"2"});
  EXPECT_EQ(find_file_memo(reg)->journal_sigs.find(kJournal, 24), nullptr);

  SourceTemplates bare;  // no memo: nothing to tell
  bare.install_template(24, "x|", {});
  EXPECT_EQ(find_file_memo(bare), nullptr);
}

}  // namespace
}  // namespace tv
