#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/semver.h"

namespace quarn::base {
namespace {

Version v(std::string_view text) {
  auto r = Version::parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  return r.value_or(Version{});
}

TEST(Semver, ParseAccepts) {
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch;
    std::string pre, build;
  };
  const std::vector<Case> cases = {
      {"2.1.3", 2, 1, 3, "", ""},
      {"0.46.0-alpha.2", 0, 46, 0, "alpha.2", ""},
      {"1.0.0+build.5", 1, 0, 0, "", "build.5"},
      {"1.3.0-rc.1+exp.sha.5114f85", 1, 3, 0, "rc.1", "exp.sha.5114f85"},
      {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0+001", 1, 0, 0, "", "001"},  // leading zeros are fine in build metadata
      {"0.0.0", 0, 0, 0, "", ""},
      {"18446744073709551615.0.0", UINT64_MAX, 0, 0, "", ""},
  };
  for (const Case& t : cases) {
    const Version got = v(t.text);
    EXPECT_EQ(got.major, t.major) << t.text;
    EXPECT_EQ(got.minor, t.minor) << t.text;
    EXPECT_EQ(got.patch, t.patch) << t.text;
    EXPECT_EQ(got.pre, t.pre) << t.text;
    EXPECT_EQ(got.build, t.build) << t.text;
    EXPECT_EQ(got.to_string(), t.text);
  }
}

TEST(Semver, ParseRefuses) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "empty string, expected a semver version"},
      {"2.1", "unexpected end of input while parsing minor version number"},
      {"2", "unexpected end of input while parsing major version number"},
      {"2.1.", "unexpected end of input while parsing patch version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {"version=1.2.3", "unexpected character 'v' while parsing major version number"},
      {" 1.2.3", "unexpected character ' ' while parsing major version number"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3\n", "unexpected character '\\u{a}' after patch version number"},
      {"1x.2.3", "unexpected character 'x' after major version number"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3-a_b", "unexpected character '_' after pre-release identifier"},
      {"1.2.3+a+b", "unexpected character '+' after build metadata"},
      {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
  };
  for (const Case& t : cases) {
    auto r = Version::parse(t.text);
    ASSERT_FALSE(r.has_value()) << t.text;
    EXPECT_EQ(r.error().message(), t.message) << t.text;
  }
}

TEST(Semver, PrecedenceOrder) {
  // Strictly increasing by precedence (the chain of the standard, and more).
  const std::vector<std::string> chain = {
      "0.146.0-alpha",    "0.146.0",          "0.146.1",       "1.0.0-alpha",     "1.0.0-alpha.1",
      "1.0.0-alpha.beta", "1.0.0-beta",       "1.0.0-beta.2",  "1.0.0-beta.11",   "1.0.0-rc.1",
      "1.0.0",            "2.1.292",          "2.1.293",       "3.0.0",           "18446744073709551615.0.0",
  };
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    EXPECT_TRUE(compare_precedence(v(chain[i]), v(chain[i + 1])) < 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(compare_precedence(v(chain[i + 1]), v(chain[i])) > 0);
    EXPECT_LT(v(chain[i]), v(chain[i + 1]));
  }
  // Numeric identifiers compare by value even beyond 64 bits.
  EXPECT_TRUE(compare_prerelease("99999999999999999999", "100000000000000000000") < 0);
  // Build metadata does not count for precedence ...
  EXPECT_TRUE(compare_precedence(v("1.0.0+a"), v("1.0.0+b")) == 0);
  EXPECT_NE(v("1.0.0+a"), v("1.0.0+b"));
}

TEST(Semver, BuildMetadataOrder) {
  // ... but it orders otherwise equal versions in the total order.
  const std::vector<std::string> chain = {
      "1.0.0",     "1.0.0+1",   "1.0.0+01", "1.0.0+2",     "1.0.0+10",
      "1.0.0+a",   "1.0.0+a.1", "1.0.0+b",  "1.0.0+b.a",
  };
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    EXPECT_LT(v(chain[i]), v(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
  }
  EXPECT_TRUE((v("1.0.0+7") <=> v("1.0.0+7")) == 0);
  EXPECT_LT(v("1.0.0-rc.1+z"), v("1.0.0+a"));  // precedence first
}

TEST(Semver, RequirementsMatch) {
  struct Case {
    std::string req;
    std::vector<std::string> yes;
    std::vector<std::string> no;
  };
  const std::vector<Case> cases = {
      {"*", {"0.0.0", "99.1.2"}, {}},
      {"=1.2.3", {"1.2.3", "1.2.3+b"}, {"1.2.4", "1.2.3-rc.1"}},
      {"=1.2", {"1.2.0", "1.2.99"}, {"1.3.0", "1.1.9"}},
      {"=1", {"1.0.0", "1.9.9"}, {"2.0.0", "0.9.9"}},
      {">1.2.3", {"1.2.4", "2.0.0"}, {"1.2.3", "1.0.0"}},
      {">1.2", {"1.3.0"}, {"1.2.9"}},
      {">1", {"2.0.0"}, {"1.9.9"}},
      {">=1.2.3", {"1.2.3", "5.0.0"}, {"1.2.2"}},
      {">=1.2", {"1.2.0"}, {"1.1.9"}},
      {"<1.2.3", {"1.2.2", "0.1.0"}, {"1.2.3"}},
      {"<1.2", {"1.1.9"}, {"1.2.0"}},
      {"<1", {"0.9.9"}, {"1.0.0"}},
      {"<=1.2.3", {"1.2.3"}, {"1.2.4"}},
      {"<=1.2", {"1.2.9"}, {"1.3.0"}},
      {"<=1", {"1.9.9"}, {"2.0.0"}},
      {"~1.2.3", {"1.2.3", "1.2.9"}, {"1.3.0", "1.2.2"}},
      {"~1.2", {"1.2.0", "1.2.9"}, {"1.3.0"}},
      {"~1", {"1.0.0", "1.9.0"}, {"2.0.0"}},
      {"^1.2.3", {"1.2.3", "1.9.9"}, {"2.0.0", "1.2.2"}},
      {"1.2.3", {"1.2.3", "1.9.9"}, {"2.0.0", "1.2.2"}},  // caret by default
      {"^0.2.3", {"0.2.3", "0.2.9"}, {"0.3.0", "0.2.2"}},
      {"^0.0.3", {"0.0.3"}, {"0.0.4", "0.0.2"}},
      {"^1.2", {"1.2.0", "1.9.0"}, {"2.0.0", "1.1.0"}},
      {"^0.2", {"0.2.0", "0.2.9"}, {"0.3.0"}},
      {"^0.0", {"0.0.0", "0.0.9"}, {"0.1.0"}},
      {"^1", {"1.0.0", "1.9.9"}, {"2.0.0"}},
      {"1.*", {"1.0.0", "1.9.9"}, {"2.0.0"}},
      {"1.2.x", {"1.2.0", "1.2.9"}, {"1.3.0"}},
      {"1.X", {"1.5.0"}, {"0.5.0"}},
      {">=1.0.0, <2.0.0", {"1.0.0", "1.9.9"}, {"2.0.0", "0.9.9"}},
      {" >= 1.0.0 ,< 2.0.0 ", {"1.5.0"}, {"2.0.0"}},
      {">=1.2.0-beta", {"1.2.0", "1.2.0-beta", "1.2.0-rc.1", "1.3.0"}, {"1.2.0-alpha", "1.3.0-rc.1"}},
      {"=1.2.0-beta", {"1.2.0-beta"}, {"1.2.0"}},
      {">=1.0.0", {"2.0.0"}, {"2.0.0-rc.1"}},  // pre-releases only where named
  };
  for (const Case& t : cases) {
    auto req = VersionReq::parse(t.req);
    ASSERT_TRUE(req.has_value()) << t.req << ": " << req.error().message();
    for (const auto& y : t.yes) EXPECT_TRUE(req->matches(v(y))) << t.req << " should match " << y;
    for (const auto& n : t.no) EXPECT_FALSE(req->matches(v(n))) << t.req << " should not match " << n;
  }
}

TEST(Semver, RequirementsRefused) {
  struct Case {
    std::string req;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "empty string, expected a semver version"},
      {">=", "unexpected end of input while parsing major version number"},
      {">=a", "unexpected character 'a' while parsing major version number"},
      {"1.*.3", "unexpected character after wildcard in version req"},
      {"*, 1.0.0", "wildcard req (*) must be the only comparator in the version req"},
      {"1.0.0, *", "wildcard req (*) must be the only comparator in the version req"},
      {"* 1", "unexpected character after wildcard in version req"},
      {">=1.0.0 <2.0.0", "expected comma after patch version number, found '<'"},
      {"^01.2", "invalid leading zero in major version number"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
  };
  for (const Case& t : cases) {
    auto r = VersionReq::parse(t.req);
    ASSERT_FALSE(r.has_value()) << t.req;
    EXPECT_EQ(r.error().message(), t.message) << t.req;
  }
  std::string many;
  for (int i = 0; i < 33; ++i) many += (i ? ", " : "") + std::string(">=1.0.0");
  EXPECT_EQ(VersionReq::parse(many).error().message(), "excessive number of version comparators");
  many = many.substr(0, many.rfind(','));
  EXPECT_TRUE(VersionReq::parse(many).has_value());  // 32 is the most
}

}  // namespace
}  // namespace quarn::base
