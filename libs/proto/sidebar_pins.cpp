#include "proto/sidebar_pins.h"

#include <algorithm>

namespace quarn::proto {
namespace {

constexpr std::size_t kTieBytes = 149;
constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool valid_key(std::string_view k) {
  if (k.empty() || k.size() > kMaxPinKeyLength || k.back() == '0') return false;
  return std::all_of(k.begin(), k.end(), [](char c) { return hex_value(c) >= 0; });
}

// The session a section change assigns to a section, if it is an assignment.
std::optional<std::string_view> assigned_session(const json::Value& change) {
  const auto* obj = change.if_object();
  if (obj == nullptr) return std::nullopt;
  const auto* action = obj->if_contains("action");
  if (action == nullptr || !action->is_string() || action->get_string() != "assign") return std::nullopt;
  const auto* id = obj->if_contains("sessionId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string_view(id->get_string());
}

}  // namespace

void SidebarPinChange::project(std::vector<std::string>& pins) const {
  auto remove = [&pins](std::string_view id) { std::erase(pins, id); };
  switch (action) {
    case Action::kUnpin:
      remove(session_id);
      return;
    case Action::kSection:
      if (auto id = assigned_session(change)) remove(*id);
      return;
    case Action::kMove:
      if (std::find(pins.begin(), pins.end(), session_id) == pins.end()) return;
      [[fallthrough]];
    case Action::kPin: {
      remove(session_id);
      std::size_t at = pins.size();
      auto index_of = [&pins](const std::optional<std::string>& id) -> std::optional<std::size_t> {
        if (!id) return std::nullopt;
        auto it = std::find(pins.begin(), pins.end(), *id);
        if (it == pins.end()) return std::nullopt;
        return static_cast<std::size_t>(it - pins.begin());
      };
      if (auto b = index_of(before)) {
        at = *b;
      } else if (auto a = index_of(after)) {
        at = *a + 1;
      }
      pins.insert(pins.begin() + static_cast<std::ptrdiff_t>(at), session_id);
      return;
    }
  }
}

std::expected<std::string, std::string> pin_order_key_between(std::optional<std::string_view> lower,
                                                               std::optional<std::string_view> upper,
                                                               std::string_view tie) {
  auto invalid = [] { return std::unexpected(std::string(kInvalidPinBounds)); };
  if ((lower && !valid_key(*lower)) || (upper && !valid_key(*upper))) return invalid();
  if (lower && upper && !(*lower < *upper)) return invalid();
  if (tie.empty() || tie.size() > kTieBytes) return invalid();
  for (char c : tie) {
    auto b = static_cast<unsigned char>(c);
    if (b == 0 || b >= 0x80) return invalid();
  }

  std::string key;
  bool upper_binds = upper.has_value();
  for (std::size_t k = 0;; ++k) {
    int lo = lower && k < lower->size() ? hex_value((*lower)[k]) : 0;
    int hi = upper_binds && k < upper->size() ? hex_value((*upper)[k]) : 16;
    if (lo + 1 < hi) {
      key.push_back(kHex[(lo + hi) / 2]);
      break;
    }
    key.push_back(kHex[lo]);
    if (lo != hi) upper_binds = false;
    if (key.size() >= kMaxPinKeyLength) return std::unexpected(std::string(kPinKeyTooLong));
  }
  for (std::size_t i = 0; i < kTieBytes; ++i) {
    auto b = i < tie.size() ? static_cast<unsigned char>(tie[i]) : 0;
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  key.push_back('8');
  if (key.size() > kMaxPinKeyLength) return std::unexpected(std::string(kPinKeyTooLong));
  return key;
}

}  // namespace quarn::proto

namespace quarn::json {
namespace {

using P = proto::SidebarPinChange;

struct PinBody {
  std::string session_id;
  std::optional<std::string> before;
  std::optional<std::string> after;
};
struct UnpinBody {
  std::string session_id;
};
struct SectionBody {
  Value change;
};

constexpr std::string_view kActions[] = {"pin", "move", "unpin", "section"};

}  // namespace

template <>
struct Codec<PinBody> : Record<PinBody> {
  static constexpr std::string_view kName = "Pin";
  static constexpr std::string_view kExpecting = "struct variant SidebarPinChange::Pin";
  static constexpr auto kFields = std::tuple{field("sessionId", &PinBody::session_id),
                                             field("before", &PinBody::before), field("after", &PinBody::after)};
};
template <>
struct Codec<UnpinBody> : Record<UnpinBody> {
  static constexpr std::string_view kName = "Unpin";
  static constexpr std::string_view kExpecting = "struct variant SidebarPinChange::Unpin";
  static constexpr auto kFields = std::tuple{field("sessionId", &UnpinBody::session_id)};
};
template <>
struct Codec<SectionBody> : Record<SectionBody> {
  static constexpr std::string_view kName = "Section";
  static constexpr std::string_view kExpecting = "struct variant SidebarPinChange::Section";
  static constexpr auto kFields = std::tuple{field("change", &SectionBody::change)};
};

Result<P> Codec<P>::read(const In& in) {
  auto tag = read_tag(in, "action", kActions, "SidebarPinChange");
  if (!tag) return std::unexpected(std::move(tag.error()));
  P out;
  out.action = static_cast<P::Action>(*tag);
  switch (out.action) {
    case P::Action::kPin:
    case P::Action::kMove: {
      auto b = read_tagged_body<PinBody>(in);
      if (!b) return std::unexpected(std::move(b.error()));
      out.session_id = std::move(b->session_id);
      out.before = std::move(b->before);
      out.after = std::move(b->after);
      break;
    }
    case P::Action::kUnpin: {
      auto b = read_tagged_body<UnpinBody>(in);
      if (!b) return std::unexpected(std::move(b.error()));
      out.session_id = std::move(b->session_id);
      break;
    }
    case P::Action::kSection: {
      auto b = read_tagged_body<SectionBody>(in);
      if (!b) return std::unexpected(std::move(b.error()));
      out.change = std::move(b->change);
      break;
    }
  }
  return out;
}

Value Codec<P>::write(const P& c) {
  std::string_view name = kActions[static_cast<std::size_t>(c.action)];
  switch (c.action) {
    case P::Action::kPin:
    case P::Action::kMove:
      return write_tagged("action", name, Record<PinBody>::write(PinBody{c.session_id, c.before, c.after}));
    case P::Action::kUnpin:
      return write_tagged("action", name, Record<UnpinBody>::write(UnpinBody{c.session_id}));
    case P::Action::kSection:
      return write_tagged("action", name, Record<SectionBody>::write(SectionBody{c.change}));
  }
  return Value();
}

}  // namespace quarn::json
