// Paths that belong to another device, whose operating system may differ
// from this one's: a Windows device keeps Windows paths. Pure text
// operations, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::proto::device_paths {

// True when the path (with "/" read as "\") starts with a drive root
// ("C:\"), a UNC share ("\\server\share") or their "\\?\" forms.
[[nodiscard]] bool is_windows_path(std::string_view path);

// `child` inside `parent`, with the parent's own separator.
[[nodiscard]] std::string child_folder(std::string_view parent, std::string_view child);

// Expands a leading "~" against the device's home folder; absent when the
// path does not start with the home folder.
[[nodiscard]] std::optional<std::string> expand_home(std::string_view path, std::string_view home);

}  // namespace quarn::proto::device_paths
