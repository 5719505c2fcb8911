// Small text rules shared across the system: dotted version numbers and
// labels quoted inside square brackets. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::proto {

// Reads "major.minor.patch" (patch may carry "-pre" or "+build"); absent for
// anything else ("1.2", "v1.2.3", "1.2.3.4").
[[nodiscard]] std::optional<std::array<uint64_t, 3>> version_triple(std::string_view text);

// Replaces "[", "]" and control characters by spaces so a label can stand
// inside square brackets on one line.
[[nodiscard]] std::string clean_bracket_label(std::string_view text);

}  // namespace quarn::proto
