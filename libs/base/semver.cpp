#include "base/semver.h"

#include <fmt/format.h>

namespace quarn::base {
namespace {

enum class Pos { kMajor, kMinor, kPatch, kPre, kBuild };

std::string_view pos_name(Pos p) {
  switch (p) {
    case Pos::kMajor:
      return "major version number";
    case Pos::kMinor:
      return "minor version number";
    case Pos::kPatch:
      return "patch version number";
    case Pos::kPre:
      return "pre-release identifier";
    case Pos::kBuild:
      return "build metadata";
  }
  return "version";
}

// A character as written in messages: 'x', with escapes for the unprintable.
std::string quoted_char(std::string_view rest) {
  const auto c = static_cast<unsigned char>(rest[0]);
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  if (c < 0x80) return fmt::format("'\\u{{{:x}}}'", c);
  // Non-ASCII: show the whole UTF-8 character.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  return fmt::format("'{}'", rest.substr(0, std::min(n, rest.size())));
}

std::unexpected<SemverError> fail(std::string text) { return std::unexpected(SemverError{std::move(text)}); }

std::unexpected<SemverError> unexpected_end(Pos p) {
  return fail(fmt::format("unexpected end of input while parsing {}", pos_name(p)));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads a number without leading zeros; moves `s` past it.
std::expected<std::uint64_t, SemverError> numeric(std::string_view& s, Pos p) {
  if (s.empty()) return unexpected_end(p);
  if (!is_digit(s[0])) return fail(fmt::format("unexpected character {} while parsing {}", quoted_char(s), pos_name(p)));
  if (s[0] == '0' && s.size() > 1 && is_digit(s[1])) return fail(fmt::format("invalid leading zero in {}", pos_name(p)));
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return fail(fmt::format("value of {} exceeds u64::MAX", pos_name(p)));
    v = v * 10 + d;
  }
  s.remove_prefix(i);
  return v;
}

// Reads dot-separated identifiers; moves `s` past them.
std::expected<std::string, SemverError> identifiers(std::string_view& s, Pos p) {
  std::size_t i = 0;
  while (i < s.size() && (is_ident_char(s[i]) || s[i] == '.')) ++i;
  const std::string_view text = s.substr(0, i);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view seg = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (seg.empty()) return fail(fmt::format("empty identifier segment in {}", pos_name(p)));
    if (p == Pos::kPre && seg.size() > 1 && seg[0] == '0' && seg.find_first_not_of("0123456789") == std::string_view::npos) {
      return fail(fmt::format("invalid leading zero in {}", pos_name(p)));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  s.remove_prefix(i);
  return std::string(text);
}

bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Compares two all-digit texts by value.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::string_view next_segment(std::string_view& s) {
  const std::size_t dot = s.find('.');
  std::string_view seg = s.substr(0, dot);
  s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  return seg;
}

std::string_view strip_leading_zeros(std::string_view s) {
  const std::size_t nz = s.find_first_not_of('0');
  return nz == std::string_view::npos ? std::string_view() : s.substr(nz);
}

// Reads "*", "x" or "X"; moves `s` past it.
std::optional<char> wildcard(std::string_view& s) {
  if (!s.empty() && (s[0] == '*' || s[0] == 'x' || s[0] == 'X')) {
    const char c = s[0];
    s.remove_prefix(1);
    return c;
  }
  return std::nullopt;
}

void skip_spaces(std::string_view& s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
}

using Comparator = VersionReq::Comparator;
using Op = VersionReq::Op;

std::expected<std::pair<Comparator, Pos>, SemverError> parse_comparator(std::string_view& s) {
  Comparator c;
  const std::size_t before = s.size();
  if (s.starts_with(">=")) {
    c.op = Op::kGreaterEq, s.remove_prefix(2);
  } else if (s.starts_with("<=")) {
    c.op = Op::kLessEq, s.remove_prefix(2);
  } else if (s.starts_with('=')) {
    c.op = Op::kExact, s.remove_prefix(1);
  } else if (s.starts_with('>')) {
    c.op = Op::kGreater, s.remove_prefix(1);
  } else if (s.starts_with('<')) {
    c.op = Op::kLess, s.remove_prefix(1);
  } else if (s.starts_with('~')) {
    c.op = Op::kTilde, s.remove_prefix(1);
  } else if (s.starts_with('^')) {
    c.op = Op::kCaret, s.remove_prefix(1);
  }
  const bool default_op = s.size() == before;
  skip_spaces(s);
  Pos pos = Pos::kMajor;
  auto major = numeric(s, pos);
  if (!major) return std::unexpected(major.error());
  c.major = *major;
  bool has_wildcard = false;
  if (s.starts_with('.')) {
    s.remove_prefix(1);
    pos = Pos::kMinor;
    if (wildcard(s)) {
      has_wildcard = true;
      if (default_op) c.op = Op::kWildcard;
    } else {
      auto minor = numeric(s, pos);
      if (!minor) return std::unexpected(minor.error());
      c.minor = *minor;
    }
  }
  if (s.starts_with('.')) {
    s.remove_prefix(1);
    pos = Pos::kPatch;
    if (wildcard(s)) {
      has_wildcard = true;
      if (default_op) c.op = Op::kWildcard;
    } else if (has_wildcard) {
      return fail("unexpected character after wildcard in version req");
    } else {
      auto patch = numeric(s, pos);
      if (!patch) return std::unexpected(patch.error());
      c.patch = *patch;
    }
  }
  if (c.patch && s.starts_with('-')) {
    s.remove_prefix(1);
    pos = Pos::kPre;
    auto pre = identifiers(s, pos);
    if (!pre) return std::unexpected(pre.error());
    c.pre = std::move(*pre);
  }
  if (c.patch && s.starts_with('+')) {
    s.remove_prefix(1);
    pos = Pos::kBuild;
    auto build = identifiers(s, pos);  // accepted and not used in matching
    if (!build) return std::unexpected(build.error());
  }
  skip_spaces(s);
  return std::pair{std::move(c), pos};
}

bool matches_exact(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return false;
  return v.pre == c.pre;
}

bool matches_greater(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major > c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor > *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch > *c.patch;
  return compare_prerelease(v.pre, c.pre) > 0;
}

bool matches_less(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major < c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor < *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch < *c.patch;
  return compare_prerelease(v.pre, c.pre) < 0;
}

bool matches_tilde(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
  return compare_prerelease(v.pre, c.pre) >= 0;
}

bool matches_caret(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  const std::uint64_t minor = *c.minor;
  if (!c.patch) return c.major > 0 ? v.minor >= minor : v.minor == minor;
  const std::uint64_t patch = *c.patch;
  if (c.major > 0) {
    if (v.minor != minor) return v.minor > minor;
    if (v.patch != patch) return v.patch > patch;
  } else if (minor > 0) {
    if (v.minor != minor) return false;
    if (v.patch != patch) return v.patch > patch;
  } else if (v.minor != minor || v.patch != patch) {
    return false;
  }
  return compare_prerelease(v.pre, c.pre) >= 0;
}

bool matches_one(const Comparator& c, const Version& v) {
  switch (c.op) {
    case Op::kExact:
    case Op::kWildcard:
      return matches_exact(c, v);
    case Op::kGreater:
      return matches_greater(c, v);
    case Op::kGreaterEq:
      return matches_exact(c, v) || matches_greater(c, v);
    case Op::kLess:
      return matches_less(c, v);
    case Op::kLessEq:
      return matches_exact(c, v) || matches_less(c, v);
    case Op::kTilde:
      return matches_tilde(c, v);
    case Op::kCaret:
      return matches_caret(c, v);
  }
  return false;
}

}  // namespace

std::expected<Version, SemverError> Version::parse(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  std::string_view s = text;
  Version v;
  const Pos order[] = {Pos::kMajor, Pos::kMinor, Pos::kPatch};
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = numeric(s, order[i]);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
    if (i < 2) {
      if (s.empty()) return unexpected_end(order[i]);
      if (s[0] != '.') return fail(fmt::format("unexpected character {} after {}", quoted_char(s), pos_name(order[i])));
      s.remove_prefix(1);
    }
  }
  Pos last = Pos::kPatch;
  if (s.starts_with('-')) {
    s.remove_prefix(1);
    last = Pos::kPre;
    auto pre = identifiers(s, last);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    last = Pos::kBuild;
    auto build = identifiers(s, last);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
  }
  if (!s.empty()) return fail(fmt::format("unexpected character {} after {}", quoted_char(s), pos_name(last)));
  return v;
}

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering compare_prerelease(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return std::strong_ordering::equal;
    return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  while (!a.empty() && !b.empty()) {
    const std::string_view x = next_segment(a);
    const std::string_view y = next_segment(b);
    const bool xn = all_digits(x), yn = all_digits(y);
    std::strong_ordering o = std::strong_ordering::equal;
    if (xn && yn) {
      o = compare_numeric(x, y);
    } else if (xn != yn) {
      o = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      o = x.compare(y) <=> 0;
    }
    if (o != 0) return o;
  }
  return !a.empty() <=> !b.empty();
}

std::strong_ordering compare_build(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
  while (!a.empty() && !b.empty()) {
    const std::string_view x = next_segment(a);
    const std::string_view y = next_segment(b);
    const bool xn = all_digits(x), yn = all_digits(y);
    std::strong_ordering o = std::strong_ordering::equal;
    if (xn && yn) {
      o = compare_numeric(strip_leading_zeros(x), strip_leading_zeros(y));
      if (o == 0) o = x.size() <=> y.size();
    } else if (xn != yn) {
      o = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      o = x.compare(y) <=> 0;
    }
    if (o != 0) return o;
  }
  return !a.empty() <=> !b.empty();
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto o = a.major <=> b.major; o != 0) return o;
  if (auto o = a.minor <=> b.minor; o != 0) return o;
  if (auto o = a.patch <=> b.patch; o != 0) return o;
  return compare_prerelease(a.pre, b.pre);
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto o = compare_precedence(a, b); o != 0) return o;
  return compare_build(a.build, b.build);
}

