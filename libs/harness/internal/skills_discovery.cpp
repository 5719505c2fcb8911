#include "harness/internal/skills_discovery.h"

namespace quarn::harness::internal {

namespace {

SkillScan& installed_scan() {
  static SkillScan scan;
  return scan;
}

}  // namespace

void set_skill_scan(SkillScan scan) { installed_scan() = std::move(scan); }

boost::asio::awaitable<std::expected<std::optional<std::vector<Skill>>, HarnessError>> discover_skills(
    proto::HarnessId id, std::filesystem::path project_dir) {
  if (const SkillScan& scan = installed_scan()) co_return scan(id, project_dir);
  co_return std::optional<std::vector<Skill>>();
}

}  // namespace quarn::harness::internal
