#include "engine/rpc/tool_blob.h"

#include "base/utf8.h"
#include "engine/core/http_error.h"
#include "rpc/records/chat_params.h"
#include "rpc/records/params.h"
#include "store/attachment_store.h"
#include "store/curl_http_client.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::rpc {
namespace {

using qrpc::RpcError;
using qrpc::RpcReply;
using Fetched = std::expected<std::string, std::string>;

constexpr std::size_t kMaxOwner = 128;
constexpr std::size_t kMaxName = 200;

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool owner_char(char c) { return alnum(c) || c == '-' || c == '_'; }
bool name_char(char c) {
  return alnum(c) || c == '#' || c == '-' || c == '.' || c == ':' || c == '_' || c == '~';
}

std::string why(core::HttpError::Kind kind, std::string text) {
  core::HttpError e;
  e.kind = kind;
  e.text = std::move(text);
  return core::describe_http_error(std::move(e));
}

}  // namespace

bool valid_blob_ref(std::string_view ref) {
  const auto slash = ref.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view owner = ref.substr(0, slash);
  const std::string_view name = ref.substr(slash + 1);
  if (owner.empty() || owner.size() > kMaxOwner || name.empty() || name.size() > kMaxName) return false;
  for (char c : owner) {
    if (!owner_char(c)) return false;
  }
  for (char c : name) {
    if (!name_char(c)) return false;
  }
  return true;
}

boost::asio::awaitable<Fetched> fetch_tool_sidecar(std::optional<BlobEdge> edge, std::string ref) {
  if (!valid_blob_ref(ref)) co_return std::unexpected("bad blob ref: " + ref);
  if (!edge || edge->base_url.empty()) co_return std::unexpected(std::string("offline: no edge configured"));
  auto asking = edge->tokens();
  auto token = co_await std::move(asking);
  if (!token) co_return std::unexpected("access token temporarily unavailable: " + token.error());
  if (!*token) co_return std::unexpected(std::string("signed out"));

  std::string_view base = edge->base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  const auto slash = ref.find('/');
  store::HttpRequest request;
  request.method = "GET";
  request.url = std::string(base) + "/blob/" + ref.substr(0, slash) + "/" +
                store::attachment_store::percent_encode_segment(std::string_view(ref).substr(slash + 1));
  request.headers.emplace_back("Authorization", "Bearer " + **token);
  auto sending = edge->http->send(std::move(request), true);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected("sidecar fetch failed: " + why(core::HttpError::Kind::kConnect, sent.error().text));
  if (sent->status < 200 || sent->status > 299) {
    co_return std::unexpected("sidecar fetch: HTTP " + std::to_string(sent->status));
  }
  if (sent->body_error) co_return std::unexpected("sidecar body read failed: " + why(core::HttpError::Kind::kBody, *sent->body_error));
  const std::string_view bytes(reinterpret_cast<const char*>(sent->body.data()), sent->body.size());
  co_return base::from_utf8_lossy(bytes);
}

namespace {

std::optional<BlobEdge> edge_of(const dochost::DocHost& docs, const std::shared_ptr<store::HttpClient>& http) {
  const auto& edge = docs.config().edge;
  if (!edge) return std::nullopt;
  return BlobEdge{edge->address, edge->token_source, http};
}

Async fetch_tool_blob(std::shared_ptr<dochost::DocHost> docs, std::shared_ptr<store::HttpClient> http,
                      json::Value params) {
  auto read = ::quarn::rpc::records::parse_params<::quarn::rpc::records::FetchToolBlobParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto fetching = fetch_tool_sidecar(edge_of(*docs, http), std::move(read->blob_ref));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(RpcError::plain(fetched.error()));
  co_return RpcReply::value(json::Object{{"text", json::Value(std::move(*fetched))}});
}

}  // namespace

void install_tool_blob_arm(EngineRpc& service, const Services& services, std::shared_ptr<store::HttpClient> http) {
  if (!http) http = std::make_shared<store::CurlHttpClient>();
  std::shared_ptr<dochost::DocHost> docs = services.docs;
  service.set_handler("FetchToolBlob", [docs, http](EngineRpc&, std::string_view, json::Value params) -> Async {
    return fetch_tool_blob(docs, http, std::move(params));
  });
}

}  // namespace quarn::engine::rpc
