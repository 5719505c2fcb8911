#include "engine/uploads/chunk_record.h"

QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::uploads::AttachmentChunk)
