#include "harness/jsonrpc.h"

#include <cmath>
#include <limits>
#include <vector>

#include "base/json/writer.h"

namespace quarn::harness::jsonrpc {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::optional<std::int64_t> parse_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

}  // namespace

std::optional<std::int64_t> response_id(const json::Value& id) {
  if (id.is_int64()) return id.get_int64();
  if (id.is_uint64()) {
    // Above the signed range: no fraction, so it saturates.
    const std::uint64_t u = id.get_uint64();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (id.is_double()) {
    const double d = id.get_double();
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  if (id.is_string()) return parse_decimal(id.get_string());
  return std::nullopt;
}

std::string response_error(const json::Value& error) {
  const json::Object* obj = error.if_object();
  const json::Value* message = obj ? obj->if_contains("message") : nullptr;
  if (message == nullptr || !message->is_string()) return json::write(error);
  std::string out(message->get_string());
  if (const json::Value* code = obj->if_contains("code")) {
    if (code->is_int64()) {
      out += " (code " + std::to_string(code->get_int64()) + ")";
    } else if (code->is_uint64() && code->get_uint64() <= static_cast<std::uint64_t>(kMax)) {
      out += " (code " + std::to_string(code->get_uint64()) + ")";
    }
  }
  if (const json::Value* data = obj->if_contains("data"); data != nullptr && !data->is_null()) {
    if (data->is_string()) {
      if (!data->get_string().empty()) {
        out += ": ";
        out += data->get_string();
      }
    } else {
      out += ": ";
      out += json::write(*data);
    }
  }
  return out;
}

void fail_pending(PendingTable& pending, std::atomic<bool>& closed, std::string_view text) {
  std::vector<rt::OneshotSender<Reply>> taken;
  {
    std::lock_guard lock(pending.mu);
    closed.store(true, std::memory_order_seq_cst);
    taken.reserve(pending.slots.size());
    for (auto& [id, slot] : pending.slots) taken.push_back(std::move(slot));
    pending.slots.clear();
    // Completing a slot never blocks; a slot whose waiter left just fails.
    for (auto& slot : taken) (void)std::move(slot).send(std::unexpected(std::string(text)));
  }
}

}  // namespace quarn::harness::jsonrpc
