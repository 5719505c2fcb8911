// HttpClient on libcurl. Each request runs in a blocking-pool job of the
// runtime (curl's easy interface), so the awaiting task's worker stays free.
#pragma once

#include <string>

#include "store/http_client.h"

namespace quarn::store {

struct CurlOptions {
  // Sent as "User-Agent" with every request.
  std::string user_agent = "quarn";
  // Refuse anything but https addresses (and https redirects).
  bool https_only = false;
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlOptions options = {});
  boost::asio::awaitable<std::expected<HttpResponse, TransportError>> send(HttpRequest request,
                                                                           bool read_body) override;

 private:
  CurlOptions options_;
};

}  // namespace quarn::store
