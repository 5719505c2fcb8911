#include "engine/rpc/records/status_records.h"

#include <array>

QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::UpdateStatus)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::PreviewSnapshot)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::AuthUser)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::RoomStatus)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::ChatSyncEntry)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::WorkspaceSyncStatus)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::SyncStatusReport)

namespace quarn::engine::rpc {

std::vector<ChatSyncEntry> chat_sync_entries(
    std::vector<ChatSyncInput> inputs, const std::function<proto::ChatSyncStateKind(const std::string&)>& state_of) {
  std::vector<ChatSyncEntry> out;
  out.reserve(inputs.size());
  for (auto& in : inputs) {
    const proto::ChatSyncStateKind state = state_of(in.chat);
    out.push_back(ChatSyncEntry{std::move(in.chat), std::move(in.room), state});
  }
  return out;
}

}  // namespace quarn::engine::rpc

namespace quarn::json {
namespace {

using engine::rpc::AuthStateRecord;

// The variants' own members, behind the tag.
struct NeedsOrganizationBody {
  engine::rpc::AuthUser user;
};
struct SignedInBody {
  engine::rpc::AuthUser user;
  std::optional<std::string> org_id;
};

constexpr std::array<std::string_view, 3> kStates = {"signedOut", "needsOrganization", "signedIn"};

}  // namespace

template <>
struct Codec<NeedsOrganizationBody> : Record<NeedsOrganizationBody> {
  using T = NeedsOrganizationBody;
  static constexpr std::string_view kName = "needsOrganization";
  static constexpr std::string_view kExpecting = "struct variant AuthState::needsOrganization";
  static constexpr auto kFields = std::tuple{field("user", &T::user)};
};
template <>
struct Codec<SignedInBody> : Record<SignedInBody> {
  using T = SignedInBody;
  static constexpr std::string_view kName = "signedIn";
  static constexpr std::string_view kExpecting = "struct variant AuthState::signedIn";
  static constexpr auto kFields = std::tuple{field("user", &T::user), field("orgId", &T::org_id)};
};

Result<AuthStateRecord> Codec<AuthStateRecord>::read(const In& in) {
  auto tag = read_tag(in, "state", kStates, "internally tagged enum AuthState");
  if (!tag) return std::unexpected(std::move(tag.error()));
  switch (*tag) {
    case 0:
      return AuthStateRecord{AuthStateRecord::SignedOut{}};
    case 1: {
      auto b = read_tagged_body<NeedsOrganizationBody>(in);
      if (!b) return std::unexpected(std::move(b.error()));
      return AuthStateRecord{AuthStateRecord::NeedsOrganization{std::move(b->user)}};
    }
    default: {
      auto b = read_tagged_body<SignedInBody>(in);
      if (!b) return std::unexpected(std::move(b.error()));
      return AuthStateRecord{AuthStateRecord::SignedIn{std::move(b->user), std::move(b->org_id)}};
    }
  }
}

Value Codec<AuthStateRecord>::write(const AuthStateRecord& s) {
  if (const auto* n = std::get_if<AuthStateRecord::NeedsOrganization>(&s.state))
    return write_tagged("state", kStates[1], Codec<NeedsOrganizationBody>::write(NeedsOrganizationBody{n->user}));
  if (const auto* i = std::get_if<AuthStateRecord::SignedIn>(&s.state))
    return write_tagged("state", kStates[2], Codec<SignedInBody>::write(SignedInBody{i->user, i->org_id}));
  return write_tagged("state", kStates[0], Value(Object{}));
}

}  // namespace quarn::json
