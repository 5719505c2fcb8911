#include "rpc/records/mutate_params.h"

#include <array>

namespace quarn::json {
namespace m = rpc::records::mutate;

#define QUARN_MUTATE_RECORD(TYPE, NAME, ...)                                              \
  template <>                                                                             \
  struct Codec<m::TYPE> : Record<m::TYPE> {                                               \
    using T = m::TYPE;                                                                    \
    static constexpr std::string_view kName = NAME;                                       \
    static constexpr std::string_view kExpecting = "struct variant MutateParams::" NAME; \
    static constexpr auto kFields = fields(__VA_ARGS__);                                 \
  }

QUARN_MUTATE_RECORD(CreateChat, "CreateChat", field("chatId", &T::chat_id), field("spaceId", &T::space_id).or_default(),
                    field("deviceId", &T::device_id).or_default(), field("config", &T::config).or_default(),
                    field("branch", &T::branch).or_default(), field("cwd", &T::cwd).or_default(),
                    field("parentChatId", &T::parent_chat_id).or_default(),
                    field("childKind", &T::child_kind).or_default(), field("cloud", &T::cloud).or_default(),
                    field("cloudReach", &T::cloud_reach).or_default());
QUARN_MUTATE_RECORD(CreateSpace, "CreateSpace", field("spaceId", &T::space_id), field("deviceId", &T::device_id),
                    field("path", &T::path), field("name", &T::name).or_default(),
                    field("gitDetected", &T::git_detected).or_default(),
                    field("githubRepo", &T::github_repo).or_default());
QUARN_MUTATE_RECORD(RenameSpace, "RenameSpace", field("spaceId", &T::space_id), field("name", &T::name).or_default());
QUARN_MUTATE_RECORD(SetSpaceIcon, "SetSpaceIcon", field("spaceId", &T::space_id),
                    field("icon", &T::icon).or_default());
QUARN_MUTATE_RECORD(DeleteSpace, "DeleteSpace", field("spaceId", &T::space_id));
QUARN_MUTATE_RECORD(RenameChat, "RenameChat", field("chatId", &T::chat_id), field("title", &T::title));
QUARN_MUTATE_RECORD(SetChatBranch, "SetChatBranch", field("chatId", &T::chat_id), field("branch", &T::branch));
QUARN_MUTATE_RECORD(SetChatCwd, "SetChatCwd", field("chatId", &T::chat_id), field("cwd", &T::cwd));
QUARN_MUTATE_RECORD(SetChatActivity, "SetChatActivity", field("chatId", &T::chat_id),
                    field("lastMessageAt", &T::last_message_at).or_default(),
                    field("createdAt", &T::created_at).or_default());
QUARN_MUTATE_RECORD(SetChatHost, "SetChatHost", field("chatId", &T::chat_id), field("deviceId", &T::device_id));
QUARN_MUTATE_RECORD(SetChatArchived, "SetChatArchived", field("chatId", &T::chat_id),
                    field("archived", &T::archived));
QUARN_MUTATE_RECORD(ChangeSidebarPin, "ChangeSidebarPin", field("change", &T::change));
QUARN_MUTATE_RECORD(SetChatConfig, "SetChatConfig", field("chatId", &T::chat_id), field("config", &T::config));
QUARN_MUTATE_RECORD(DeleteChat, "DeleteChat", field("chatId", &T::chat_id));
QUARN_MUTATE_RECORD(RenameDevice, "RenameDevice", field("deviceId", &T::device_id), field("name", &T::name));
QUARN_MUTATE_RECORD(RemoveDevice, "RemoveDevice", field("deviceId", &T::device_id));
QUARN_MUTATE_RECORD(MarkChatSeen, "MarkChatSeen", field("chatId", &T::chat_id), field("at", &T::at).or_default());
QUARN_MUTATE_RECORD(SetChatSleep, "SetChatSleep", field("chatId", &T::chat_id), field("until", &T::until).or_default());

#undef QUARN_MUTATE_RECORD

namespace {

constexpr std::array<std::string_view, 18> kOps = {
    "createChat",      "createSpace",     "renameSpace",      "setSpaceIcon", "deleteSpace",   "renameChat",
    "setChatBranch",   "setChatCwd",      "setChatActivity",  "setChatHost",  "setChatArchived", "changeSidebarPin",
    "setChatConfig",   "deleteChat",      "renameDevice",     "removeDevice", "markChatSeen",  "setChatSleep"};

using Params = rpc::records::MutateParams;

template <std::size_t I>
Result<Params> read_op(const In& in, std::size_t op) {
  if constexpr (I < std::variant_size_v<Params>) {
    if (op == I) {
      using V = std::variant_alternative_t<I, Params>;
      auto r = read_tagged_body<V>(in);
      if (!r) return std::unexpected(std::move(r.error()));
      return Params(std::in_place_index<I>, std::move(*r));
    }
    return read_op<I + 1>(in, op);
  } else {
    return std::unexpected(in.missing_field("op"));
  }
}

}  // namespace

Result<m::LenientChildKind> Codec<m::LenientChildKind>::read(const In& in) {
  m::LenientChildKind out;
  if (in->is_string()) {
    std::string_view s = in->get_string();
    if (s == "side") out.kind = proto::ChildKind::kSide;
    if (s == "subagent") out.kind = proto::ChildKind::kSubagent;
  }
  return out;
}

Value Codec<m::LenientChildKind>::write(const m::LenientChildKind& kind) {
  return kind.kind ? Codec<proto::ChildKind>::write(*kind.kind) : Value(nullptr);
}

Result<Params> Codec<Params>::read(const In& in) {
  auto op = read_tag(in, "op", kOps, "MutateParams");
  if (!op) return std::unexpected(std::move(op.error()));
  return read_op<0>(in, *op);
}

Value Codec<Params>::write(const Params& params) {
  return std::visit(
      [&](const auto& change) {
        using V = std::decay_t<decltype(change)>;
        return write_tagged("op", kOps[params.index()], Record<V>::write(change));
      },
      params);
}

}  // namespace quarn::json

namespace quarn::rpc::records {

std::string_view mutate_op(const MutateParams& params) { return json::kOps[params.index()]; }

}  // namespace quarn::rpc::records
