#include "proto/mention_file.h"

#include <optional>

#include "base/unicode.h"
#include "base/utf8.h"
#include "proto/mention_find.h"

namespace quarn::proto {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool keeps_file_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view payload) {
  std::string out;
  out.reserve(payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] != '%') {
      out.push_back(payload[i]);
      continue;
    }
    if (i + 2 >= payload.size()) return std::nullopt;
    int hi = hex_value(payload[i + 1]);
    int lo = hex_value(payload[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string_view last_component(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The link of a site when it is a recognised file mention.
std::optional<FileMentionLink> read_mention_file_site(const internal::LinkSite& site) {
  if (!site.destination.starts_with(kFileScheme)) return std::nullopt;
  auto decoded = percent_decode(site.destination.substr(kFileScheme.size()));
  if (!decoded || !base::is_valid_utf8(*decoded)) return std::nullopt;
  std::string path = std::move(*decoded);
  bool is_dir = false;
  if (path.ends_with('/')) {
    path.pop_back();
    is_dir = true;
  }
  if (!local_path_is_safe(path)) return std::nullopt;
  std::string rebuilt = local_file_link(path, is_dir);
  if (!internal::is_written_as(site, rebuilt)) return std::nullopt;
  FileMentionLink link;
  link.name = std::string(last_component(path));
  link.path = std::move(path);
  link.range = site.range;
  link.is_dir = is_dir;
  return link;
}

}  // namespace

std::string file_link_target(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (keeps_file_byte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string local_file_link(std::string_view path, bool is_dir) {
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string_view name = last_component(path);
  if (name.empty()) name = path;
  std::string target(path);
  if (is_dir) target.push_back('/');
  std::string out = "[";
  out.append(escape_link_label(name));
  out.append("](");
  out.append(kFileScheme);
  out.append(file_link_target(target));
  out.push_back(')');
  return out;
}

bool local_path_is_safe(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos) return false;
  for (std::size_t pos = 0; pos < path.size();) {
    if (base::is_control(base::decode_utf8(path, pos))) return false;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::vector<FileMentionLink> file_mention_links(std::string_view text) {
  if (text.find(kFileScheme) == std::string_view::npos) return {};
  static constexpr std::string_view kSchemes[] = {kFileScheme};
  std::vector<FileMentionLink> out;
  for (const auto& site : internal::find_link_sites(
           text, kSchemes, [](const internal::LinkSite& s) { return read_mention_file_site(s).has_value(); })) {
    if (auto link = read_mention_file_site(site)) out.push_back(std::move(*link));
  }
  return out;
}

std::string file_mention_prompt(std::string_view text) {
  std::vector<FileMentionLink> links = file_mention_links(text);
  if (links.empty()) return std::string(text);
  std::vector<internal::RangeReplacement> replacements;
  replacements.reserve(links.size());
  for (const FileMentionLink& link : links) {
    std::string target = link.path;
    if (link.is_dir) target.push_back('/');
    replacements.push_back({link.range, "[" + escape_link_label(link.name) + "](" + file_link_target(target) + ")"});
  }
  return internal::replace_ranges(text, replacements);
}

}  // namespace quarn::proto
