#include "base/time.h"

#include <chrono>

#include <fmt/format.h>

#include "base/error.h"

namespace quarn::base {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr std::int64_t days_from_civil_impl(CivilDate d) {
  const std::int64_t y = static_cast<std::int64_t>(d.year) - (d.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (d.month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr std::int64_t kMinSeconds = days_from_civil_impl({UtcTime::kMinYear, 1, 1}) * kSecondsPerDay;
constexpr std::int64_t kMaxSeconds = days_from_civil_impl({UtcTime::kMaxYear, 12, 31}) * kSecondsPerDay + kSecondsPerDay - 1;

bool in_range(std::int64_t seconds) { return seconds >= kMinSeconds && seconds <= kMaxSeconds; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

// A cursor over the text being parsed.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void skip() { ++pos_; }
  std::size_t pos() const { return pos_; }

  // Exactly `n` ASCII digits.
  std::expected<unsigned, TimeParseError> digits(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      if (at_end()) return fail(TimeParseError::Kind::kTooShort);
      const char c = peek();
      if (c < '0' || c > '9') return fail(TimeParseError::Kind::kInvalid);
      v = v * 10 + static_cast<unsigned>(c - '0');
      skip();
    }
    return v;
  }

  std::expected<void, TimeParseError> literal(char want) {
    if (at_end()) return fail(TimeParseError::Kind::kTooShort);
    if (peek() != want) return fail(TimeParseError::Kind::kInvalid);
    skip();
    return {};
  }

  void skip_white_space() {
    while (!at_end() && (peek() == ' ' || (peek() >= '\t' && peek() <= '\r'))) skip();
  }

  bool rest_equals_ignore_case(std::string_view word) const {
    if (s_.size() - pos_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = s_[pos_ + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != word[i]) return false;
    }
    return true;
  }
  void advance(std::size_t n) { pos_ += n; }

  static std::unexpected<TimeParseError> fail(TimeParseError::Kind k) { return std::unexpected(TimeParseError{k}); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::int64_t days_from_civil(CivilDate d) { return days_from_civil_impl(d); }

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool is_valid_date(std::int64_t year, unsigned month, unsigned day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

std::optional<UtcTime> UtcTime::from_unix_seconds(std::int64_t s, std::uint32_t nanos) {
  if (nanos >= 1'000'000'000u || !in_range(s)) return std::nullopt;
  return UtcTime{s, nanos};
}

std::optional<UtcTime> UtcTime::from_unix_millis(std::int64_t ms) {
  const std::int64_t s = floor_div(ms, 1000);
  const auto rem = static_cast<std::uint32_t>(ms - s * 1000);
  return from_unix_seconds(s, rem * 1'000'000u);
}

UtcTime UtcTime::min() { return {kMinSeconds, 0}; }
UtcTime UtcTime::max() { return {kMaxSeconds, 999'999'999u}; }

std::int64_t UtcTime::unix_millis() const { return seconds * 1000 + nanos / 1'000'000; }

CivilDate utc_date(UtcTime t) { return civil_from_days(floor_div(t.seconds, kSecondsPerDay)); }

std::string format_rfc3339(UtcTime t, FractionDigits digits) {
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  const std::int64_t secs_of_day = t.seconds - days * kSecondsPerDay;
  const CivilDate d = civil_from_days(days);
  std::string out;
  out.reserve(32);
  if (d.year >= 0 && d.year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", d.year);
  } else {
    fmt::format_to(std::back_inserter(out), "{:+05}", d.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", d.month, d.day, secs_of_day / 3600,
                 secs_of_day / 60 % 60, secs_of_day % 60);
  const std::uint32_t ns = t.nanos;
  if (digits == FractionDigits::kAuto) {
    if (ns == 0) {
      digits = FractionDigits::kNone;
    } else if (ns % 1'000'000 == 0) {
      digits = FractionDigits::kMillis;
    } else if (ns % 1'000 == 0) {
      digits = FractionDigits::kMicros;
    } else {
      digits = FractionDigits::kNanos;
    }
  }
  switch (digits) {
    case FractionDigits::kMillis:
      fmt::format_to(std::back_inserter(out), ".{:03}", ns / 1'000'000);
      break;
    case FractionDigits::kMicros:
      fmt::format_to(std::back_inserter(out), ".{:06}", ns / 1'000);
      break;
    case FractionDigits::kNanos:
      fmt::format_to(std::back_inserter(out), ".{:09}", ns);
      break;
    default:
      break;
  }
  out.push_back('Z');
  return out;
}

std::string TimeParseError::message() const {
  switch (kind) {
    case Kind::kTooShort:
      return "premature end of input";
    case Kind::kInvalid:
      return "input contains invalid characters";
    case Kind::kTrailing:
      return "trailing input";
    case Kind::kOutOfRange:
      return "input is out of range";
  }
  return "input contains invalid characters";
}

std::expected<UtcTime, TimeParseError> parse_rfc3339(std::string_view text) {
  using Kind = TimeParseError::Kind;
  Reader r(text);
  QUARN_ASSIGN_OR_RETURN(const unsigned year, r.digits(4));
  QUARN_TRY(r.literal('-'));
  QUARN_ASSIGN_OR_RETURN(const unsigned month, r.digits(2));
  QUARN_TRY(r.literal('-'));
  QUARN_ASSIGN_OR_RETURN(const unsigned day, r.digits(2));
  if (r.at_end()) return Reader::fail(Kind::kTooShort);
  if (r.peek() != 'T' && r.peek() != 't' && r.peek() != ' ') return Reader::fail(Kind::kInvalid);
  r.skip();
  QUARN_ASSIGN_OR_RETURN(const unsigned hour, r.digits(2));
  QUARN_TRY(r.literal(':'));
  QUARN_ASSIGN_OR_RETURN(const unsigned minute, r.digits(2));
  QUARN_TRY(r.literal(':'));
  QUARN_ASSIGN_OR_RETURN(const unsigned second, r.digits(2));
  std::uint32_t nanos = 0;
  if (!r.at_end() && r.peek() == '.') {
    r.skip();
    int n = 0;
    std::uint32_t scale = 100'000'000;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      nanos += static_cast<std::uint32_t>(r.peek() - '0') * scale;
      scale /= 10;
      ++n;
      r.skip();
    }
    if (n == 0) return Reader::fail(r.at_end() ? Kind::kTooShort : Kind::kInvalid);
  }
  r.skip_white_space();
  if (r.at_end()) return Reader::fail(Kind::kTooShort);
  std::int64_t offset_seconds = 0;
  if (r.peek() == 'Z' || r.peek() == 'z') {
    r.skip();
  } else if (r.rest_equals_ignore_case("utc")) {
    r.advance(3);
  } else if (r.peek() == '+' || r.peek() == '-') {
    const bool negative = r.peek() == '-';
    r.skip();
    QUARN_ASSIGN_OR_RETURN(const unsigned oh, r.digits(2));
    if (!r.at_end() && r.peek() == ':') r.skip();
    QUARN_ASSIGN_OR_RETURN(const unsigned om, r.digits(2));
    if (oh > 23 || om > 59) return Reader::fail(Kind::kOutOfRange);
    offset_seconds = (static_cast<std::int64_t>(oh) * 60 + om) * 60;
    if (negative) offset_seconds = -offset_seconds;
  } else {
    return Reader::fail(Kind::kInvalid);
  }
  r.skip_white_space();
  if (!r.at_end()) return Reader::fail(Kind::kTrailing);

  if (!is_valid_date(year, month, day) || hour > 23 || minute > 59 || second > 60) {
    return Reader::fail(Kind::kOutOfRange);
  }
  const std::int64_t days = days_from_civil({year, month, day});
  const std::int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  auto t = UtcTime::from_unix_seconds(local - offset_seconds, nanos);
  if (!t) return Reader::fail(Kind::kOutOfRange);
  return *t;
}

std::string format_date(UtcTime t) {
  const CivilDate d = utc_date(t);
  if (d.year >= 0 && d.year <= 9999) return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  return fmt::format("{:+05}-{:02}-{:02}", d.year, d.month, d.day);
}

std::optional<CivilDate> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return v;
  };
  const auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (!y || !m || !d || !is_valid_date(*y, *m, *d)) return std::nullopt;
  return CivilDate{*y, *m, *d};
}

std::optional<UtcTime> start_of_day(CivilDate d) {
  if (!is_valid_date(d.year, d.month, d.day) || d.year < UtcTime::kMinYear || d.year > UtcTime::kMaxYear) {
    return std::nullopt;
  }
  return UtcTime::from_unix_seconds(days_from_civil(d) * kSecondsPerDay);
}

std::string_view month_abbrev(unsigned month) {
  static constexpr std::string_view kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return month >= 1 && month <= 12 ? kNames[month - 1] : std::string_view();
}

namespace {

class SystemClock final : public Clock {
 public:
  UtcTime now() const override {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::int64_t s = floor_div(ns, 1'000'000'000);
    return UtcTime{s, static_cast<std::uint32_t>(ns - s * 1'000'000'000)};
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

FakeClock::FakeClock(std::int64_t start_ms) : unix_nanos_(start_ms * 1'000'000) {}

UtcTime FakeClock::now() const {
  const std::int64_t ns = unix_nanos_.load();
  const std::int64_t s = floor_div(ns, 1'000'000'000);
  return UtcTime{s, static_cast<std::uint32_t>(ns - s * 1'000'000'000)};
}

void FakeClock::set_ms(std::int64_t ms) { unix_nanos_.store(ms * 1'000'000); }

void FakeClock::set(UtcTime t) { unix_nanos_.store(t.seconds * 1'000'000'000 + t.nanos); }

void FakeClock::advance_ms(std::int64_t ms) { unix_nanos_.fetch_add(ms * 1'000'000); }

void FakeClock::advance_ns(std::int64_t ns) { unix_nanos_.fetch_add(ns); }

}  // namespace quarn::base
