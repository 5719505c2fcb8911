#include "harness/harness_info_codec.h"

QUARN_PROTO_DEFINE_RECORD_IO(quarn::harness::HarnessInfo)
