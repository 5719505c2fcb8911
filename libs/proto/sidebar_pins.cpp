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

}  // namespace

void SidebarPinChange::project(std::vector<std::string>& pins) const {
  auto remove = [&pins](std::string_view id) { std::erase(pins, id); };
  switch (action) {
    case Action::kUnpin:
      remove(session_id);
      return;
    case Action::kSection:
      if (change.action == SidebarSectionChange::Action::kAssign) remove(change.session_id);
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

QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::SidebarSection)

namespace quarn::json {
namespace {

using P = proto::SidebarPinChange;
using S = proto::SidebarSectionChange;

struct PinBody {
  std::string session_id;
  std::optional<std::string> after;
  std::optional<std::string> before;
};
struct UnpinBody {
  std::string session_id;
};
struct SectionBody {
  S change;
};
struct IdNameBody {
  std::string id;
  std::string name;
};
struct CollapseBody {
  std::string id;
  bool collapsed = false;
};
struct IdBody {
  std::string id;
};
struct AssignBody {
  std::string session_id;
  std::optional<std::string> section_id;
  std::optional<std::string> after;
  std::optional<std::string> before;
};
struct ImportBody {
  std::vector<proto::SidebarSection> sections;
};
struct MoveBody {
  std::string id;
  std::optional<std::string> after;
  std::optional<std::string> before;
};

constexpr std::string_view kPinActions[] = {"pin", "move", "unpin", "section"};
constexpr std::string_view kSectionActions[] = {"create", "rename", "collapse", "delete", "assign", "import", "move"};

}  // namespace

#define QUARN_SIDEBAR_BODY(TYPE, EXPECTING, ...)                          \
  template <>                                                             \
  struct Codec<TYPE> : Record<TYPE> {                                     \
    using T = TYPE;                                                       \
    static constexpr std::string_view kName = #TYPE;                      \
    static constexpr std::string_view kExpecting = EXPECTING;             \
    static constexpr auto kFields = fields(__VA_ARGS__);                  \
  }

QUARN_SIDEBAR_BODY(PinBody, "struct variant SidebarPinChange::Pin", field("sessionId", &T::session_id),
                   field("after", &T::after), field("before", &T::before));
QUARN_SIDEBAR_BODY(UnpinBody, "struct variant SidebarPinChange::Unpin", field("sessionId", &T::session_id));
QUARN_SIDEBAR_BODY(SectionBody, "struct variant SidebarPinChange::Section", field("change", &T::change));
QUARN_SIDEBAR_BODY(IdNameBody, "struct variant SidebarSectionChange::Create", field("id", &T::id),
                   field("name", &T::name));
QUARN_SIDEBAR_BODY(CollapseBody, "struct variant SidebarSectionChange::Collapse", field("id", &T::id),
                   field("collapsed", &T::collapsed));
QUARN_SIDEBAR_BODY(IdBody, "struct variant SidebarSectionChange::Delete", field("id", &T::id));
QUARN_SIDEBAR_BODY(AssignBody, "struct variant SidebarSectionChange::Assign", field("sessionId", &T::session_id),
                   field("sectionId", &T::section_id), field("after", &T::after).or_default(),
                   field("before", &T::before).or_default());
QUARN_SIDEBAR_BODY(ImportBody, "struct variant SidebarSectionChange::Import", field("sections", &T::sections));
QUARN_SIDEBAR_BODY(MoveBody, "struct variant SidebarSectionChange::Move", field("id", &T::id),
                   field("after", &T::after).or_default(), field("before", &T::before).or_default());

#undef QUARN_SIDEBAR_BODY

namespace {

// A "rename" reads like a "create", a pin "move" like a "pin", but each
// names its own variant in messages.
struct RenameBody : IdNameBody {};
struct PinMoveBody : PinBody {};

}  // namespace

template <>
struct Codec<RenameBody> : Record<RenameBody> {
  using T = RenameBody;
  static constexpr std::string_view kName = "RenameBody";
  static constexpr std::string_view kExpecting = "struct variant SidebarSectionChange::Rename";
  static constexpr auto kFields = fields(field("id", &T::id), field("name", &T::name));
};

template <>
struct Codec<PinMoveBody> : Record<PinMoveBody> {
  using T = PinMoveBody;
  static constexpr std::string_view kName = "PinMoveBody";
  static constexpr std::string_view kExpecting = "struct variant SidebarPinChange::Move";
  static constexpr auto kFields =
      fields(field("sessionId", &T::session_id), field("after", &T::after), field("before", &T::before));
};

Result<S> Codec<S>::read(const In& in) {
  auto tag = read_tag(in, "action", kSectionActions, "SidebarSectionChange");
  if (!tag) return std::unexpected(std::move(tag.error()));
  S out;
  out.action = static_cast<S::Action>(*tag);
  switch (out.action) {
    case S::Action::kCreate: {
      auto b = read_tagged_body<IdNameBody>(in);
      if (!b) return std::unexpected(std::move(b.error()));
      out.id = std::move(b->id);
      out.name = std::move(b->name);
      break;
    }
    case S::Action::kRename: {
      auto b = read_tagged_body<RenameBody>(in);
      if (!b) return std::unexpected(std::move(b.error()));
      out.id = std::move(b->id);
      out.name = std::move(b->name);
      break;
    }
    case S::Action::kCollapse: {
      auto b = read_tagged_body<CollapseBody>(in);
      if (!b) return std::unexpected(std::move(b.error()));
      out.id = std::move(b->id);
      out.collapsed = b->collapsed;
      break;
    }
    case S::Action::kDelete: {
      auto b = read_tagged_body<IdBody>(in);
      if (!b) return std::unexpected(std::move(b.error()));
      out.id = std::move(b->id);
      break;
    }
    case S::Action::kAssign: {
      auto b = read_tagged_body<AssignBody>(in);
      if (!b) return std::unexpected(std::move(b.error()));
      out.session_id = std::move(b->session_id);
      out.section_id = std::move(b->section_id);
      out.after = std::move(b->after);
      out.before = std::move(b->before);
      break;
    }
    case S::Action::kImport: {
      auto b = read_tagged_body<ImportBody>(in);
      if (!b) return std::unexpected(std::move(b.error()));
      out.sections = std::move(b->sections);
      break;
    }
    case S::Action::kMove: {
      auto b = read_tagged_body<MoveBody>(in);
      if (!b) return std::unexpected(std::move(b.error()));
      out.id = std::move(b->id);
      out.after = std::move(b->after);
      out.before = std::move(b->before);
      break;
    }
  }
  return out;
}

Value Codec<S>::write(const S& c) {
  std::string_view name = kSectionActions[static_cast<std::size_t>(c.action)];
  switch (c.action) {
    case S::Action::kCreate:
    case S::Action::kRename:
      return write_tagged("action", name, Record<IdNameBody>::write(IdNameBody{c.id, c.name}));
    case S::Action::kCollapse:
      return write_tagged("action", name, Record<CollapseBody>::write(CollapseBody{c.id, c.collapsed}));
    case S::Action::kDelete:
      return write_tagged("action", name, Record<IdBody>::write(IdBody{c.id}));
    case S::Action::kAssign:
      return write_tagged("action", name,
                          Record<AssignBody>::write(AssignBody{c.session_id, c.section_id, c.after, c.before}));
    case S::Action::kImport:
      return write_tagged("action", name, Record<ImportBody>::write(ImportBody{c.sections}));
    case S::Action::kMove:
      return write_tagged("action", name, Record<MoveBody>::write(MoveBody{c.id, c.after, c.before}));
  }
  return Value();
}

Result<P> Codec<P>::read(const In& in) {
  auto tag = read_tag(in, "action", kPinActions, "SidebarPinChange");
  if (!tag) return std::unexpected(std::move(tag.error()));
  P out;
  out.action = static_cast<P::Action>(*tag);
  switch (out.action) {
    case P::Action::kPin:
    case P::Action::kMove: {
      Result<PinBody> b = out.action == P::Action::kPin ? read_tagged_body<PinBody>(in)
                                                        : Result<PinBody>(read_tagged_body<PinMoveBody>(in));
      if (!b) return std::unexpected(std::move(b.error()));
      out.session_id = std::move(b->session_id);
      out.after = std::move(b->after);
      out.before = std::move(b->before);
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
  std::string_view name = kPinActions[static_cast<std::size_t>(c.action)];
  switch (c.action) {
    case P::Action::kPin:
    case P::Action::kMove:
      return write_tagged("action", name, Record<PinBody>::write(PinBody{c.session_id, c.after, c.before}));
    case P::Action::kUnpin:
      return write_tagged("action", name, Record<UnpinBody>::write(UnpinBody{c.session_id}));
    case P::Action::kSection:
      return write_tagged("action", name, Record<SectionBody>::write(SectionBody{c.change}));
  }
  return Value();
}

}  // namespace quarn::json
