// The change-request records of workspace_records.h and their CI summary.
// Kept apart from workspace_records.cpp so that neither source grows heavy:
// every record costs a reader and a writer per field to compile.
#include "proto/workspace_records.h"

#include "base/text.h"

namespace quarn::proto {
namespace {

bool any_of_words(std::string_view w, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (w == s) return true;
  }
  return false;
}

}  // namespace

ChangeRequestCi change_request_ci_from_checks(std::span<const ChangeRequestCheck> checks) {
  if (checks.empty()) return ChangeRequestCi::kNoChecks;
  bool all_settled = true;
  bool all_skipped = true;
  for (const auto& check : checks) {
    std::string_view source = check.status;
    if (!check.conclusion.empty()) {
      source = check.conclusion;
    } else if (check.state && !check.state->empty()) {
      source = *check.state;
    }
    std::string word = base::to_ascii_upper(source);
    if (any_of_words(word, {"ERROR", "FAILURE", "TIMED_OUT", "CANCELLED", "ACTION_REQUIRED", "STARTUP_FAILURE"})) {
      return ChangeRequestCi::kFailed;
    }
    if (!any_of_words(word, {"SUCCESS", "NEUTRAL", "SKIPPED"})) all_settled = false;
    if (!any_of_words(word, {"NEUTRAL", "SKIPPED"})) all_skipped = false;
  }
  if (!all_settled) return ChangeRequestCi::kPending;
  return all_skipped ? ChangeRequestCi::kSkipped : ChangeRequestCi::kPassed;
}

}  // namespace quarn::proto

QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ChangeRequestActor)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ChangeRequestListItem)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ChangeRequestCommentRef)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ChangeRequestComment)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ChangeRequestReviewThread)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ChangeRequestFile)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ChangeRequestCheck)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ChangeRequestSignals)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ChangeRequestSummary)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::CheckoutChangeRequestStatus)
