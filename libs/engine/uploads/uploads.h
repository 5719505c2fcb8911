// Uploads: the engine's folder of attached, shown and generated files.
//
// Files arrive as base64 text in numbered chunks (`append`, RPC UploadChunk)
// and are assembled into one stored file (`commit`, RPC UploadCommit); bytes
// fetched from the edge's attachment store are stored in one step
// (`commit_fetched`). A stored upload lies directly in the root under its
// stored name (names.h), so a pending reference "pending://{id}/{name}"
// resolves without asking anyone. Shown and generated images and published
// visuals live in the same folder. Reads come back in windows (`read_chunk`).
// Read-only roots (older or imported uploads folders) are read, never written.
//
//   Uploads up = Uploads::from_root_with_fallback(data_dir / "uploads", std::nullopt);
//   QUARN_TRY(up.append("u1", "QUJD", 0));
//   QUARN_TRY(up.append("u1", "REVG", 1));
//   auto path = up.commit("u1", "x.txt");          // ".../uploads/u1-x.txt" holding "ABCDEF"
//   up.resolve_pending("pending://u1/x.txt");      // the same path
//
// Ids, file names, indexes and paths come from other processes and devices:
// every operation checks them and answers a clear EngineError; a refused
// call loses nothing already stored. Every stored file appears whole under
// its final name (temporary file, then rename).
//
// A cheap handle to shared state: copy freely; safe from any thread. Every
// operation blocks on file I/O: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/uploads/attachment_chunk.h"
#include "engine/uploads/images.h"
#include "engine/uploads/names.h"

namespace quarn::base {
class Clock;
}

namespace quarn::engine::uploads {

// Decoded size of one upload, committed or fetched; also the staging estimate.
inline constexpr std::uint64_t kMaxUploadBytes = 33'554'432;
// Chunk indexes run from 0 to one million inclusive.
inline constexpr std::uint64_t kMaxChunkIndex = 1'000'000;
// An unfinished upload whose chunks have not changed for longer is swept.
inline constexpr std::int64_t kStagingTtlSeconds = 600;

// Construction options; tests replace the clock and watch the generated-image copy.
struct UploadsOptions {
  const base::Clock* clock = nullptr;  // the sweep's "now" (system clock when null)
  // Test seam: called with the source path after a generated image's bytes
  // are copied and before the source is checked for change.
  std::function<void(const std::filesystem::path&)> after_generated_copy;
};

class UploadsInner;

class Uploads {
 public:
  // A store on `root` (an absolute path); `fallback`, when given, is the first
  // read-only root. Creates no folder.
  [[nodiscard]] static Uploads from_root_with_fallback(std::filesystem::path root,
                                                       std::optional<std::filesystem::path> fallback,
                                                       UploadsOptions options = {});

  // The uploads folder and its staging area root/"tmp".
  [[nodiscard]] const std::filesystem::path& root() const;
  [[nodiscard]] const std::filesystem::path& tmp() const;

  // Adds a read-only root unless an equal one is listed ("/a/b/" equals "/a/b").
  void add_read_only_root(const std::filesystem::path& path) const;
  // A copy of the read-only roots in the order they were added.
  [[nodiscard]] std::vector<std::filesystem::path> read_only_roots() const;

  // ----- chunked uploads -----

  // Stores one chunk of base64 text, unchanged, as index `seq` (or one past
  // the largest present). Sweeps expired uploads first. Errors: "Invalid
  // upload id", "Invalid chunk index" (above one million), "Upload too large"
  // (the staged text would decode to more than 32 MiB; the upload is
  // dropped), I/O.
  [[nodiscard]] std::expected<void, core::EngineError> append(std::string_view upload_id, std::string_view data,
                                                              std::optional<std::uint64_t> seq) const;

  // Joins the chunks 0..n (each trimmed), decodes them and stores the file
  // under its stored name through a temporary file and a rename; answers its
  // path. Errors: "Invalid upload id", "Unknown or expired upload", "Upload is
  // missing a chunk", "upload is not valid base64: {reason}", "Upload too
  // large" (upload dropped), I/O. On the other errors the chunks stay so the
  // sender can mend and commit again.
  [[nodiscard]] std::expected<std::string, core::EngineError> commit(std::string_view upload_id,
                                                                     std::string_view file_name) const;

  // Stores fetched bytes under the stored name (through tmp/"{id}.fetched").
  [[nodiscard]] std::expected<std::string, core::EngineError> commit_fetched(std::string_view upload_id,
                                                                             std::string_view file_name,
                                                                             std::string_view bytes) const;

  // ----- pending references and foreign paths -----

  // root / stored_name(upload_id, file_name); touches no file.
  [[nodiscard]] std::filesystem::path pending_target(std::string_view upload_id, std::string_view file_name) const;
  // The stored file of a pending reference when it exists in root.
  [[nodiscard]] std::optional<std::string> resolve_pending(std::string_view reference) const;
  // This device's copy of an upload that `reference` names by another
  // device's path ending in a stored name: root first, then the read-only
  // roots. None for a pending reference or a path that exists here.
  [[nodiscard]] std::optional<std::string> local_copy(std::string_view reference) const;

  // ----- images and visuals -----

  // Stores an image shown in a chat as "{id}-image.{ext}" (format from the
  // content). Errors: "not a PNG, JPEG, WebP, or GIF image", "an image is at
  // most 10 MB", "unreadable {ext} image: {reason}", "a {w}x{h} image; images
  // show at most 4096 pixels on a side, so downscale it first", I/O.
  [[nodiscard]] std::expected<StoredImage, core::EngineError> store_shown_image(std::string_view id,
                                                                                std::string_view name,
                                                                                std::string_view bytes) const;

  // Copies an image an agent generated inside `folder` to
  // "{sha256(key)}-generated.{ext}". The source is opened below the folder
  // without following links and must stay unchanged while it is copied; else
  // "Generated image source is invalid or changed" and no file is left.
  [[nodiscard]] std::expected<StoredImage, core::EngineError> import_generated_image(std::string_view path,
                                                                                     std::string_view folder,
                                                                                     std::string_view key) const;

  // Stores a visual's script as "{id}-visual.luau"; answers its path.
  [[nodiscard]] std::expected<std::string, core::EngineError> store_visual(std::string_view id,
                                                                           std::string_view script) const;
  // Stores a visual's assets as "{id}-asset-{name}" and their list as
  // "{id}-assets.json"; on failure no asset file is left.
  [[nodiscard]] std::expected<void, core::EngineError> store_visual_assets(
      std::string_view id, std::span<const std::pair<std::string, std::string>> assets) const;
  // Removes a visual's script, listed assets and list; never fails.
  void remove_visual(std::string_view id) const;

  // ----- reads -----

  // One window of an attachment: a stored upload, a pending reference, a
  // foreign path of a stored upload, or a file inside the root, a read-only
  // root or one of `extra_roots` (images only outside the root itself).
  // Errors: "Attachment is outside the upload cache", "Attachment is not a
  // file", "Attachment is too large", "Attachment is not a supported image",
  // I/O.
  [[nodiscard]] std::expected<AttachmentChunk, core::EngineError> read_chunk(
      std::string_view reference, std::uint64_t offset, std::span<const std::filesystem::path> extra_roots) const;

  // The shared state (held by neighbours that keep the store).
  [[nodiscard]] const std::shared_ptr<UploadsInner>& inner() const { return inner_; }

 private:
  explicit Uploads(std::shared_ptr<UploadsInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<UploadsInner> inner_;
};

}  // namespace quarn::engine::uploads
