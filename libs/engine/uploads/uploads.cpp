#include "engine/uploads/uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"
#include "engine/internal/file_io.h"
#include "engine/uploads/internal/fs_util.h"
#include "engine/uploads/internal/inner.h"

namespace quarn::engine::uploads {
namespace fs = std::filesystem;
using core::EngineError;
using internal::path_text;

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

EngineError message(std::string_view text) { return EngineError::other(std::string(text)); }

std::expected<fs::path, EngineError> staging_dir(const UploadsInner& inner, std::string_view upload_id) {
  if (!is_valid_upload_id(upload_id)) return std::unexpected(message("Invalid upload id"));
  return inner.tmp / upload_id;
}

// The chunk index a staging entry's name gives: "{digits}.b64", the digits
// optionally after "+", within 64 bits.
std::optional<std::uint64_t> chunk_index(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "b64") return std::nullopt;
  std::string_view stem = name.substr(0, dot);
  if (stem.starts_with('+')) stem.remove_prefix(1);
  if (stem.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), value);
  if (ec != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
  return value;
}

struct Chunk {
  std::uint64_t index;
  fs::path path;
};

// The chunk files of a staging folder, in listing order; a folder that
// cannot be listed has none.
std::vector<Chunk> list_chunks(const fs::path& dir) {
  std::vector<Chunk> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (auto index = chunk_index(name)) out.push_back({*index, it->path()});
  }
  return out;
}

std::int64_t to_nanos(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * kNanosPerSecond + t.tv_nsec;
}

// The newest modification time among the entries directly inside a staging
// entry, else the entry's own; links are not followed.
std::optional<std::int64_t> last_change(const fs::path& entry) {
  std::optional<std::int64_t> newest;
  std::error_code ec;
  fs::directory_iterator it(entry, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    newest = std::max(newest.value_or(to_nanos(st.st_mtim)), to_nanos(st.st_mtim));
  }
  if (newest) return newest;
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
  return to_nanos(st.st_mtim);
}

// Removes the staging folders whose chunks have not changed for longer than
// the staging lifetime. Plain files (left-over fetched bytes) stay.
void sweep(const UploadsInner& inner) {
  const base::Clock& clock = inner.options.clock ? *inner.options.clock : base::system_clock();
  const base::UtcTime now = clock.now();
  const std::int64_t now_ns = now.seconds * kNanosPerSecond + now.nanos;
  std::error_code ec;
  fs::directory_iterator it(inner.tmp, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    const auto changed = last_change(entry);
    if (!changed || now_ns - *changed <= kStagingTtlSeconds * kNanosPerSecond) continue;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) internal::remove_tree(entry);
  }
}

// floor(3 * n / 4) without overflow: what base64 text of n characters decodes to at most.
std::uint64_t decoded_estimate(std::uint64_t n) { return n / 4 * 3 + n % 4 * 3 / 4; }

EngineError base64_failure(const base::Base64Error& error) {
  return EngineError::other(fmt::format("upload is not valid base64: {}", error.message()));
}

// Decodes the joined chunk texts piece by piece, writing the bytes to `out`
// while they stay within the limit. The last group is held back until the
// end, so padding is only accepted where the whole text ends.
class StreamingDecoder {
 public:
  explicit StreamingDecoder(internal::TempFile& out) : out_(out) {}

  // Adds the next trimmed chunk text; an I/O error of the output stops at once.
  [[nodiscard]] std::expected<void, EngineError> feed(std::string_view text) {
    if (invalid_) return {};
    carry_.append(text);
    if (carry_.empty()) return {};
    const std::size_t whole = (carry_.size() - 1) / 4 * 4;
    auto done = decode(std::string_view(carry_).substr(0, whole), /*last=*/false);
    carry_.erase(0, whole);
    return done;
  }

  [[nodiscard]] std::expected<void, EngineError> finish() {
    if (invalid_ || carry_.empty()) return {};
    return decode(carry_, /*last=*/true);
  }

  // Whether the text was found not to be base64 (the exact reason comes from
  // decoding the whole text once more).
  [[nodiscard]] bool invalid() const { return invalid_; }
  [[nodiscard]] std::uint64_t decoded() const { return decoded_; }

