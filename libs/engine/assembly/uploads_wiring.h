// The uploads store joined to the engine: the store on the data directory,
// the run driver's image intake over it, and the host drain's view of
// attachments that name uploads ("pending://{id}/{name}").
//
//   auto store = open_uploads(dir, clock);
//   neighbours.images = std::make_shared<UploadsImageStore>(store, generated_images_folder());
//   attachment_ports(ports, store);    // missing references and their rewriting
//
// Every call here blocks on the file system; the drain and the run driver
// call them where blocking file work is allowed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_dir.h"
#include "engine/dochost/drain.h"
#include "engine/run/images.h"
#include "engine/run/intervals.h"
#include "engine/uploads/uploads.h"

namespace quarn::base {
class Clock;
}

namespace quarn::engine::assembly {

// The engine's one store, on the data directory's uploads folder; `clock`
// (the system clock when null) dates unfinished uploads for the sweep.
[[nodiscard]] uploads::Uploads open_uploads(const core::DataDir& dir, const base::Clock* clock);

// The folder the Codex agent leaves its generated images in:
// "$CODEX_HOME/generated_images", else "~/.codex/generated_images"; none
// when neither variable is set. `env` empty: the process's environment.
[[nodiscard]] std::optional<std::filesystem::path> generated_images_folder(const run::EnvReader& env);

// The run driver's image intake over the store. Generated images are only
// taken from `generated` (none: every import is refused).
class UploadsImageStore final : public run::ImageStore {
 public:
  UploadsImageStore(uploads::Uploads store, std::optional<std::filesystem::path> generated)
      : store_(std::move(store)), generated_(std::move(generated)) {}

  std::expected<std::string, std::string> store_shown_image(std::string_view id, std::string_view mime_type,
                                                            std::span<const std::uint8_t> bytes) override;
  std::expected<proto::AgentEvent::GeneratedImage, std::string> import_generated_image(
      std::string_view path, std::string_view image_id) override;

 private:
  uploads::Uploads store_;
  std::optional<std::filesystem::path> generated_;
};

// The pending references among a list of attachments, in order.
[[nodiscard]] std::vector<std::string> pending_in_list(const std::vector<std::string>& attachments);
// The pending references a text lists on lines that start with "- ", in order.
[[nodiscard]] std::vector<std::string> pending_in_lines(std::string_view text);

// Rewrites every reference to a stored upload (a pending reference or
// another device's path of one) into this device's file: first the list's
// entries, then the paths listed under the text's attached-images heading.
void resolve_attachment_refs(const uploads::Uploads& store, std::string& text, std::vector<std::string>& attachments);

// Fills the drain's attachment ports: which references of a command or a
// queued row have not landed in the store, and their rewriting into local
// paths just before a prompt goes out.
void attachment_ports(dochost::DrainPorts& ports, const uploads::Uploads& store);

}  // namespace quarn::engine::assembly
