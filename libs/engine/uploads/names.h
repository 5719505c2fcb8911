// Names in the uploads folder and pending references: the text rules the
// store, the queue and the attachment transfers share. Pure functions; safe
// from any thread.
//
//   safe_file_name("my photo (1).png")                  // "my_photo__1_.png"
//   stored_name("a1b2c3d4e5", "Screen Shot.png")        // "a1b2c3d4-Screen_Shot.png"
//   parse_pending_ref("pending://u1/dir/a.png")         // {"u1", "dir/a.png"}
//
// A pending reference is "pending://", an upload id, "/" and a file name; it
// names an attachment whose file may not have landed yet. Nothing in it is
// trimmed or percent-decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::engine::uploads {

inline constexpr std::string_view kPendingPrefix = "pending://";
// The heading under which a prompt lists its attached files.
inline constexpr std::string_view kAttachedImagesMarker = "Attached images (local files";

// Whether `id` is a valid upload id: 1 to 64 ASCII letters, digits, "-", "_".
[[nodiscard]] bool is_valid_upload_id(std::string_view id);

// The name the store writes for a name it is given: the final path component
// (none for "..", "/", "." or empty), every character but ASCII letters,
// digits, "-", "." and "_" replaced by one "_" (invalid UTF-8 counts as
// U+FFFD), its last 80 characters, and "upload" when nothing is left.
// Unlike core::safe_file_name it keeps dots, so extensions survive.
[[nodiscard]] std::string safe_file_name(std::string_view name);

// The stored name of an upload: the safe first 8 characters of its id and
// the safe file name, joined by "-". Depends on that pair alone, so any
// device computes it without asking the store.
[[nodiscard]] std::string stored_name(std::string_view upload_id, std::string_view file_name);

// The two parts of a pending reference, as views into the reference.
struct PendingRef {
  std::string_view upload_id;
  std::string_view file_name;  // may hold further "/"
  friend bool operator==(const PendingRef&, const PendingRef&) = default;
};

// The parts of "pending://{id}/{name}" (the first "/" after the prefix
// splits them; both non-empty); none for any other text.
[[nodiscard]] std::optional<PendingRef> parse_pending_ref(std::string_view text);

// The attachment paths a prompt lists under its attached-images heading:
// from the first marker on, every later line that starts (after white space)
// with "- ", its rest trimmed, when not empty.
[[nodiscard]] std::vector<std::string> attachment_lines_in(std::string_view text);

// The text as written inside a quoted markup attribute (& < > " ' LF CR).
[[nodiscard]] std::string xml_attr_escape(std::string_view text);

// `text` with every occurrence of `from` replaced by `to`: first in their
// escaped forms, then plainly. An empty `from` changes nothing.
[[nodiscard]] std::string rewrite_pending_ref(std::string_view text, std::string_view from, std::string_view to);

}  // namespace quarn::engine::uploads
