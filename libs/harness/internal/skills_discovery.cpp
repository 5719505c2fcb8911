#include "harness/internal/skills_discovery.h"

namespace quarn::harness::internal {

boost::asio::awaitable<std::expected<std::optional<std::vector<Skill>>, HarnessError>> discover_skills(
    proto::HarnessId, std::filesystem::path) {
  co_return std::optional<std::vector<Skill>>();
}

}  // namespace quarn::harness::internal
