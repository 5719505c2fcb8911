// "FetchToolBlob": a tool's sidecar file, fetched from the edge's blob store
// by its reference ("<owner>/<name>") with the account's token, answered as
// {"text": the body as text}.
//
//   install_tool_blob_arm(service, services);
//   auto text = co_await fetch_tool_sidecar(edge, "owner/name");
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/dochost/doc_host.h"
#include "engine/rpc/engine_rpc.h"
#include "engine/rpc/services.h"
#include "store/http_client.h"

namespace quarn::engine::rpc {

// Where blobs are fetched from; copied out of the document host per fetch.
struct BlobEdge {
  std::string base_url;
  dochost::TokenSource tokens;
  std::shared_ptr<store::HttpClient> http;
};

// Owner: 1 to 128 of [A-Za-z0-9_-]; name (after the first "/"): 1 to 200
// of [A-Za-z0-9#-.:_~].
[[nodiscard]] bool valid_blob_ref(std::string_view ref);

// The body as text (ill-formed UTF-8 replaced), or the failure's text:
// "bad blob ref: <ref>", "offline: no edge configured", "signed out",
// "access token temporarily unavailable: <why>", "sidecar fetch failed:
// <why>", "sidecar fetch: HTTP <status>", "sidecar body read failed: <why>".
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_tool_sidecar(std::optional<BlobEdge> edge,
                                                                                   std::string ref);

// The arm reads the edge from the document host's configuration; `http`
// empty: a curl client.
void install_tool_blob_arm(EngineRpc& service, const Services& services,
                           std::shared_ptr<store::HttpClient> http = nullptr);

}  // namespace quarn::engine::rpc
