#include "store/attachment_store.h"

#include <algorithm>
#include <memory>

#include "base/crypto.h"

namespace quarn::store::attachment_store {

namespace {

constexpr auto kGetTimeout = std::chrono::seconds(2700);
constexpr auto kDeleteTimeout = std::chrono::seconds(30);


bool ok_status(std::uint16_t status) { return status >= 200 && status <= 299; }

Headers auth(const std::string& token) { return Headers{{"Authorization", "Bearer " + token}}; }

// Visible ASCII text (with inner spaces), as a header value we can compare.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

namespace detail {

// The file being uploaded and how far its pieces went.
struct UploadStream {
  std::vector<std::uint8_t> bytes;
  std::size_t next = 0;
  std::uint64_t sent = 0;
  std::string upload_id, file_name;
  Progress progress;
};

// Hands out piece after piece and reports each as it goes to the request.
struct PieceSource {
  std::shared_ptr<UploadStream> s;
  std::optional<std::vector<std::uint8_t>> operator()() const {
    const std::size_t begin = s->next * kPieceBytes;
    if (begin >= s->bytes.size()) return std::nullopt;
    const std::size_t end = std::min(begin + kPieceBytes, s->bytes.size());
    ++s->next;
    std::vector<std::uint8_t> piece(s->bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                                    s->bytes.begin() + static_cast<std::ptrdiff_t>(end));
    s->sent += piece.size();
    if (s->progress) s->progress(s->upload_id, s->file_name, s->sent, s->bytes.size());
    return piece;
  }
};

}  // namespace detail

std::string PutError::message() const { return kind == Kind::NoStore ? "the edge has no attachment store" : text; }

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return base::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string blob_url(std::string_view base, std::string_view chat_id, std::string_view upload_id) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += "/blob/";
  url += percent_encode_segment(chat_id);
  url += "/attachments/";
  url += percent_encode_segment(upload_id);
  return url;
}

std::optional<PutError> put_status_error(std::uint16_t status) {
  using K = PutError::Kind;
  if (ok_status(status)) return std::nullopt;
  switch (status) {
    case 400:
    case 403:
    case 411:
      return PutError{K::Permanent, "the file was refused (HTTP " + std::to_string(status) + ")"};
    case 404:
    case 405:
      return PutError{K::NoStore, {}};
    case 413:
      return PutError{K::Permanent, "the file is too large to send to this machine"};
    case 507:
      return PutError{K::Permanent,
                      "too many files are waiting for Cloud machines to collect them; retry once one has"};
    default:
      return PutError{K::Transient, "upload HTTP " + std::to_string(status)};
  }
}

std::chrono::seconds put_timeout(std::uint64_t size) {
  return std::chrono::seconds(120 + static_cast<std::int64_t>(size / 16'384));
}

boost::asio::awaitable<std::expected<void, PutError>> put(HttpClient& client, std::string url, std::string token,
                                                          std::vector<std::uint8_t> bytes, std::string upload_id,
                                                          std::string file_name, Progress progress) {
  if (bytes.size() > kMaxFileBytes)
    co_return std::unexpected(PutError{PutError::Kind::Permanent, "the file is too large to send to this machine"});
  const std::uint64_t total = bytes.size();
  HttpRequest request;
  request.method = "PUT";
  request.url = std::move(url);
  request.headers = auth(token);
  request.headers.emplace_back("Content-Length", std::to_string(total));
  request.headers.emplace_back("Content-Type", "application/octet-stream");
  request.headers.emplace_back(std::string(kChecksumHeader), sha256_hex(bytes));
  request.timeout = put_timeout(total);

  auto stream = std::make_shared<detail::UploadStream>();
  stream->bytes = std::move(bytes);
  stream->upload_id = std::move(upload_id);
  stream->file_name = std::move(file_name);
  stream->progress = std::move(progress);
  request.body = detail::PieceSource{std::move(stream)};

  auto pending = client.send(std::move(request), false);
  auto response = co_await std::move(pending);
  if (!response)
    co_return std::unexpected(PutError{PutError::Kind::Transient, "upload failed: " + response.error().text});
  if (auto failure = put_status_error(response->status)) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, PutError>();
}

boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, std::string>> get(HttpClient& client,
                                                                                                std::string url,
                                                                                                std::string token) {
  using Out = std::expected<std::optional<std::vector<std::uint8_t>>, std::string>;
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = auth(token);
  request.timeout = kGetTimeout;
  auto pending = client.send(std::move(request), true);
  auto response = co_await std::move(pending);
  if (!response) co_return std::unexpected("download failed: " + response.error().text);
  const std::uint16_t status = response->status;
  if (status == 403 || status == 404 || status == 405) co_return Out(std::nullopt);
  if (!ok_status(status)) co_return std::unexpected("download HTTP " + std::to_string(status));
  std::optional<std::string> checksum = response->header(kChecksumHeader);
  if (checksum && !visible_ascii(*checksum)) checksum.reset();
  if (response->body_error) co_return std::unexpected("download body failed: " + *response->body_error);
  if (checksum && sha256_hex(response->body) != *checksum)
    co_return std::unexpected(std::string("downloaded bytes don't match their checksum"));
  co_return Out(std::move(response->body));
}

boost::asio::awaitable<std::expected<void, std::string>> delete_file(HttpClient& client, std::string url,
                                                                     std::string token) {
  HttpRequest request;
  request.method = "DELETE";
  request.url = std::move(url);
  request.headers = auth(token);
  request.timeout = kDeleteTimeout;
  auto pending = client.send(std::move(request), false);
  auto response = co_await std::move(pending);
  if (!response) co_return std::unexpected("delete failed: " + response.error().text);
  if (!ok_status(response->status)) co_return std::unexpected("delete HTTP " + std::to_string(response->status));
  co_return std::expected<void, std::string>();
}

}  // namespace quarn::store::attachment_store
