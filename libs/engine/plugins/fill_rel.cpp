#include "engine/plugins/fill_rel.h"

#include "base/text.h"

namespace quarn::engine::plugins::install {

std::string fill_rel(std::string_view message_template, std::string_view path) {
  const std::string quoted = base::debug_quote(path);
  std::string out;
  out.reserve(message_template.size() + quoted.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = message_template.find(kRelPlaceholder, pos);
    if (hit == std::string_view::npos) break;
    out.append(message_template.substr(pos, hit - pos));
    out.append(quoted);
    pos = hit + kRelPlaceholder.size();
  }
  out.append(message_template.substr(pos));
  return out;
}

}  // namespace quarn::engine::plugins::install
