#include "engine/rpc/records/harness_records.h"

QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::SkillCommand)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::SkillEntry)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::SlashCommand)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::HarnessUpdateStatus)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::ConsumeCodexResetCreditResult)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::OpenedTerminal)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::TerminalBusyState)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::ProjectActionList)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::ProjectActionRun)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::ToolOutput)
