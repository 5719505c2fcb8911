#include "cli/error.h"

#include <fmt/format.h>

namespace quarn::cli {

CommandError CommandError::not_built(std::string_view command) {
  return CommandError(fmt::format("`{}` is not built yet", command));
}

std::string report(const CommandError& error) {
  std::string out = error.message();
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    " + causes.front();
  } else {
    for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("\n    {}: {}", i, causes[i]);
  }
  return out;
}

}  // namespace quarn::cli
