#include "doc/registry/records_json.h"

QUARN_PROTO_DEFINE_RECORD_IO(quarn::doc::registry::HlcClock)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::doc::registry::RegistryRow)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::doc::registry::RowOp)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::doc::registry::PendingBatch)
