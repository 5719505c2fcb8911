#include "rpc/records/queue_params.h"

QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::AttachmentTransfer)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::QueueMessageParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::QueuedMessageParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::BeginQueuedMessageEditParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::RenewQueuedMessageEditParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::FinishQueuedMessageEditParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::QueueCommandParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::RelayCommandParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::UploadChunkParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::UploadCommitParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::ReadAttachmentChunkParams)
