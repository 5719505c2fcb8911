// Small blocking file helpers of the engine's areas (not for use outside
// libs/engine). Errors come back as core::IoError.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/core/io_error.h"

namespace quarn::engine::internal {

// The whole file's bytes.
[[nodiscard]] std::expected<std::string, core::IoError> read_whole_file(const std::filesystem::path& path);

// Creates or replaces `path` with `bytes` (a plain write, mode 0666 before the
// umask, no sync).
[[nodiscard]] std::expected<void, core::IoError> write_whole_file(const std::filesystem::path& path,
                                                                  std::string_view bytes);

// Writes all of `bytes` to `fd`, repeating interrupted calls; a call that
// writes nothing fails with "failed to write whole buffer". `written` counts
// the bytes that reached the file, also on failure.
[[nodiscard]] std::expected<void, core::IoError> write_all(int fd, std::string_view bytes, std::size_t& written);

}  // namespace quarn::engine::internal
