// harness-prefs.json: the person's harness choices kept across restarts
// (harnesses switched off, the harness and model of automatic chat titles,
// harnesses run without their native subagents).
//
//   HarnessPrefsFile prefs = read_prefs(dir / kPrefsFileName);   // never fails
//   if (auto text = encode_prefs(disabled, titles, off)) write_prefs(path, *text);
//
// Reading gives the defaults for a missing, unreadable or invalid file, with
// nothing logged. Writing goes through "<name>.json.tmp" and a rename, and is
// serialised process-wide so two overlapping writes never mix their bytes;
// failures are logged ("harness-prefs save failed"), not returned.
//
// Blocking file work; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/harness_id.h"
#include "rpc/records/account_params.h"

namespace quarn::engine::harnesses {

using TitleSettings = ::quarn::rpc::records::TitleSettings;

inline constexpr std::string_view kPrefsFileName = "harness-prefs.json";

// The file's record. `enabled` is the allow-list of older files: read, never
// written.
struct HarnessPrefsFile {
  std::vector<proto::HarnessId> disabled;
  TitleSettings titles;
  std::vector<proto::HarnessId> native_subagents_off;
  std::optional<std::vector<proto::HarnessId>> enabled;
  friend bool operator==(const HarnessPrefsFile&, const HarnessPrefsFile&) = default;
};

// The record read from `path`, or the defaults when the file is missing,
// unreadable or not a valid encoding.
[[nodiscard]] HarnessPrefsFile read_prefs(const std::filesystem::path& path);

// Decodes the file's text; the defaults for anything invalid.
[[nodiscard]] HarnessPrefsFile decode_prefs(std::string_view text);

// The file's text: "disabled", "titles" and "nativeSubagentsOff", pretty
// printed with two-space indents and no final line feed. None (after logging
// "harness-prefs serialize failed") when it cannot be encoded.
[[nodiscard]] std::optional<std::string> encode_prefs(const std::vector<proto::HarnessId>& disabled,
                                                      const TitleSettings& titles,
                                                      const std::vector<proto::HarnessId>& native_subagents_off);

// Replaces `path` with `text` through a temporary file beside it and a rename.
// A failure is logged as "harness-prefs save failed" with the error; a stale
// temporary file may stay behind and is overwritten by the next write.
void write_prefs(const std::filesystem::path& path, std::string_view text);

}  // namespace quarn::engine::harnesses

namespace quarn::json {

QUARN_PROTO_RECORD(engine::harnesses::HarnessPrefsFile, "HarnessPrefsFile",
                   field("disabled", &T::disabled).or_default(), field("titles", &T::titles).or_default(),
                   field("nativeSubagentsOff", &T::native_subagents_off).or_default(),
                   field("enabled", &T::enabled).or_default().skip_if_none());

}  // namespace quarn::json
