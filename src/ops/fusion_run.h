// The sending side in one call: a JSON request with one line of compact fact
// text in, one framed packet out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "handles/context_table.h"
#include "ops/replies.h"
#include "wire/result.h"

namespace tv {

// The reply: the packet bytes, or kReplyInvalidJson or
// kReplyAutoDecomposeFailed. Fails without a reply when the encoder or the
// framing fails (a template id above 255, a time text that is not 6 bytes
// of base64url); the state has then still advanced, as it has whenever a
// reply is not delivered. Contexts come from the process-wide context table
// unless the caller names another.
Result<std::string> fusion_run(std::string_view request, ContextTable& contexts);
Result<std::string> fusion_run(std::string_view request);

// The source id of a raw line that names none in its request: the text
// before the first ";", trimmed of Unicode white space, as an optional "+"
// and decimal digits up to 4294967295. Anything else, or no ";", gives 0.
uint32_t source_id_of_line(std::string_view raw_input);

}  // namespace tv
