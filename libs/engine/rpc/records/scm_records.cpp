#include "engine/rpc/records/scm_records.h"

QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::GitBranchComparison)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::GitHistoryPage)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::GitStatusItem)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::CommitCredit)
