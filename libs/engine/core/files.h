// File helpers shared by the engine: the atomic whole-file writer and the
// file-name form of an identifier.
//
//   QUARN_TRY(write_atomic(dir / "device-id", id + "\n", /*private_file=*/false));
//   safe_file_name("a/b.c")   // "a_b_c"
//
// Safe from any thread (blocking file work: call from a blocking thread).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/core/engine_error.h"

namespace quarn::engine::core {

// Replaces `target` with `bytes` so that readers see the old file or the new
// one, never a mix: creates the parent folders, writes a new temporary file
// ".<name>.tmp-<pid>-<id>" beside the target (mode 0600 when `private_file`,
// else 0666, both before the umask), flushes it to stable storage and renames
// it over the target. On failure the temporary file is removed and the error
// is the Io variant. The folder itself is not flushed.
[[nodiscard]] std::expected<void, EngineError> write_atomic(const std::filesystem::path& target,
                                                            std::string_view bytes, bool private_file);

// `id` with every character that is not an ASCII letter, an ASCII digit or
// "-" replaced by one "_" (a character outside ASCII, whatever its length in
// UTF-8, becomes a single "_"). Not reversible. Identifiers made of letters,
// digits, "-" and "_" come back unchanged.
[[nodiscard]] std::string safe_file_name(std::string_view id);

}  // namespace quarn::engine::core