 private:
  std::expected<void, EngineError> decode(std::string_view piece, bool last) {
    if (piece.empty()) return {};
    if (!last && piece.find('=') != std::string_view::npos) {
      invalid_ = true;
      return {};
    }
    auto bytes = base::base64_decode(piece);
    if (!bytes) {
      invalid_ = true;
      return {};
    }
    decoded_ += bytes->size();
    if (decoded_ > kMaxUploadBytes) return {};
    auto w = out_.write(*bytes);
    if (!w) return std::unexpected(EngineError(std::move(w.error())));
    return {};
  }

  internal::TempFile& out_;
  std::string carry_;
  std::uint64_t decoded_ = 0;
  bool invalid_ = false;
};

// A chunk's text, trimmed; a read failure or text that is not UTF-8 is an I/O error.
std::expected<std::string, EngineError> chunk_text(const fs::path& path) {
  auto text = engine::internal::read_whole_file(path);
  if (!text) return std::unexpected(EngineError(std::move(text.error())));
  if (!base::is_valid_utf8(*text)) {
    return std::unexpected(EngineError(core::IoError::other("stream did not contain valid UTF-8")));
  }
  const std::string_view trimmed = base::trim(*text);
  if (trimmed.size() == text->size()) return std::move(*text);
  return std::string(trimmed);
}

// Why the joined text is not base64, as the decoder of the whole text says.
EngineError exact_base64_failure(const std::vector<Chunk>& chunks) {
  std::string joined;
  for (const Chunk& chunk : chunks) {
    auto text = chunk_text(chunk.path);
    if (!text) return text.error();
    joined.append(*text);
  }
  auto decoded = base::base64_decode(joined);
  if (!decoded) return base64_failure(decoded.error());
  // The chunks changed under us and now decode: report the first reading.
  return base64_failure(base::Base64Error{base::Base64Error::Kind::kInvalidPadding});
}

bool same_root(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || internal::path_components(a.native()) == internal::path_components(b.native());
}

// Whether the final part of a foreign path looks like a stored name:
// 8 ASCII letters or digits, "-", at least one more character, already safe.
bool looks_stored(std::string_view name) {
  if (name.size() < 10 || name[8] != '-' || name.find('-') != 8) return false;
  for (char c : name.substr(0, 8)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return safe_file_name(name) == name;
}

}  // namespace

Uploads Uploads::from_root_with_fallback(fs::path root, std::optional<fs::path> fallback, UploadsOptions options) {
  auto inner = std::make_shared<UploadsInner>(std::move(root), std::move(options));
  if (fallback) inner->read_only_roots.push_back(std::move(*fallback));
  return Uploads(std::move(inner));
}

const fs::path& Uploads::root() const { return inner_->root; }
const fs::path& Uploads::tmp() const { return inner_->tmp; }

void Uploads::add_read_only_root(const fs::path& path) const {
  std::unique_lock lock(inner_->roots_lock);
  for (const fs::path& listed : inner_->read_only_roots) {
    if (same_root(listed, path)) return;
  }
  inner_->read_only_roots.push_back(path);
}

std::vector<fs::path> Uploads::read_only_roots() const {
  std::shared_lock lock(inner_->roots_lock);
  return inner_->read_only_roots;
}

std::expected<void, EngineError> Uploads::append(std::string_view upload_id, std::string_view data,
                                                 std::optional<std::uint64_t> seq) const {
  QUARN_ASSIGN_OR_RETURN(const fs::path dir, staging_dir(*inner_, upload_id));
  sweep(*inner_);
  QUARN_TRY(internal::create_folder(dir));

  const std::vector<Chunk> chunks = list_chunks(dir);
  std::uint64_t index = 0;
  if (seq) {
    index = *seq;
  } else if (!chunks.empty()) {
    const std::uint64_t largest =
        std::max_element(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) {
          return a.index < b.index;
        })->index;
    index = largest == UINT64_MAX ? largest : largest + 1;
  }
  if (index > kMaxChunkIndex) return std::unexpected(message("Invalid chunk index"));

  std::uint64_t staged = data.size();
  for (const Chunk& chunk : chunks) {
    if (chunk.index == index) continue;
    struct stat st {};
    if (::stat(chunk.path.c_str(), &st) == 0) staged += static_cast<std::uint64_t>(st.st_size);
  }
  if (decoded_estimate(staged) > kMaxUploadBytes) {
    internal::remove_tree(dir);
    return std::unexpected(message("Upload too large"));
  }
  // Through a temporary file, so a failed write never leaves a cut chunk.
  return internal::write_atomically(dir / fmt::format("{:06}.b64", index), data, /*flush=*/false,
                                    /*persist_message=*/false);
}

