// The engine tests' temporary folder: the shared test seam.
#pragma once

#include "base/testing/temp_dir.h"

namespace quarn::engine::testing {

using TempDir = ::quarn::testing::TempDir;

}  // namespace quarn::engine::testing
