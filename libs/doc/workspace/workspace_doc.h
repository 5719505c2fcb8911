// The older workspace document, read once to seed the registry document.
//
// A thin read-only handle on a replicated document with four root maps
// ("chats", "spaces", "devices", "sessions") whose entries are rows. Each
// reader decodes every row of its map, skips a malformed one with the warning
// "skipping malformed workspace row" (container, row, error), converts the
// rest into entities and sorts them byte-wise by id (sessions by chat id).
//
//   WorkspaceDoc ws(document);                 // bytes already imported
//   auto all = ws.read_all();                  // devices, spaces, chats, sessions
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "doc/doc_error.h"
#include "proto/entities.h"

namespace quarn::crdt {
class Document;
}

namespace quarn::doc::workspace {

struct WorkspaceContents {
  std::vector<proto::Device> devices;
  std::vector<proto::Space> spaces;
  std::vector<proto::Chat> chats;
  std::vector<proto::Session> sessions;
};

class WorkspaceDoc {
 public:
  explicit WorkspaceDoc(std::shared_ptr<crdt::Document> doc) : doc_(std::move(doc)) {}

  [[nodiscard]] std::expected<std::vector<proto::Chat>, DocError> read_chats() const;
  [[nodiscard]] std::expected<std::vector<proto::Space>, DocError> read_spaces() const;
  [[nodiscard]] std::expected<std::vector<proto::Device>, DocError> read_devices() const;
  [[nodiscard]] std::expected<std::vector<proto::Session>, DocError> read_sessions() const;
  [[nodiscard]] std::expected<WorkspaceContents, DocError> read_all() const;

 private:
  std::shared_ptr<crdt::Document> doc_;
};

}  // namespace quarn::doc::workspace
