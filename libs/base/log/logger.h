// Named loggers and structured fields for every library.
//
// A library logs through the logger of its target, its namespace path
// ("quarn::crdt", "quarn_cli::logging"). All targets write to the same
// process-wide outputs, which the program sets up once at start; the level of
// each target comes from the process's filter (the SPDLOG_LEVEL syntax:
// "info,quarn::crdt=warn"). Messages are lower-case sentences, with
// `key=value` fields behind them:
//
//   static const auto lg = quarn::log::logger("quarn_doc::schema");
//   lg->warn(quarn::log::event("docs store: rebuilt", {{"chat", id}, {"rows", 12}}));
//   // -> docs store: rebuilt chat=c1 rows=12
//
// Loggers made before the outputs are set up are moved onto them when the
// program sets them up. Thread-safety: all functions are safe from any thread.
#pragma once

#include <concepts>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace spdlog {
class logger;
}

namespace quarn::log {

// The logger of `target`, made on first use with the outputs of the default
// logger and the level the process filter gives the target.
[[nodiscard]] std::shared_ptr<spdlog::logger> logger(std::string_view target);

// One `key=value` field. Texts are written bare when they are a single plain
// word and quoted with escapes otherwise; numbers and flags as they print.
class Field {
 public:
  Field(std::string_view key, std::string_view text);
  Field(std::string_view key, const std::string& text) : Field(key, std::string_view(text)) {}
  Field(std::string_view key, const char* text) : Field(key, std::string_view(text)) {}
  Field(std::string_view key, bool flag) : key_(key), value_(flag ? "true" : "false") {}
  template <typename T>
    requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string_view key, T number) : key_(key), value_(fmt::to_string(number)) {}

  std::string_view key() const { return key_; }
  // The value as written after "=".
  const std::string& value() const { return value_; }

 private:
  std::string_view key_;
  std::string value_;
};

// `message` followed by " key=value" for each field.
[[nodiscard]] std::string event(std::string_view message, std::initializer_list<Field> fields);

}  // namespace quarn::log
