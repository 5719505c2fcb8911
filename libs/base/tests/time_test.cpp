#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/time.h"

namespace quarn::base {
namespace {

UtcTime at(std::int64_t seconds, std::uint32_t nanos = 0) { return *UtcTime::from_unix_seconds(seconds, nanos); }

TEST(Rfc3339, Format) {
  struct Case {
    UtcTime t;
    FractionDigits digits;
    std::string text;
  };
  const std::int64_t mar1 = 1772352000;  // 2026-03-01T08:00:00Z
  const std::vector<Case> cases = {
      {at(0), FractionDigits::kAuto, "1970-01-01T00:00:00Z"},
      {at(mar1), FractionDigits::kAuto, "2026-03-01T08:00:00Z"},
      {at(mar1, 250'000'000), FractionDigits::kAuto, "2026-03-01T08:00:00.250Z"},
      {at(mar1, 1'000), FractionDigits::kAuto, "2026-03-01T08:00:00.000001Z"},
      {at(mar1, 120'000), FractionDigits::kAuto, "2026-03-01T08:00:00.000120Z"},
      {at(mar1, 1), FractionDigits::kAuto, "2026-03-01T08:00:00.000000001Z"},
      {at(mar1, 999'999'999), FractionDigits::kAuto, "2026-03-01T08:00:00.999999999Z"},
      {at(mar1, 999'999'999), FractionDigits::kNone, "2026-03-01T08:00:00Z"},  // dropped, not rounded
      {at(mar1, 5'000'000), FractionDigits::kMicros, "2026-03-01T08:00:00.005000Z"},
      {at(mar1), FractionDigits::kMillis, "2026-03-01T08:00:00.000Z"},
      {at(mar1, 7), FractionDigits::kNanos, "2026-03-01T08:00:00.000000007Z"},
      {at(-1, 999'000'000), FractionDigits::kAuto, "1969-12-31T23:59:59.999Z"},
      {at(951782400), FractionDigits::kAuto, "2000-02-29T00:00:00Z"},
      {at(-62167219200), FractionDigits::kAuto, "0000-01-01T00:00:00Z"},
      {at(253402300800), FractionDigits::kAuto, "+10000-01-01T00:00:00Z"},
      {at(-62167219201), FractionDigits::kAuto, "-0001-12-31T23:59:59Z"},
  };
  for (const Case& t : cases) EXPECT_EQ(format_rfc3339(t.t, t.digits), t.text);
}

TEST(Rfc3339, ParseAccepts) {
  struct Case {
    std::string text;
    UtcTime t;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T12:00:00+02:00", at(1714557600)},
      {"2024-05-01T10:00:00Z", at(1714557600)},
      {"2024-05-01 10:00:00Z", at(1714557600)},
      {"2024-05-01t10:00:00 utc", at(1714557600)},
      {"2024-05-01T10:00:00UTC", at(1714557600)},
      {"2024-05-01T10:00:00z", at(1714557600)},
      {"2024-05-01T05:30:00-04:30", at(1714557600)},
      {"2024-05-01T12:00:00+0200", at(1714557600)},
      {"2024-05-01T10:00:00Z  ", at(1714557600)},
      {"2025-03-01 08:00:00+01:00", at(1740812400)},  // 07:00 UTC
      {"2026-03-01T08:00:00.25Z", at(1772352000, 250'000'000)},
      {"2026-03-01T08:00:00.123456789Z", at(1772352000, 123'456'789)},
      {"2026-03-01T08:00:00.1234567891234Z", at(1772352000, 123'456'789)},  // extra digits dropped
      {"1970-01-02T00:00:00Z", at(86400)},
      {"1969-12-31T23:59:59.999Z", at(-1, 999'000'000)},
      {"2016-12-31T23:59:60Z", at(1483228800)},  // leap second: the next second
      {"2024-02-29T00:00:00Z", at(1709164800)},
  };
  for (const Case& t : cases) {
    auto got = parse_rfc3339(t.text);
    ASSERT_TRUE(got.has_value()) << t.text << ": " << got.error().message();
    EXPECT_EQ(*got, t.t) << t.text;
  }
}

TEST(Rfc3339, ParseRefuses) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2024-05-01T10:00", "premature end of input"},
      {"2024-05-01T10:00:00Zx", "trailing input"},
      {"2024-05-01T10:00:00Z x", "trailing input"},
      {"2024-05-01X10:00:00Z", "input contains invalid characters"},
      {"24-05-01T10:00:00Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00+2:00", "input contains invalid characters"},
      {"2024-13-01T10:00:00Z", "input is out of range"},
      {"2023-02-29T10:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T10:60:00Z", "input is out of range"},
      {"2024-05-01T10:00:00+24:00", "input is out of range"},
      {" 2024-05-01T10:00:00Z", "input contains invalid characters"},
  };
  for (const Case& t : cases) {
    auto got = parse_rfc3339(t.text);
    ASSERT_FALSE(got.has_value()) << t.text;
    EXPECT_EQ(got.error().message(), t.message) << t.text;
  }
}

TEST(Rfc3339, RoundTripsWhatItWrites) {
  for (UtcTime t : {at(0), at(1714557600, 1), at(-86401, 500'000), UtcTime::min(), UtcTime::max()}) {
    const std::string text = format_rfc3339(t);
    if (text[0] == '+' || text[0] == '-') continue;  // signed years are written, not read
    auto back = parse_rfc3339(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, t) << text;
  }
}

TEST(UtcTime, Millis) {
  struct Case {
    std::int64_t ms;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1'700'000'000'999, "2023-11-14T22:13:20.999Z"},
      {86'400'000, "1970-01-02T00:00:00Z"},
  };
  for (const Case& t : cases) {
    auto u = UtcTime::from_unix_millis(t.ms);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(format_rfc3339(*u), t.text);
    EXPECT_EQ(u->unix_millis(), t.ms);
  }
  EXPECT_FALSE(UtcTime::from_unix_millis(std::numeric_limits<std::int64_t>::max()).has_value());
  EXPECT_FALSE(UtcTime::from_unix_millis(std::numeric_limits<std::int64_t>::min()).has_value());
  EXPECT_EQ(format_rfc3339(*UtcTime::from_unix_millis(1'700'000'000'999), FractionDigits::kNone),
            "2023-11-14T22:13:20Z");
  // Sub-millisecond digits are dropped, also before the epoch.
  EXPECT_EQ(at(-1, 999'999'999).unix_millis(), -1);
  EXPECT_EQ(at(5, 1'999'999).unix_millis(), 5001);
  EXPECT_LT(at(1, 5), at(1, 6));
  EXPECT_LT(at(0, 999'999'999), at(1, 0));
  EXPECT_EQ(format_rfc3339(UtcTime::min()), "-262143-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(UtcTime::max()), "+262142-12-31T23:59:59.999999999Z");
}

TEST(Dates, CivilAndDayForms) {
  for (std::int64_t days : {-719468LL, -1LL, 0LL, 59LL, 11016LL, 20513LL, 2932896LL}) {
    EXPECT_EQ(days_from_civil(civil_from_days(days)), days);
  }
  EXPECT_EQ(civil_from_days(0), (CivilDate{1970, 1, 1}));
  EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
  EXPECT_EQ(format_date(at(1772352000)), "2026-03-01");
  EXPECT_EQ(parse_date("2026-10-05"), (CivilDate{2026, 10, 5}));
  EXPECT_FALSE(parse_date("2026-2-30").has_value());
  EXPECT_FALSE(parse_date("2026-02-30").has_value());
  EXPECT_FALSE(parse_date(" 2026-10-05").has_value());
  EXPECT_FALSE(parse_date("2026-10-5").has_value());
  EXPECT_EQ(*start_of_day({1970, 1, 2}), at(86400));
  EXPECT_EQ(month_abbrev(3), "Mar");
  EXPECT_EQ(month_abbrev(13), "");
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(1'000);
  const Clock& c = clock;
  EXPECT_EQ(c.now_ms(), 1'000);
  clock.advance_ms(250);
  EXPECT_EQ(c.now_ms(), 1'250);
  clock.advance_ns(1);
  EXPECT_EQ(c.now(), at(1, 250'000'001));
  clock.set_ms(-1);
  EXPECT_EQ(c.now(), at(-1, 999'000'000));
  clock.set(at(42, 7));
  EXPECT_EQ(c.now(), at(42, 7));
  EXPECT_GT(system_clock().now_ms(), 1'700'000'000'000);
}

}  // namespace
}  // namespace quarn::base
