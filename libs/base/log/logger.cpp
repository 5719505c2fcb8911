#include "base/log/logger.h"

#include <mutex>

#include <spdlog/spdlog.h>

#include "base/text.h"

namespace quarn::log {
namespace {

// A text is written bare only when nothing in it could be mistaken for the
// next field or need escaping.
bool is_bare(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7f) return false;
  }
  return true;
}

std::mutex& creation_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  // Two threads may ask for a new target at once; registering twice throws.
  std::lock_guard lock(creation_mutex());
  if (auto existing = spdlog::get(name)) return existing;
  const auto& sinks = spdlog::default_logger()->sinks();
  auto made = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  spdlog::initialize_logger(made);
  return made;
}

Field::Field(std::string_view key, std::string_view text)
    : key_(key), value_(is_bare(text) ? std::string(text) : base::debug_quote(text)) {}

std::string event(std::string_view message, std::initializer_list<Field> fields) {
  std::string out(message);
  for (const Field& f : fields) {
    out += ' ';
    out += f.key();
    out += '=';
    out += f.value();
  }
  return out;
}

}  // namespace quarn::log
