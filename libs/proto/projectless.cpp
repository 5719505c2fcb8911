#include "proto/projectless.h"

#include "proto/internal/text.h"

namespace quarn::proto::projectless {

bool is_home_cwd(std::string_view cwd) {
  std::string_view t = internal::trim_space(cwd);
  return t.empty() || t == "~" || t == "~/";
}

std::string scratch_cwd(std::string_view chat_id, base::UtcTime now) {
  std::string tag;
  for (char c : chat_id) {
    if (internal::is_ascii_alnum(static_cast<unsigned char>(c))) tag.push_back(internal::ascii_lower(c));
  }
  if (tag.size() > 8) tag.erase(0, tag.size() - 8);
  std::string out(kScratchRoot);
  out.push_back('/');
  out.append(base::format_date(now));
  if (!tag.empty()) out.append("-").append(tag);
  return out;
}

bool is_scratch_cwd(std::string_view cwd) {
  std::string_view t = internal::trim_space(cwd);
  if (t.size() <= kScratchRoot.size() + 1 || !t.starts_with(kScratchRoot) || t[kScratchRoot.size()] != '/') {
    return false;
  }
  return t.substr(kScratchRoot.size() + 1).find_first_of("/\\") == std::string_view::npos;
}

}  // namespace quarn::proto::projectless
