// The turn driver's follow-ups (retries, orphaned steers) carried out by
// dispatch. Internal to the run driver.
#pragma once

#include <memory>

#include "engine/run/dispatch.h"
#include "engine/run/turn_driver.h"

namespace quarn::engine::run {

// The driver's warm table as the turn driver takes from it.
[[nodiscard]] std::shared_ptr<WarmStarts> warm_starts_of(RunDriver driver);

[[nodiscard]] std::shared_ptr<RunFollowUps> dispatch_follow_ups(RunDriver driver,
                                                                std::shared_ptr<RunDriver::State> state);

}  // namespace quarn::engine::run
