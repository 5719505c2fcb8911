// Workspace, folder, git and transfer records of workspace_records.h; the
// change-request records are in change_requests.cpp.
#include "proto/workspace_records.h"

QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::WorkspaceEntry)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::FileSearchMatch)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::WorkspaceFileChange)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::WorkspaceFileChanges)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::FolderEntry)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::FolderListing)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::DriveEntry)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::HomeFolderSearchResult)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::GitFileStatus)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::CheckoutGitStatus)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::DiffFileSummary)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::CheckoutDiff)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::Repo)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::GitHistoryRef)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::GitHistoryCommit)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ProjectAction)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ProjectActionDraft)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::TransferProgress)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::WaitingMessage)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::HeldSendStatus)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ChatSyncState)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::Connectivity)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::SidebarPreferencesState)

namespace quarn::json {

using TE = proto::TerminalEvent;

template <>
struct Codec<TE::Data> : Record<TE::Data> {
  static constexpr std::string_view kName = "Data";
  static constexpr std::string_view kExpecting = "struct variant TerminalEvent::Data";
  static constexpr auto kFields = fields(field("seq", &TE::Data::seq), field("data", &TE::Data::data));
};

template <>
struct Codec<TE::Exit> : Record<TE::Exit> {
  static constexpr std::string_view kName = "Exit";
  static constexpr std::string_view kExpecting = "struct variant TerminalEvent::Exit";
  static constexpr auto kFields = fields(field("seq", &TE::Exit::seq), field("exitCode", &TE::Exit::exit_code),
                                         field("signal", &TE::Exit::signal).skip_if_none());
};

namespace {
constexpr std::string_view kTerminalEventTypes[] = {"data", "exit"};
}

Result<TE> Codec<TE>::read(const In& in) {
  auto tag = read_tag(in, "type", kTerminalEventTypes, "TerminalEvent");
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag == 0) {
    auto d = read_tagged_body<TE::Data>(in);
    if (!d) return std::unexpected(std::move(d.error()));
    return TE{std::move(*d)};
  }
  auto e = read_tagged_body<TE::Exit>(in);
  if (!e) return std::unexpected(std::move(e.error()));
  return TE{std::move(*e)};
}

Value Codec<TE>::write(const TE& event) {
  if (const auto* d = std::get_if<TE::Data>(&event.event)) {
    return write_tagged("type", "data", Record<TE::Data>::write(*d));
  }
  return write_tagged("type", "exit", Record<TE::Exit>::write(std::get<TE::Exit>(event.event)));
}

}  // namespace quarn::json
