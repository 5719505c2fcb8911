// UTC instants with nanosecond precision, RFC 3339 text and an injectable clock.
//
// Records carry times either as signed milliseconds since the Unix epoch or
// as RFC 3339 text in UTC with the letter Z. Written text has no fraction when
// the nanoseconds are 0, else the fewest of 3, 6 or 9 digits that hold it
// exactly; reading accepts any offset and converts to UTC.
//
//   UtcTime t = *UtcTime::from_unix_millis(1714552200250);
//   format_rfc3339(t)                       -> "2024-05-01T08:30:00.250Z"
//   parse_rfc3339("2024-05-01 10:30:00+02:00") -> the same instant
//
// Code that needs "now" takes a `const Clock&` so tests can pass a FakeClock.
// Values and free functions are safe from any thread; so are both clocks.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::base {

// A point in time in UTC: whole seconds since the Unix epoch (negative before
// it) plus 0..999'999'999 nanoseconds. Its calendar year lies within
// UtcTime::kMinYear..kMaxYear. Orders by time.
struct UtcTime {
  static constexpr std::int64_t kMinYear = -262143;
  static constexpr std::int64_t kMaxYear = 262142;

  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  // The instant `ms` milliseconds after the epoch (floor division, so -1 is
  // 1969-12-31T23:59:59.999Z); none outside the calendar range.
  [[nodiscard]] static std::optional<UtcTime> from_unix_millis(std::int64_t ms);
  [[nodiscard]] static std::optional<UtcTime> from_unix_seconds(std::int64_t s, std::uint32_t nanos = 0);
  // The earliest and latest representable instants.
  [[nodiscard]] static UtcTime min();
  [[nodiscard]] static UtcTime max();

  // Milliseconds since the epoch, rounded down (seconds × 1000 + nanos / 10^6).
  [[nodiscard]] std::int64_t unix_millis() const;

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// A calendar day in the proleptic Gregorian calendar.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

// Days since 1970-01-01 of a date (the date must be valid), and back.
[[nodiscard]] std::int64_t days_from_civil(CivilDate d);
[[nodiscard]] CivilDate civil_from_days(std::int64_t days);
[[nodiscard]] bool is_valid_date(std::int64_t year, unsigned month, unsigned day);

// The UTC calendar day of an instant.
[[nodiscard]] CivilDate utc_date(UtcTime t);

// How many fraction digits `format_rfc3339` writes.
enum class FractionDigits {
  kAuto,    // none at 0 ns, else the fewest of 3, 6, 9 that are exact
  kNone,    // whole seconds (the fraction is dropped, not rounded)
  kMillis,  // exactly 3
  kMicros,  // exactly 6
  kNanos,   // exactly 9
};

// RFC 3339 text in UTC with the letter Z, e.g. "2024-05-01T09:30:00Z". Years
// outside 0..9999 are written with a sign and at least five characters.
[[nodiscard]] std::string format_rfc3339(UtcTime t, FractionDigits digits = FractionDigits::kAuto);

// A failed parse of date or time text; `message()` is the sentence to show.
struct TimeParseError {
  enum class Kind {
    kTooShort,    // "premature end of input"
    kInvalid,     // "input contains invalid characters"
    kTrailing,    // "trailing input"
    kOutOfRange,  // "input is out of range"
  };
  Kind kind;
  [[nodiscard]] std::string message() const;
};

// Reads an RFC 3339 date and time and converts it to UTC. Lenient where
// senders differ: "T", "t" or a space between date and time; any number of
// fraction digits (beyond nanoseconds they are dropped); white space before
// the offset; the offset "Z", "z", "UTC" in any case, or ±HH:MM / ±HHMM;
// white space after it. A leap second (:60) reads as the next second. The
// offset is required and nothing else may follow.
[[nodiscard]] std::expected<UtcTime, TimeParseError> parse_rfc3339(std::string_view text);

// "%Y-%m-%d" of the UTC date, e.g. "2026-03-01".
[[nodiscard]] std::string format_date(UtcTime t);

// Reads exactly "YYYY-MM-DD" (10 bytes, a real calendar day).
[[nodiscard]] std::optional<CivilDate> parse_date(std::string_view text);

// Midnight UTC at the start of a date (none outside the range).
[[nodiscard]] std::optional<UtcTime> start_of_day(CivilDate d);

// English month abbreviation "Jan".."Dec" for 1..12.
[[nodiscard]] std::string_view month_abbrev(unsigned month);

// Source of the current time. Pass `const Clock&` to code that reads "now".
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual UtcTime now() const = 0;
  [[nodiscard]] std::int64_t now_ms() const { return now().unix_millis(); }
};

// The system's real-time clock.
[[nodiscard]] const Clock& system_clock();

// A clock that stands still until told to move; for tests. Holds years
// 1678..2262 (nanoseconds in 64 bits).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t start_ms = 0);
  [[nodiscard]] UtcTime now() const override;
  void set_ms(std::int64_t ms);
  void set(UtcTime t);
  void advance_ms(std::int64_t ms);
  void advance_ns(std::int64_t ns);

 private:
  std::atomic<std::int64_t> unix_nanos_;
};

}  // namespace quarn::base
