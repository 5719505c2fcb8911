// File and folder mention links ("mirravel-light-file:").
//
// A file link names a path relative to the chat's checkout:
//
//   local_file_link("docs/My File.md", false)
//       -> "[My File.md](mirravel-light-file:docs/My%20File.md)"
//   local_file_link("src", true)   -> "[src](mirravel-light-file:src/)"
//
// Before text goes to an agent, `file_mention_prompt` rewrites each
// recognised link into an ordinary Markdown link to the relative path
// ("[main.rs](src/main.rs)"). Only links written exactly as
// `local_file_link` writes them (or with bare backticks in the label) whose
// path is safe are recognised; all else stays as written.
//
// All functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proto/mention_link.h"

namespace quarn::proto {

// One recognised file or folder link.
struct FileMentionLink {
  std::string name;   // last component of `path`
  std::string path;   // decoded relative path, no trailing "/"
  ByteRange range;    // where the link stands in the message
  bool is_dir = false;

  friend bool operator==(const FileMentionLink&, const FileMentionLink&) = default;
};

// The path percent-encoded for a file link: ASCII letters, digits and
// "-./_~" kept, every other byte as "%XX" (upper-case hex).
[[nodiscard]] std::string file_link_target(std::string_view path);

// The canonical file link of a path; trailing "/" are dropped and a folder
// gets one "/" after its target. Any input is accepted (safety is not checked).
[[nodiscard]] std::string local_file_link(std::string_view path, bool is_dir);

// Whether a file link may name the path: non-empty, relative, no backslash or
// control character, no empty, "." or ".." component.
[[nodiscard]] bool local_path_is_safe(std::string_view path);

// The recognised file links of a message, in text order.
[[nodiscard]] std::vector<FileMentionLink> file_mention_links(std::string_view text);

// The message with each recognised file link replaced by
// "[{escaped name}]({target})" (folders keep their trailing "/").
[[nodiscard]] std::string file_mention_prompt(std::string_view text);

}  // namespace quarn::proto
