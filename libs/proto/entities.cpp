#include "proto/entities.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "proto/internal/text.h"

namespace quarn::proto {
namespace {

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = base::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t c = internal::decode_utf8(s, i, len);
    if (internal::is_control(c)) return true;
    i += len;
  }
  return false;
}

bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t c = internal::decode_utf8(s, i, len);
    if (internal::is_unicode_space(c)) return true;
    i += len;
  }
  return false;
}

}  // namespace

std::expected<std::optional<SpaceIcon>, std::string> SpaceIcon::normalized() const {
  SpaceIcon out{trimmed(emoji), trimmed(image), trimmed(hue)};
  if (out.emoji && (out.emoji->size() > 64 || has_control(*out.emoji))) return std::unexpected("emoji");
  if (out.image && (out.image->size() < 8 || out.image->size() > 1024 || !out.image->starts_with("https://") ||
                    has_space(*out.image) || has_control(*out.image))) {
    return std::unexpected("image");
  }
  if (out.hue) {
    bool letters = std::all_of(out.hue->begin(), out.hue->end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (out.hue->size() > 24 || !letters) return std::unexpected("hue");
  }
  if (out.emoji && out.image) return std::unexpected("both");
  if (!out.emoji && !out.image && !out.hue) return std::optional<SpaceIcon>();
  return std::optional<SpaceIcon>(std::move(out));
}

std::string Space::display_name() const {
  if (name && !base::is_blank(*name)) return *name;
  std::string_view p = path;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  std::size_t sep = p.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? p : p.substr(sep + 1);
  return last.empty() ? path : std::string(last);
}

namespace workspace {

bool keeps_chats_local(std::string_view folder) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(std::filesystem::path(folder) / "keep-chats-local", ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace workspace

}  // namespace quarn::proto

QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ChatConfig)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ConversationSourceContext)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ChatSleep)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::Chat)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::SpaceIcon)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::Space)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::Device)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::EngineInfo)
