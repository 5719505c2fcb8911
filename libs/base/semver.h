// Semantic Versioning 2.0.0: versions, their ordering, and version
// requirements ("^1.2", ">=1.0.0, <2.0.0", "~0.4", "1.*").
//
// Parsing is strict: three numbers without leading zeros, each within 64
// bits, optional "-" pre-release and "+" build metadata, nothing else (no
// leading "v", no white space). Callers that accept looser texts trim or
// strip before parsing.
//
// Two orders exist:
//   - precedence (`compare_precedence`): major, minor, patch, then the
//     pre-release (a release is greater than any of its pre-releases); build
//     metadata is ignored;
//   - the total order (`operator<=>`): precedence, then build metadata
//     (no metadata first; identifiers compared one by one, all-digit ones by
//     value and before any others, others by bytes; fewer identifiers first).
//
//   auto v = Version::parse("1.3.0-rc.1");
//   bool newer = compare_precedence(*v, *Version::parse("1.2.9")) > 0;
//   bool ok = VersionReq::parse("^1.2")->matches(*v);   // false: pre-release
//
// Values are immutable once built and safe to share between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::base {

// A refused version or requirement text; `message()` is the sentence to show,
// e.g. "unexpected end of input while parsing minor version number".
struct SemverError {
  std::string text;
  [[nodiscard]] std::string message() const { return text; }
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated pre-release identifiers; empty when none
  std::string build;  // dot-separated build metadata; empty when none

  [[nodiscard]] static std::expected<Version, SemverError> parse(std::string_view text);

  // "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build.5".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Version&, const Version&) = default;
  // The total order: precedence, then build metadata.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// Precedence order: build metadata does not count.
[[nodiscard]] std::strong_ordering compare_precedence(const Version& a, const Version& b);

// Order of two pre-release texts ("" is greater than any other).
[[nodiscard]] std::strong_ordering compare_prerelease(std::string_view a, std::string_view b);

// Order of two build metadata texts ("" is smallest).
[[nodiscard]] std::strong_ordering compare_build(std::string_view a, std::string_view b);

// A version requirement: comma-separated comparators, all of which must match.
// Operators =, >, >=, <, <=, ~ (same minor), ^ (compatible; the default when
// none is written). Minor and patch may be left out or written *, x or X; a
// wildcard without an operator matches exactly the parts given. A lone "*"
// matches every version. A version with a pre-release matches only when some
// comparator names the same major.minor.patch with a pre-release.
class VersionReq {
 public:
  enum class Op { kExact, kGreater, kGreaterEq, kLess, kLessEq, kTilde, kCaret, kWildcard };
  struct Comparator {
    Op op = Op::kCaret;
    std::uint64_t major = 0;
    std::optional<std::uint64_t> minor;
    std::optional<std::uint64_t> patch;
    std::string pre;
  };

  [[nodiscard]] static std::expected<VersionReq, SemverError> parse(std::string_view text);

  [[nodiscard]] bool matches(const Version& v) const;
  [[nodiscard]] const std::vector<Comparator>& comparators() const { return comparators_; }

 private:
  std::vector<Comparator> comparators_;  // empty: matches everything ("*")
};

}  // namespace quarn::base
