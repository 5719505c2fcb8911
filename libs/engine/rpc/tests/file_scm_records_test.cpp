// Writers of the file and source control result records, each checked
// against its exact JSON text.
#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "engine/rpc/records/file_records.h"
#include "engine/rpc/records/scm_records.h"
#include "engine/rpc/reply.h"

namespace quarn::engine::rpc {
namespace {

template <class T>
std::string text(const T& v) {
  auto r = reply_value(v);
  if (!r) return "error: " + r.error().message();
  return json::write(*r);
}

struct Case {
  std::string name;
  std::string got;
  std::string want;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

base::UtcTime at(std::int64_t ms) { return *base::UtcTime::from_unix_millis(ms); }

TEST(FileRecords, WrittenForms) {
  WorkspaceFileContent binary;
  binary.checkout_id = "k1";
  binary.path = "img.bin";
  binary.size = 10;
  binary.encoding = WorkspaceFileEncoding::kBinary;
  binary.read_only_reason = WorkspaceReadOnlyReason::kBinary;
  WorkspaceFileContent textual = binary;
  textual.text = "a\r\nb";
  textual.content_hash = "h";
  textual.modified_at = at(1'000);
  textual.encoding = WorkspaceFileEncoding::kUtf8Bom;
  textual.line_ending = WorkspaceLineEnding::kCrlf;
  textual.read_only_reason.reset();
  textual.truncated = true;

  proto::WorkspaceFileChange renamed{"op1", proto::FileChangeKind::kRenamed, "b", "a"};
  proto::WorkspaceEntry entry;
  entry.path = "b";
  entry.name = "b";
  WorkspaceDirectoryListing listing{std::nullopt, std::nullopt, "src", {}, std::nullopt, false};
  WorkspaceDirectoryListing paged{"k1", WorkspaceMutationCapabilities{true, false, true}, "", {entry}, "c2", true};
  check({
      {"file without text", text(binary),
       R"({"checkoutId":"k1","path":"img.bin","size":10,"encoding":"binary","readOnlyReason":"binary",)"
       R"("truncated":false})"},
      {"file with text", text(textual),
       R"({"checkoutId":"k1","path":"img.bin","text":"a\r\nb","contentHash":"h","size":10,)"
       R"("modifiedAt":"1970-01-01T00:00:01Z","encoding":"utf8Bom","lineEnding":"crlf","truncated":true})"},
      {"image chunk", text(WorkspaceImageChunk{"k1", "h", "image/png", "AA==", 1, 1, true}),
       R"({"checkoutId":"k1","contentHash":"h","mimeType":"image/png","data":"AA==","nextOffset":1,"size":1,)"
       R"("done":true})"},
      {"write conflict, bare", text(WorkspaceWriteResult{WorkspaceWriteResult::Conflict{WorkspaceWriteConflict::kDeleted, std::nullopt, std::nullopt}}),
       R"({"status":"conflict","reason":"deleted"})"},
      {"write conflict, current file",
       text(WorkspaceWriteResult{WorkspaceWriteResult::Conflict{WorkspaceWriteConflict::kChanged, "h2", at(2'500)}}),
       R"({"status":"conflict","reason":"changed","currentContentHash":"h2",)"
       R"("currentModifiedAt":"1970-01-01T00:00:02.500Z"})"},
      {"written", text(WorkspaceWriteResult{WorkspaceWriteResult::Written{{"a.txt", "h3", 4, std::nullopt}}}),
       R"({"status":"written","file":{"path":"a.txt","contentHash":"h3","size":4}})"},
      {"entry rejected",
       text(WorkspaceEntryMutationResult{WorkspaceEntryMutationResult::Rejected{
           "op1", WorkspaceMutationRejection::kDestinationExists, "b exists"}}),
       R"({"status":"rejected","operationId":"op1","reason":"destinationExists","message":"b exists"})"},
      {"entry applied without entry",
       text(WorkspaceEntryMutationResult{WorkspaceEntryMutationResult::Applied{"op1", "k1", renamed, std::nullopt}}),
       R"({"status":"applied","operationId":"op1","checkoutId":"k1","change":{"operationId":"op1","kind":"renamed",)"
       R"("path":"b","oldPath":"a"}})"},
      {"listing without cursor", text(listing), R"({"directory":"src","entries":[],"truncated":false})"},
      {"listing, paged", text(paged),
       R"({"checkoutId":"k1","mutationCapabilities":{"moveEntry":true,"deleteEntry":false,"createEntry":true},)"
       R"("directory":"","entries":[{"path":"b","name":"b","kind":"file","ignored":false,"readOnly":false}],)"
       R"("nextCursor":"c2","truncated":true})"},
      {"name matches", text(std::vector<NameMatch>{{"src/a.rs", "a.rs", proto::WorkspaceEntryKind::kFile, -3}}),
       R"([{"path":"src/a.rs","name":"a.rs","kind":"file","score":-3}])"},
      {"content match with two spans",
       text(ContentSearchResult{{{"a.rs", 3, 1, "let a = a;", {{4, 5}, {8, 9}}}}, false, true}),
       R"({"matches":[{"path":"a.rs","line":3,"column":1,"preview":"let a = a;","ranges":[[4,5],[8,9]]}],)"
       R"("truncated":false,"indexing":true})"},
      {"search warmth", text(WorkspaceSearchWarmth{WorkspaceSearchIndexState::kReady}), R"({"state":"ready"})"},
      {"empty file search", text(std::vector<FileSearchMatch>{}), "[]"},
      {"file search", text(std::vector<FileSearchMatch>{{"/home/a", true}}), R"([{"path":"/home/a","isDir":true}])"},
      {"home folders", text(HomeFolderSearchResult{{{"/home/p/x", "x", true}}, false}),
       R"({"matches":[{"path":"/home/p/x","relative":"x","isRepo":true}],"indexing":false})"},
      {"folders", text(proto::FolderListing{"/home", {{"p", true, false}}, false}),
       R"({"path":"/home","entries":[{"name":"p","isDir":true,"isRepo":false}],"truncated":false})"},
      {"drives", text(DriveList{{{"root", "/"}}}), R"({"drives":[{"name":"root","path":"/"}]})"},
      {"worktree settings without override",
       text(WorktreeSettingsView{{false, std::nullopt}, "/home/p/.wt", "/home/p/.wt", std::nullopt}),
       R"({"settings":{"useCustomDirectory":false,"customDirectory":null},"defaultDirectory":"/home/p/.wt",)"
       R"("effectiveDirectory":"/home/p/.wt","environmentOverride":null})"},
  });
}

TEST(FileRecords, TaggedResultsReadBack) {
  auto w = json::from_str<WorkspaceWriteResult>(R"({"status":"written","file":{"path":"a","contentHash":"h","size":1}})");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(std::get<WorkspaceWriteResult::Written>(w->result).file.path, "a");
  EXPECT_EQ(json::from_str<WorkspaceWriteResult>(R"({"status":"lost"})").error().message,
            "unknown variant `lost`, expected `conflict` or `written`");
  EXPECT_EQ(json::from_str<MatchRange>("[1]").error().message, "invalid length 1, expected a tuple of size 2");
}

TEST(ScmRecords, WrittenForms) {
  GithubRepo bare{"o/r", "https://x/o/r.git", "main", true, std::nullopt, 17, std::nullopt, std::nullopt, {}};
  GithubRepo full{"o/r", "u", "main", false, "d", 17, 9, "o", {"o", "p"}};
  proto::ChangeRequestComment top{"c1", "u", std::nullopt, true, {"me"}, "hi", "COMMENTED", "t1", "t2"};
  proto::CheckoutGitStatus status{"k1", "d1", "r1", true,
                                  {{"a", std::nullopt, proto::GitStatusWord::kModified, proto::GitStatusWord::kUnchanged}}};
  GitHistoryPage compared;
  compared.head_sha = "abc";
  compared.next_cursor = 0;
  compared.comparison = GitBranchComparison{"origin/main", 2, 0};
  check({
      {"history page, nothing known", text(GitHistoryPage{}),
       R"({"commits":[],"branchTips":[],"headSha":null,"nextCursor":null,"totalCount":null,"headCommitCount":null})"},
      {"history page, compared", text(compared),
       R"({"commits":[],"branchTips":[],"headSha":"abc","nextCursor":0,"totalCount":null,"headCommitCount":null,)"
       R"("comparison":{"base":"origin/main","ahead":2,"behind":0}})"},
      {"github repo, bare", text(bare),
       R"({"fullName":"o/r","cloneUrl":"https://x/o/r.git","defaultBranch":"main","private":true,"pushedAt":17})"},
      {"github repo, full", text(full),
       R"({"fullName":"o/r","cloneUrl":"u","defaultBranch":"main","private":false,"description":"d","pushedAt":17,)"
       R"("installationId":9,"account":"o","accounts":["o","p"]})"},
      {"top-level comment", text(top),
       R"({"id":"c1","url":"u","replyTo":null,"viewerDidAuthor":true,"author":{"login":"me"},"body":"hi",)"
       R"("state":"COMMENTED","createdAt":"t1","submittedAt":"t2"})"},
      {"no branches", text(std::vector<std::string>{}), "[]"},
      {"avatars", text(AvatarMap{{"a@x", "data:image/png;base64,AA=="}}), R"({"a@x":"data:image/png;base64,AA=="})"},
      {"git status, none", text(GitStatusItem{}), R"({"status":null})"},
      {"git status", text(GitStatusItem{status}),
       R"({"status":{"checkoutId":"k1","deviceId":"d1","revision":"r1","complete":true,"files":[{"path":"a",)"
       R"("oldPath":null,"index":"modified","worktree":"unchanged"}]}})"},
      {"commit credit", text(CommitCredit{true, false}), R"({"enabled":true,"cloud":false})"},
  });
}

}  // namespace
}  // namespace quarn::engine::rpc
