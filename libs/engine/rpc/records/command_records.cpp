#include "engine/rpc/records/command_records.h"

QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::commands::CommandOutcome)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::commands::CommandStatus)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::FileChunk)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::LocalImportStatus)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::TitleSettings)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::NativeSubagents)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::AgentLoginCallbackReply)
