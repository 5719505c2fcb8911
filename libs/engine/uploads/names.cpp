#include "engine/uploads/names.h"

#include "base/text.h"
#include "base/utf8.h"
#include "engine/uploads/internal/fs_util.h"

namespace quarn::engine::uploads {

namespace {

constexpr std::size_t kMaxUploadIdLength = 64;
constexpr std::size_t kMaxSafeNameLength = 80;
constexpr std::size_t kStoredIdChars = 8;

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

bool is_valid_upload_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxUploadIdLength) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

std::string safe_file_name(std::string_view name) {
  const std::optional<std::string_view> component = internal::final_component(name);
  std::string out;
  if (component) {
    std::size_t pos = 0;
    while (pos < component->size()) {
      const std::size_t start = pos;
      const char32_t c = base::decode_utf8(*component, pos);
      const bool keep = pos - start == 1 && (is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_');
      out.push_back(keep ? static_cast<char>(c) : '_');
    }
  }
  if (out.size() > kMaxSafeNameLength) out.erase(0, out.size() - kMaxSafeNameLength);
  if (out.empty()) out = "upload";
  return out;
}

std::string stored_name(std::string_view upload_id, std::string_view file_name) {
  return safe_file_name(base::first_chars(upload_id, kStoredIdChars)) + "-" + safe_file_name(file_name);
}

std::optional<PendingRef> parse_pending_ref(std::string_view text) {
  if (!text.starts_with(kPendingPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kPendingPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
  return PendingRef{rest.substr(0, slash), rest.substr(slash + 1)};
}

std::vector<std::string> attachment_lines_in(std::string_view text) {
  std::vector<std::string> out;
  const std::size_t marker = text.find(kAttachedImagesMarker);
  if (marker == std::string_view::npos) return out;
  std::string_view rest = text.substr(marker);
  bool heading = true;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (std::exchange(heading, false)) continue;
    line = base::trim_start(line);
    if (!line.starts_with("- ")) continue;
    const std::string_view item = base::trim(line.substr(2));
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

std::string xml_attr_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&apos;"); break;
      case '\n': out.append("&#10;"); break;
      case '\r': out.append("&#13;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string rewrite_pending_ref(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  replace_all(out, xml_attr_escape(from), xml_attr_escape(to));
  replace_all(out, from, to);
  return out;
}

}  // namespace quarn::engine::uploads
