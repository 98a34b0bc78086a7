// The text of a registry file (or of a host store's document): one
// pretty-printed JSON object per source,
//
//   {"aid": "<aid>", "templates": {"<tid>": {"sig": "...", "last_vals_bin": ["<base64>", ...]}}}
//
// and the union a save writes of the text there and the state's registry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fusion/fusion_state.h"
#include "wire/result.h"

namespace tv {

// Larger files are taken as unreadable rather than read into memory (real
// registries hold one line-sized signature per template), and so are never
// written either.
inline constexpr uint64_t kMaxRegistryFileBytes = uint64_t{64} << 20;

// The file's text for a source's template table, templates in ascending id order.
std::string registry_text(uint32_t aid, const SourceTemplates& reg);

// Reads a file's text into a new registry (next_tid derived from the loaded
// ids). Fails when the text is not a readable registry; a readable one may
// still hold no template.
Result<SourceTemplates> parse_registry_text(std::string_view text);

// A registry's note of the text it holds whole (never 0).
uint64_t text_stamp(std::string_view text);

enum class MergeOutcome : uint8_t { kOk, kUnloadable, kTooLarge };

// The text a save writes over the document current (null: none), the union
// of it and mine, into out: mine's templates that changed since the file
// was last read or written, and those the document lacks; the document's
// entries for everything else, so templates another context or process
// learned stay, and so do their newer values. A current text that mine
// holds whole (its stamp matches) is not parsed again. stamp becomes out's
// stamp when mine holds all of out, else 0.
MergeOutcome merge_registry_text(uint32_t aid, const SourceTemplates& mine,
                                 const std::string* current, std::string& out, uint64_t& stamp);
// The same over a document already read into a template table (null: none).
MergeOutcome merge_registry_templates(uint32_t aid, const SourceTemplates& mine,
                                      const SourceTemplates* disk, std::string& out,
                                      uint64_t& stamp);

}  // namespace tv
