#include "proto/harness_updates.h"

QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::HarnessUpdateProgress)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::HarnessUpdateError)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::HarnessCompatibility)
