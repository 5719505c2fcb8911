#include "engine/rpc/helpers.h"

#include "base/json/codec.h"
#include "base/json/reader.h"
#include "base/text.h"
#include "doc/session_doc.h"
#include "proto/entities.h"
#include "proto/json_support.h"
#include "store/curl_http_client.h"
#include "store/docs_store.h"

namespace quarn::engine::rpc {

std::expected<proto::SandboxLevel, json::DecodeError> read_sandbox_level(const json::Value& v) {
  return json::Codec<proto::SandboxLevel>::read(json::In(v));
}

std::expected<proto::AccessMode, json::DecodeError> read_access_mode(const json::Value& v) {
  return json::Codec<proto::AccessMode>::read(json::In(v));
}

std::expected<void, core::EngineError> save_doc_snapshot(store::DocsStore& store, std::string_view doc_id,
                                                         const doc::SessionDoc& doc,
                                                         std::atomic<std::uint64_t>& last_snapshot_size) {
  auto bytes = doc.export_snapshot();
  if (!bytes) return std::unexpected(core::EngineError(bytes.error()));
  auto saved = store.save_snapshot(doc_id, *bytes);
  if (!saved) return std::unexpected(core::EngineError::store(saved.error().message()));
  last_snapshot_size.store(bytes->size());
  return {};
}

std::expected<std::optional<KnownBaseline>, qrpc::RpcError> read_known_baseline(const json::Value& params) {
  const json::Value* known = params.is_object() ? params.get_object().if_contains("known") : nullptr;
  if (known == nullptr) return std::nullopt;
  const json::In in(*known);
  auto fail = [](json::DecodeError e) { return std::unexpected(qrpc::RpcError::bad_params(std::move(e.message))); };
  if (!known->is_array()) return fail(in.invalid_type("a sequence"));
  KnownBaseline out;
  for (const json::Value& element : known->get_array()) {
    const json::In pair = in.child(element);
    if (!element.is_array()) return fail(pair.invalid_type("a tuple of size 2"));
    const json::Array& a = element.get_array();
    if (a.size() != 2) return fail(pair.invalid_length(a.size(), "a tuple of size 2"));
    auto id = json::Codec<std::string>::read(pair.child(a[0]));
    if (!id) return fail(std::move(id.error()));
    auto count = json::Codec<std::uint64_t>::read(pair.child(a[1]));
    if (!count) return fail(std::move(count.error()));
    out.emplace_back(std::move(*id), *count);
  }
  return out;
}

std::vector<std::string> chat_working_directories(const std::vector<proto::Chat>& chats) {
  std::vector<std::string> out;
  for (const proto::Chat& c : chats)
    if (c.cwd) out.push_back(*c.cwd);
  return out;
}

std::shared_ptr<CloudClient> new_cloud_client(std::string base_url, std::string bearer) {
  if (base::trim(bearer).empty()) return nullptr;
  static const std::shared_ptr<store::HttpClient> http = std::make_shared<store::CurlHttpClient>();
  return std::make_shared<CloudClient>(CloudClient{std::move(base_url), std::move(bearer), http});
}

}  // namespace quarn::engine::rpc
