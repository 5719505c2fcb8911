#include "store/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "rt/task.h"

namespace quarn::store {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Transfer {
  BodyStream* body = nullptr;
  std::vector<std::uint8_t> piece;
  std::size_t offset = 0;
  bool read_body = true;
  HttpResponse response;
  bool headers_done = false;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t room = size * count;
  while (t->offset == t->piece.size()) {
    auto next = (*t->body)();
    if (!next) return 0;
    t->piece = std::move(*next);
    t->offset = 0;
  }
  const std::size_t n = std::min(room, t->piece.size() - t->offset);
  std::memcpy(buffer, t->piece.data() + t->offset, n);
  t->offset += n;
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->read_body) t->response.body.insert(t->response.body.end(), data, data + n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx came before): start over.
    t->response.headers.clear();
    const auto sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        status = status * 10 + (line[i] - '0');
    }
    t->response.status = static_cast<std::uint16_t>(status);
    return n;
  }
  if (line.empty()) {
    if (t->response.status >= 200) t->headers_done = true;
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

std::expected<HttpResponse, TransportError> perform(const CurlOptions& options, HttpRequest& request,
                                                    bool read_body) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(TransportError{"couldn't start an HTTP request"});
  Transfer t;
  t.read_body = read_body;
  t.body = &request.body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count() * 1000));
  if (options.https_only) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  curl_off_t length = -1;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Content-Length")) length = static_cast<curl_off_t>(std::stoll(value));
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  if (request.body) {
    // The body goes as it is streamed, without waiting for "100 Continue".
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    if (length >= 0) curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, length);
  }
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (!(request.method == "PUT" && request.body)) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);

  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (t.headers_done && read_body) {
      t.response.body.clear();
      t.response.body_error = std::move(text);
      return std::move(t.response);
    }
    return std::unexpected(TransportError{std::move(text)});
  }
  return std::move(t.response);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

CurlHttpClient::CurlHttpClient(CurlOptions options) : options_(std::move(options)) {}

namespace detail {
// One request as a blocking-pool job: a named type holding its state by
// pointer, so only a pointer moves between the task and the pool.
struct CurlJob {
  struct State {
    CurlOptions options;
    HttpRequest request;
    bool read_body = true;
  };
  std::shared_ptr<State> state;
  std::expected<HttpResponse, TransportError> operator()() const {
    return perform(state->options, state->request, state->read_body);
  }
};
}  // namespace detail

boost::asio::awaitable<std::expected<HttpResponse, TransportError>> CurlHttpClient::send(HttpRequest request,
                                                                                         bool read_body) {
  // The handle lives in this frame: the pool job refers to it until it ends.
  const rt::Handle runtime = rt::Handle::current();
  detail::CurlJob job{std::make_shared<detail::CurlJob::State>(options_, std::move(request), read_body)};
  auto pending = rt::spawn_blocking(runtime, std::move(job));
  co_return co_await std::move(pending);
}

}  // namespace quarn::store
