#include "engine/harnesses/prefs_file.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/json/writer.h"
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/internal/file_io.h"

QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::harnesses::HarnessPrefsFile)

namespace quarn::engine::harnesses {

namespace {

const auto& prefs_file_log() {
  static const auto logger = log::logger("quarn::engine::harnesses");
  return logger;
}

// Held around the temporary file's write and the rename, so the file always
// holds one whole encoding however many saves overlap.
std::mutex& write_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

HarnessPrefsFile decode_prefs(std::string_view text) {
  auto read = json::from_str<HarnessPrefsFile>(text);
  if (!read) return {};
  return std::move(*read);
}

HarnessPrefsFile read_prefs(const std::filesystem::path& path) {
  auto text = internal::read_whole_file(path);
  if (!text) return {};
  return decode_prefs(*text);
}

std::optional<std::string> encode_prefs(const std::vector<proto::HarnessId>& disabled, const TitleSettings& titles,
                                        const std::vector<proto::HarnessId>& native_subagents_off) {
  const HarnessPrefsFile file{disabled, titles, native_subagents_off, std::nullopt};
  auto text = json::try_write_pretty(json::to_value(file));
  if (!text) {
    prefs_file_log()->warn(log::event("harness-prefs serialize failed", {{"error", text.error().what()}}));
    return std::nullopt;
  }
  return std::move(*text);
}

void write_prefs(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");
  std::lock_guard lock(write_mutex());
  if (auto written = internal::write_whole_file(tmp, text); !written) {
    prefs_file_log()->warn(log::event("harness-prefs save failed", {{"error", written.error().message()}}));
    return;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto error = core::IoError::from_errno(errno);
    prefs_file_log()->warn(log::event("harness-prefs save failed", {{"error", error.message()}}));
  }
}

}  // namespace quarn::engine::harnesses
