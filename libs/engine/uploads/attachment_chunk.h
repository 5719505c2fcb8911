// Windowed reads of attachments and chat images: the answer record and the
// chat-image read. The attachment read itself is Uploads::read_chunk.
//
// A client reads a file by asking for windows of at most 45,000 bytes from
// offset 0, then from each answer's `next_offset`, until `done`:
//
//   auto c = read_chat_image_chunk("/work/shop/logo.png", 0, "/work/shop");
//   // c->name "logo.png", c->mime_type "image/png", c->data base64 text
//
// Blocking file work: call from the blocking pool. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/engine_error.h"

namespace quarn::engine::uploads {

// The largest window one read answers.
inline constexpr std::uint64_t kReadWindow = 45'000;
// A chat image is at most 10 MiB.
inline constexpr std::uint64_t kMaxChatImageBytes = 10'485'760;

// One window of a file; its wire record {"name", "mimeType", "data",
// "nextOffset", "done"} is in chunk_record.h.
struct AttachmentChunk {
  std::string name;       // final component of the resolved path
  std::string mime_type;  // media type
  std::string data;       // the window's bytes, standard base64 with padding
  std::uint64_t next_offset = 0;
  bool done = false;
  friend bool operator==(const AttachmentChunk&, const AttachmentChunk&) = default;
};

// The components of an absolute path given as text, normalised without
// consulting any file: "/" first, "." dropped, ".." removing the last
// component but never the root. None for a path not starting with "/".
[[nodiscard]] std::optional<std::vector<std::string_view>> normalized_components(std::string_view path);

// One window of an image inside a chat's folder, starting at `offset`.
// Refuses a path outside the folder or reached through a link anywhere below
// it ("Image is outside the chat's folder, or behind a link"), a file that is
// not a regular file, larger than 10 MiB, not PNG, JPEG, WebP or GIF by its
// name, or whose content does not match its name.
[[nodiscard]] std::expected<AttachmentChunk, core::EngineError> read_chat_image_chunk(std::string_view path,
                                                                                       std::uint64_t offset,
                                                                                       std::string_view folder);

}  // namespace quarn::engine::uploads
