// The wire record of AttachmentChunk, the answer of ReadAttachmentChunk and
// ReadChatImageChunk: {"name", "mimeType", "data", "nextOffset", "done"}.
// Apart from attachment_chunk.h so that users of the store do not compile
// the record codec.
#pragma once

#include "engine/uploads/attachment_chunk.h"
#include "proto/json_support.h"

namespace quarn::json {

QUARN_PROTO_RECORD(engine::uploads::AttachmentChunk, "AttachmentChunk", field("name", &T::name),
                   field("mimeType", &T::mime_type), field("data", &T::data),
                   field("nextOffset", &T::next_offset), field("done", &T::done));

}  // namespace quarn::json
