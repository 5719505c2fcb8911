// A small HTTP client interface for the edge's attachment store: one request
// with an optional streamed body, a time-out, and a response read whole.
// CurlHttpClient (curl_http_client.h) implements it; tests may wrap it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quarn::store {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Hands the request body out piece by piece; none once it is exhausted.
using BodyStream = std::function<std::optional<std::vector<std::uint8_t>>()>;

struct HttpRequest {
  std::string method;
  std::string url;
  // Sent in this order.
  Headers headers;
  // The whole request, from connecting to the last byte of the response.
  std::chrono::seconds timeout{30};
  // The body, when the request has one; its length goes in a header.
  BodyStream body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  Headers headers;
  std::vector<std::uint8_t> body;
  // Set when the status and headers came but reading the body failed.
  std::optional<std::string> body_error;

  // The first header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
};

// A failure before a response came: no connection, time-out, broken body.
struct TransportError {
  std::string text;
};

// Sends requests; implementations are safe from any thread and let several
// requests run at once.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // `read_body` false leaves the response body unread.
  virtual boost::asio::awaitable<std::expected<HttpResponse, TransportError>> send(HttpRequest request,
                                                                                   bool read_body) = 0;
};

}  // namespace quarn::store