std::expected<std::string, EngineError> Uploads::commit(std::string_view upload_id, std::string_view file_name) const {
  QUARN_ASSIGN_OR_RETURN(const fs::path dir, staging_dir(*inner_, upload_id));
  std::vector<Chunk> chunks = list_chunks(dir);
  if (chunks.empty()) return std::unexpected(message("Unknown or expired upload"));
  std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.index < b.index; });

  // The stored file is written beside its final name and renamed into place,
  // so readers never see a partial file and a failure leaves the old one.
  QUARN_TRY(internal::create_folder(inner_->root));
  auto temp = internal::TempFile::create_in(inner_->root);
  if (!temp) return std::unexpected(EngineError(std::move(temp.error())));
  StreamingDecoder decoder(*temp);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    if (chunks[k].index != k) return std::unexpected(message("Upload is missing a chunk"));
    QUARN_ASSIGN_OR_RETURN(const std::string text, chunk_text(chunks[k].path));
    QUARN_TRY(decoder.feed(text));
  }
  QUARN_TRY(decoder.finish());
  if (decoder.invalid()) return std::unexpected(exact_base64_failure(chunks));
  if (decoder.decoded() > kMaxUploadBytes) {
    internal::remove_tree(dir);
    return std::unexpected(message("Upload too large"));
  }

  const fs::path target = inner_->root / stored_name(upload_id, file_name);
  QUARN_TRY(internal::sync_and_persist(*temp, target));
  internal::remove_tree(dir);
  return path_text(target);
}

std::expected<std::string, EngineError> Uploads::commit_fetched(std::string_view upload_id, std::string_view file_name,
                                                                std::string_view bytes) const {
  QUARN_TRY(staging_dir(*inner_, upload_id));
  if (bytes.size() > kMaxUploadBytes) return std::unexpected(message("Upload too large"));
  QUARN_TRY(internal::create_folder(inner_->root));
  QUARN_TRY(internal::create_folder(inner_->tmp));

  const fs::path fetched = inner_->tmp / (std::string(upload_id) + ".fetched");
  const fs::path target = inner_->root / stored_name(upload_id, file_name);
  auto fail = [&](int err) -> std::expected<std::string, EngineError> {
    ::unlink(fetched.c_str());
    return std::unexpected(internal::io_error(err));
  };
  const int fd = ::open(fetched.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(internal::io_error(errno));
  std::size_t written = 0;
  auto w = engine::internal::write_all(fd, bytes, written);
  const int sync_result = w ? ::fsync(fd) : 0;
  const int sync_errno = errno;
  ::close(fd);
  if (!w) {
    ::unlink(fetched.c_str());
    return std::unexpected(EngineError(std::move(w.error())));
  }
  if (sync_result != 0) return fail(sync_errno);
  if (::rename(fetched.c_str(), target.c_str()) != 0) return fail(errno);
  return path_text(target);
}

fs::path Uploads::pending_target(std::string_view upload_id, std::string_view file_name) const {
  return inner_->root / stored_name(upload_id, file_name);
}

std::optional<std::string> Uploads::resolve_pending(std::string_view reference) const {
  const auto ref = parse_pending_ref(reference);
  if (!ref) return std::nullopt;
  const fs::path target = pending_target(ref->upload_id, ref->file_name);
  if (!internal::is_regular_file(target)) return std::nullopt;
  return path_text(target);
}

std::optional<std::string> Uploads::local_copy(std::string_view reference) const {
  if (parse_pending_ref(reference)) return std::nullopt;
  if (internal::is_regular_file(fs::path(reference))) return std::nullopt;
  const std::size_t cut = reference.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? reference : reference.substr(cut + 1);
  if (!looks_stored(name)) return std::nullopt;

  std::vector<fs::path> folders{inner_->root};
  for (fs::path& root : read_only_roots()) folders.push_back(std::move(root));
  for (const fs::path& folder : folders) {
    const fs::path candidate = folder / name;
    if (internal::is_regular_file(candidate)) return path_text(candidate);
  }
  return std::nullopt;
}

}  // namespace quarn::engine::uploads
