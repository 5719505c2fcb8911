// The client side of the edge's attachment store, the file drop through
// which a held send's staged files reach a chat's Cloud host.
//
//   auto url = attachment_store::blob_url(edge, chat_id, upload_id);
//   auto r = co_await attachment_store::put(client, url, token, bytes, upload_id, name, progress);
//   if (!r && r.error().kind == PutError::Kind::NoStore) ...   // send over the peer link
//
// Files travel with their SHA-256 in the header "x-quarn-sha256" both ways.
// Nothing is kept between calls; requests run concurrently; failures are
// returned, never retried here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "store/http_client.h"

namespace quarn::store::attachment_store {

// The largest file put sends (32 MiB).
inline constexpr std::uint64_t kMaxFileBytes = 33'554'432;
// The body is handed to the request in pieces of 256 KiB.
inline constexpr std::size_t kPieceBytes = 262'144;
inline constexpr std::string_view kChecksumHeader = "x-quarn-sha256";

// Why an upload did not store the file.
struct PutError {
  enum class Kind {
    Transient,  // worth trying again later
    Permanent,  // retrying won't help; `text` is shown to the person
    NoStore,    // this edge has no attachment store: use the peer link
  };
  Kind kind = Kind::Transient;
  std::string text;

  [[nodiscard]] std::string message() const;
  friend bool operator==(const PutError&, const PutError&) = default;
};

// Called once per piece handed to the request: upload id, file name, bytes
// sent so far, total bytes.
using Progress = std::function<void(std::string_view, std::string_view, std::uint64_t, std::uint64_t)>;

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

// One path segment percent-encoded: ASCII letters, digits, "-", ".", "_"
// and "~" stay; every other byte becomes "%" and two upper-case hex digits.
[[nodiscard]] std::string percent_encode_segment(std::string_view text);

// "<base without trailing slashes>/blob/<chat id>/attachments/<upload id>",
// each id percent-encoded as one path segment.
[[nodiscard]] std::string blob_url(std::string_view base, std::string_view chat_id, std::string_view upload_id);

// None for a success status; the failure an upload status stands for.
[[nodiscard]] std::optional<PutError> put_status_error(std::uint16_t status);

// 120 s plus one second per whole 16 KiB.
[[nodiscard]] std::chrono::seconds put_timeout(std::uint64_t size);

// Uploads a file (refused before any request above kMaxFileBytes).
boost::asio::awaitable<std::expected<void, PutError>> put(HttpClient& client, std::string url, std::string token,
                                                          std::vector<std::uint8_t> bytes, std::string upload_id,
                                                          std::string file_name, Progress progress);

// Downloads a file: its bytes, none when the store doesn't have it, or an
// error text. A checksum header that doesn't match refuses the whole file.
boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, std::string>> get(HttpClient& client,
                                                                                                std::string url,
                                                                                                std::string token);

// Deletes a stored file.
boost::asio::awaitable<std::expected<void, std::string>> delete_file(HttpClient& client, std::string url,
                                                                     std::string token);

}  // namespace quarn::store::attachment_store
