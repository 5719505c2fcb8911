// Rebuilding a document from the current state of another: a new document
// whose deep value and container kinds equal the source's, written as fresh
// operations by one peer in one commit. None of the source's history or
// version travels, so the copy is as small as its state. Thin rebuilds of
// long-lived documents start from it.
//
//   auto thin = encoding::copy_current_state(*doc);
//   if (thin) store((*thin)->export_snapshot().value());
//
// Safe from any thread; the source is only read (committed state plus its
// open transaction, as every read sees it).
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "crdt/document.h"

namespace quarn::crdt::encoding {

// A new document holding the source's current state, with the given peer id
// (a random one when absent). Child containers get new ids.
[[nodiscard]] std::expected<std::shared_ptr<Document>, CrdtError> copy_current_state(
    const Document& source, std::optional<PeerId> peer = std::nullopt);

}  // namespace quarn::crdt::encoding
