#include "doc/workspace/workspace_doc.h"

#include <algorithm>

#include "crdt/document.h"
#include "crdt/value_json.h"
#include "doc/internal/log.h"
#include "doc/workspace/rows.h"

namespace quarn::doc::workspace {
namespace {

template <class Entity, class Decode, class Convert, class Key>
std::vector<Entity> read_map(const crdt::Document& doc, std::string_view name, Decode decode, Convert convert,
                             Key key) {
  json::Value all = crdt::value_to_json(doc.get_map(name).get_deep_value());
  std::vector<Entity> out;
  if (!all.is_object()) return out;
  const auto& members = all.get_object();
  out.reserve(members.size());
  for (const auto& kv : members) {
    auto raw = decode(kv.value());
    if (!raw) {
      internal::warn_on("quarn_doc::workspace", "skipping malformed workspace row",
                        {{"container", name}, {"row", std::string_view(kv.key())}, {"error", raw.error()}});
      continue;
    }
    out.push_back(convert(std::move(*raw)));
  }
  std::stable_sort(out.begin(), out.end(), [&](const Entity& a, const Entity& b) { return key(a) < key(b); });
  return out;
}

}  // namespace

std::expected<std::vector<proto::Chat>, DocError> WorkspaceDoc::read_chats() const {
  return read_map<proto::Chat>(*doc_, "chats", decode_chat, chat_from,
                               [](const proto::Chat& c) -> const std::string& { return c.id; });
}

std::expected<std::vector<proto::Space>, DocError> WorkspaceDoc::read_spaces() const {
  return read_map<proto::Space>(*doc_, "spaces", decode_space, space_from,
                                [](const proto::Space& s) -> const std::string& { return s.id; });
}

std::expected<std::vector<proto::Device>, DocError> WorkspaceDoc::read_devices() const {
  return read_map<proto::Device>(*doc_, "devices", decode_device, device_from,
                                 [](const proto::Device& d) -> const std::string& { return d.id; });
}

std::expected<std::vector<proto::Session>, DocError> WorkspaceDoc::read_sessions() const {
  return read_map<proto::Session>(*doc_, "sessions", decode_session, session_from,
                                  [](const proto::Session& s) -> const std::string& { return s.chat_id; });
}

std::expected<WorkspaceContents, DocError> WorkspaceDoc::read_all() const {
  WorkspaceContents out;
  auto devices = read_devices();
  if (!devices) return std::unexpected(devices.error());
  auto spaces = read_spaces();
  if (!spaces) return std::unexpected(spaces.error());
  auto chats = read_chats();
  if (!chats) return std::unexpected(chats.error());
  auto sessions = read_sessions();
  if (!sessions) return std::unexpected(sessions.error());
  out.devices = std::move(*devices);
  out.spaces = std::move(*spaces);
  out.chats = std::move(*chats);
  out.sessions = std::move(*sessions);
  return out;
}

}  // namespace quarn::doc::workspace
