// The default skill scan of a harness. Stands in for the skills discovery
// module until it exists: it answers that no skills are offered, unless a
// test installed a scan of its own.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/harness_error.h"
#include "harness/internal/skill.h"
#include "proto/harness_id.h"

namespace quarn::harness::internal {

boost::asio::awaitable<std::expected<std::optional<std::vector<Skill>>, HarnessError>> discover_skills(
    proto::HarnessId id, std::filesystem::path project_dir);

// Replaces the stand-in's answer (an empty function restores it). For tests;
// set it before any scan runs.
using SkillScan = std::function<std::optional<std::vector<Skill>>(proto::HarnessId, const std::filesystem::path&)>;
void set_skill_scan(SkillScan scan);

}  // namespace quarn::harness::internal
