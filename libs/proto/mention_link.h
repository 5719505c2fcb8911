// Rules shared by every mention link in message text.
//
// A mention link is an inline Markdown link with no title, written exactly as
// "[{label}]({scheme}{payload})", whose scheme is one of the system's own.
// Labels made from free text are escaped with `escape_link_label`; the link
// builders of each kind (mention_file.h, mention_attachment.h,
// chat_mention.h, invocation.h, annotation.h) define the one canonical text of
// a link, and only text written exactly that way is recognised.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::proto {

inline constexpr std::string_view kFileScheme = "mirravel-light-file:";
inline constexpr std::string_view kAttachmentScheme = "mirravel-light-attachment:";
inline constexpr std::string_view kImageScheme = "mirravel-light-image:";
inline constexpr std::string_view kChatScheme = "mirravel-light-chat:";
inline constexpr std::string_view kInvokeScheme = "mirravel-light-invoke:";
inline constexpr std::string_view kAnnotationScheme = "mirravel-light-annotation:";

// A half-open range of byte offsets into UTF-8 message text.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;

  [[nodiscard]] std::size_t size() const { return end - start; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The label for free text: backslash, "[", "]" and backtick each get a
// backslash in front (backslashes first); nothing else is escaped.
[[nodiscard]] std::string escape_link_label(std::string_view text);

// Reads an escaped label back. Absent for an empty label, a backslash before
// anything but backslash, "[", "]" or backtick (or at the end), a bare "[",
// "]" or backtick, and any control character (U+0000-U+001F, U+007F-U+009F).
[[nodiscard]] std::optional<std::string> unescape_link_label(std::string_view label);

}  // namespace quarn::proto
