// Projectless chats: when a working directory means "no project", and the
// scratch folders such chats get ("~/.mirravel-light/scratch/2025-03-01-1a2b3c4d").
// Pure text operations; nothing touches the file system. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace quarn::proto::projectless {

inline constexpr std::string_view kScratchRoot = "~/.mirravel-light/scratch";

// True for "", "~" and "~/" (surrounding white space ignored).
[[nodiscard]] bool is_home_cwd(std::string_view cwd);

// The scratch folder of a chat created at `now`: the UTC date and the last 8
// letters and digits of the chat id, lower-cased.
[[nodiscard]] std::string scratch_cwd(std::string_view chat_id, base::UtcTime now);

// True for a folder directly inside the scratch root.
[[nodiscard]] bool is_scratch_cwd(std::string_view cwd);

}  // namespace quarn::proto::projectless
