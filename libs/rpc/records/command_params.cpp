#include "rpc/records/command_params.h"

QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::OpenTerminalParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::RunCommandParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::CommandIdParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::BackgroundTaskParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::AwaitBackgroundParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::ListProjectActionsParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::UpsertProjectActionParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::DeleteProjectActionParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::RunProjectActionParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::TakeProjectActionSetupParams)
