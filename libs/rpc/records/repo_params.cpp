#include "rpc/records/repo_params.h"

#include "base/text.h"

QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::SearchHomeFoldersRequest)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::FileSearchParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::ListFoldersParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::AddRepoParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::PathParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::RepoPathParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::SwitchRefParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::CreateWorktreeParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::DeleteWorktreeParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::WorktreeSettingsParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::CloneRepoParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::ListGithubReposParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::ListCloudBranchesParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::SetupTerminal)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::WorktreeSetupAction)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::CreatedWorktree)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::CheckoutChangeRequestParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::ChangeRequestRepositoryParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::ChangeRequestPageParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::ChangeRequestCommentParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::ChangeRequestParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::GitHistoryParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::GitAvatarAuthor)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::GitAvatarsParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::DiscardWorkingTreeParams)

namespace quarn::rpc::records {
namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool repo_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part)
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

}  // namespace

bool valid_pr_repository(std::string_view repository) {
  auto slash = repository.find('/');
  if (slash == std::string_view::npos) return false;
  return repo_part(repository.substr(0, slash)) && repo_part(repository.substr(slash + 1));
}

bool valid_page_cursor(std::string_view cursor) {
  if (cursor.empty() || cursor.size() > 256) return false;
  for (char c : cursor)
    if (!ascii_alnum(c) && std::string_view("+-/:=_").find(c) == std::string_view::npos) return false;
  return true;
}

bool valid_comment_body(std::string_view body) {
  return body.size() <= 60000 && !base::trim(body).empty();
}

std::vector<GitAvatarAuthor> avatar_authors(std::vector<GitAvatarAuthor> authors) {
  if (authors.size() > 200) authors.resize(200);
  std::erase_if(authors, [](const GitAvatarAuthor& a) { return a.sha.size() > 64 || a.email.size() > 512; });
  return authors;
}

}  // namespace quarn::rpc::records
