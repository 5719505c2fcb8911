#include "proto/update_records.h"

QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::TransactionReport)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::PreviewService)
