// The default skill scan of a harness. Stands in for the skills discovery
// module until it exists: it answers that no skills are offered.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/harness_error.h"
#include "harness/internal/skill.h"
#include "proto/harness_id.h"

namespace quarn::harness::internal {

boost::asio::awaitable<std::expected<std::optional<std::vector<Skill>>, HarnessError>> discover_skills(
    proto::HarnessId id, std::filesystem::path project_dir);

}  // namespace quarn::harness::internal
