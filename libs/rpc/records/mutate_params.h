// The parameter record of `Mutate`: one change of the account registry,
// named by "op" (createChat, createSpace, renameSpace, setSpaceIcon,
// deleteSpace, renameChat, setChatBranch, setChatCwd, setChatActivity,
// setChatHost, setChatArchived, changeSidebarPin, setChatConfig, deleteChat,
// renameDevice, removeDevice, markChatSeen, setChatSleep).
//
// Object form: "op" anywhere, the change's fields beside it. Array form: the
// op first, then the change's fields in declaration order. Every field that
// is not required may be left out in both forms.
//
//   auto m = parse_params<MutateParams>(params);
//   if (auto* c = std::get_if<mutate::CreateChat>(&*m)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "proto/cloud.h"
#include "proto/entities.h"
#include "proto/sidebar_pins.h"

namespace quarn::rpc::records {

namespace mutate {

// "childKind" reads leniently: only the exact strings "side" and "subagent"
// give a kind; any other value (null included) gives none and never fails.
struct LenientChildKind {
  std::optional<proto::ChildKind> kind;
  friend bool operator==(const LenientChildKind&, const LenientChildKind&) = default;
};

struct CreateChat {
  std::string chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> device_id;
  std::optional<proto::ChatConfig> config;
  std::optional<std::string> branch;
  std::optional<std::string> cwd;
  std::optional<std::string> parent_chat_id;
  LenientChildKind child_kind;
  bool cloud = false;
  std::optional<proto::CloudReach> cloud_reach;
  friend bool operator==(const CreateChat&, const CreateChat&) = default;
};
struct CreateSpace {
  std::string space_id;
  std::string device_id;
  std::string path;
  std::optional<std::string> name;
  bool git_detected = false;
  std::optional<std::string> github_repo;
  friend bool operator==(const CreateSpace&, const CreateSpace&) = default;
};
struct RenameSpace {
  std::string space_id;
  std::optional<std::string> name;
  friend bool operator==(const RenameSpace&, const RenameSpace&) = default;
};
struct SetSpaceIcon {
  std::string space_id;
  std::optional<proto::SpaceIcon> icon;
  friend bool operator==(const SetSpaceIcon&, const SetSpaceIcon&) = default;
};
struct DeleteSpace {
  std::string space_id;
  friend bool operator==(const DeleteSpace&, const DeleteSpace&) = default;
};
struct RenameChat {
  std::string chat_id;
  std::string title;
  friend bool operator==(const RenameChat&, const RenameChat&) = default;
};
struct SetChatBranch {
  std::string chat_id;
  std::string branch;
  friend bool operator==(const SetChatBranch&, const SetChatBranch&) = default;
};
struct SetChatCwd {
  std::string chat_id;
  std::string cwd;
  friend bool operator==(const SetChatCwd&, const SetChatCwd&) = default;
};
struct SetChatActivity {
  std::string chat_id;
  std::optional<std::int64_t> last_message_at;
  std::optional<std::int64_t> created_at;
  friend bool operator==(const SetChatActivity&, const SetChatActivity&) = default;
};
struct SetChatHost {
  std::string chat_id;
  std::string device_id;
  friend bool operator==(const SetChatHost&, const SetChatHost&) = default;
};
struct SetChatArchived {
  std::string chat_id;
  bool archived = false;
  friend bool operator==(const SetChatArchived&, const SetChatArchived&) = default;
};
struct ChangeSidebarPin {
  proto::SidebarPinChange change;
  friend bool operator==(const ChangeSidebarPin&, const ChangeSidebarPin&) = default;
};
struct SetChatConfig {
  std::string chat_id;
  proto::ChatConfig config;
  friend bool operator==(const SetChatConfig&, const SetChatConfig&) = default;
};
struct DeleteChat {
  std::string chat_id;
  friend bool operator==(const DeleteChat&, const DeleteChat&) = default;
};
struct RenameDevice {
  std::string device_id;
  std::string name;
  friend bool operator==(const RenameDevice&, const RenameDevice&) = default;
};
struct RemoveDevice {
  std::string device_id;
  friend bool operator==(const RemoveDevice&, const RemoveDevice&) = default;
};
struct MarkChatSeen {
  std::string chat_id;
  std::optional<std::int64_t> at;
  friend bool operator==(const MarkChatSeen&, const MarkChatSeen&) = default;
};
struct SetChatSleep {
  std::string chat_id;
  std::optional<std::int64_t> until;
  friend bool operator==(const SetChatSleep&, const SetChatSleep&) = default;
};

}  // namespace mutate

// In op order: the variant's index is the op's position in the list above.
using MutateParams =
    std::variant<mutate::CreateChat, mutate::CreateSpace, mutate::RenameSpace, mutate::SetSpaceIcon,
                 mutate::DeleteSpace, mutate::RenameChat, mutate::SetChatBranch, mutate::SetChatCwd,
                 mutate::SetChatActivity, mutate::SetChatHost, mutate::SetChatArchived, mutate::ChangeSidebarPin,
                 mutate::SetChatConfig, mutate::DeleteChat, mutate::RenameDevice, mutate::RemoveDevice,
                 mutate::MarkChatSeen, mutate::SetChatSleep>;

// The op string of a change ("createChat", ...).
[[nodiscard]] std::string_view mutate_op(const MutateParams& params);

}  // namespace quarn::rpc::records

namespace quarn::json {

template <>
struct Codec<rpc::records::mutate::LenientChildKind> {
  static Result<rpc::records::mutate::LenientChildKind> read(const In& in);
  static Value write(const rpc::records::mutate::LenientChildKind& kind);
};

template <>
struct Codec<rpc::records::MutateParams> {
  static Result<rpc::records::MutateParams> read(const In& in);
  static Value write(const rpc::records::MutateParams& params);
};

}  // namespace quarn::json
