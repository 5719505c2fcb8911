// Attachment and image mention links ("mirravel-light-attachment:",
// "mirravel-light-image:").
//
// An attachment link carries the attachment's number within its message and
// its name as the label; an image link carries only the number:
//
//   attachment_mention_link(1, "Q3 report.pdf")
//       -> "[Q3 report.pdf](mirravel-light-attachment:1)"
//   attachment_mention_link(2, std::nullopt) -> "[Image 2](mirravel-light-image:2)"
//
// In prompt text each recognised link becomes its bare name ("Q3 report.pdf",
// "Image 2").
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/mention_link.h"

namespace quarn::proto {

// One recognised attachment or image link.
struct AttachmentMentionLink {
  std::string replacement;  // the name, or "Image {index}"
  ByteRange range;
  std::uint32_t index = 0;  // 1 or more
  bool is_image = false;

  friend bool operator==(const AttachmentMentionLink&, const AttachmentMentionLink&) = default;
};

// The attachment link when a name is given (the name escaped as label), else
// the image link.
[[nodiscard]] std::string attachment_mention_link(std::uint32_t index,
                                                  const std::optional<std::string_view>& name);

// The recognised attachment and image links of a message, in text order.
[[nodiscard]] std::vector<AttachmentMentionLink> attachment_mention_links(std::string_view text);

// The message with each recognised link replaced by its `replacement`.
[[nodiscard]] std::string attachment_mention_prompt(std::string_view text);

}  // namespace quarn::proto