std::expected<VersionReq, SemverError> VersionReq::parse(std::string_view text) {
  std::string_view s = text;
  skip_spaces(s);
  if (s.empty()) return fail("empty string, expected a semver version");
  {
    std::string_view rest = s;
    if (const auto w = wildcard(rest)) {
      skip_spaces(rest);
      if (rest.empty()) return VersionReq{};
      if (rest.starts_with(',')) {
        return fail(fmt::format("wildcard req ({}) must be the only comparator in the version req", *w));
      }
      return fail("unexpected character after wildcard in version req");
    }
  }
  constexpr std::size_t kMaxComparators = 32;
  VersionReq req;
  while (true) {
    const std::string_view at = s;
    auto parsed = parse_comparator(s);
    if (!parsed) {
      std::string_view rest = at;
      if (const auto w = wildcard(rest)) {
        skip_spaces(rest);
        if (rest.empty() || rest.starts_with(',')) {
          return fail(fmt::format("wildcard req ({}) must be the only comparator in the version req", *w));
        }
      }
      return std::unexpected(parsed.error());
    }
    req.comparators_.push_back(std::move(parsed->first));
    if (s.empty()) break;
    if (!s.starts_with(',')) {
      return fail(fmt::format("expected comma after {}, found {}", pos_name(parsed->second), quoted_char(s)));
    }
    s.remove_prefix(1);
    skip_spaces(s);
    if (req.comparators_.size() == kMaxComparators) return fail("excessive number of version comparators");
  }
  return req;
}

bool VersionReq::matches(const Version& v) const {
  for (const Comparator& c : comparators_) {
    if (!matches_one(c, v)) return false;
  }
  if (v.pre.empty()) return true;
  // A pre-release is only wanted where a comparator names its exact numbers.
  for (const Comparator& c : comparators_) {
    if (c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty()) return true;
  }
  return comparators_.empty();
}

}  // namespace quarn::base
