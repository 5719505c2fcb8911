#include "engine/assembly/uploads_wiring.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "doc/commands.h"
#include "doc/queue.h"
#include "engine/uploads/names.h"

namespace quarn::engine::assembly {
namespace {

namespace fs = std::filesystem;

bool is_pending(std::string_view text) { return text.starts_with(uploads::kPendingPrefix); }

// This device's file of one attachment path, when it names a stored upload.
std::optional<std::string> local_file(const uploads::Uploads& store, std::string_view path) {
  if (is_pending(path)) return store.resolve_pending(path);
  return store.local_copy(path);
}

// The references that have not landed: those the store cannot resolve.
std::vector<std::string> not_landed(const uploads::Uploads& store, std::vector<std::string> refs) {
  std::erase_if(refs, [&](const std::string& ref) { return store.resolve_pending(ref).has_value(); });
  return refs;
}

}  // namespace

uploads::Uploads open_uploads(const core::DataDir& dir, const base::Clock* clock) {
  return uploads::Uploads::from_root_with_fallback(dir.uploads(), std::nullopt, uploads::UploadsOptions{.clock = clock, .after_generated_copy = {}});
}

std::optional<fs::path> generated_images_folder(const run::EnvReader& env) {
  const run::EnvReader read = env ? env : run::process_env();
  const auto set = [&](std::string_view name) {
    std::optional<std::string> value = read(name);
    return value && !value->empty() ? value : std::nullopt;
  };
  if (auto codex_home = set("CODEX_HOME")) return fs::path(*codex_home) / "generated_images";
  if (auto home = set("HOME")) return fs::path(*home) / ".codex" / "generated_images";
  return std::nullopt;
}

std::expected<std::string, std::string> UploadsImageStore::store_shown_image(std::string_view id, std::string_view,
                                                                             std::span<const std::uint8_t> bytes) {
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto stored = store_.store_shown_image(id, "image", data);
  if (!stored) return std::unexpected(stored.error().message());
  return std::move(stored->path);
}

std::expected<proto::AgentEvent::GeneratedImage, std::string> UploadsImageStore::import_generated_image(
    std::string_view path, std::string_view image_id) {
  if (!generated_) return std::unexpected(std::string(run::kIntakeNotConfigured));
  auto stored = store_.import_generated_image(path, generated_->native(), image_id);
  if (!stored) return std::unexpected(stored.error().message());
  return proto::AgentEvent::GeneratedImage{.id = std::string(image_id),
                                           .path = std::move(stored->path),
                                           .name = std::move(stored->name),
                                           .mime_type = std::move(stored->mime)};
}

std::vector<std::string> pending_in_list(const std::vector<std::string>& attachments) {
  std::vector<std::string> out;
  for (const std::string& entry : attachments) {
    if (is_pending(entry)) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> pending_in_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("- ")) continue;
    const std::string_view item = base::trim(line.substr(2));
    if (is_pending(item)) out.emplace_back(item);
  }
  return out;
}

void resolve_attachment_refs(const uploads::Uploads& store, std::string& text, std::vector<std::string>& attachments) {
  for (std::string& entry : attachments) {
    auto local = local_file(store, entry);
    if (!local) continue;
    text = uploads::rewrite_pending_ref(text, entry, *local);
    entry = std::move(*local);
  }
  for (const std::string& listed : uploads::attachment_lines_in(text)) {
    if (auto local = local_file(store, listed)) text = uploads::rewrite_pending_ref(text, listed, *local);
  }
}

void attachment_ports(dochost::DrainPorts& ports, const uploads::Uploads& store) {
  ports.missing_attachments = [store](std::string_view, const doc::SessionCommandEntry& entry) {
    if (const auto* run = std::get_if<doc::CommandRun>(&entry.payload)) {
      return not_landed(store, pending_in_list(run->request.attachments));
    }
    if (const auto* steer = std::get_if<doc::CommandSteer>(&entry.payload)) {
      return not_landed(store, pending_in_lines(steer->prompt));
    }
    return std::vector<std::string>{};
  };
  ports.missing_row_attachments = [store](std::string_view, const doc::QueuedMessage& row) {
    std::vector<std::string> refs = pending_in_list(row.attachments);
    for (std::string& ref : pending_in_lines(row.text)) {
      if (std::ranges::find(refs, ref) == refs.end()) refs.push_back(std::move(ref));
    }
    return not_landed(store, std::move(refs));
  };
  ports.resolve_attachment_refs = [store](std::string_view, std::string& text, std::vector<std::string>& attachments) {
    resolve_attachment_refs(store, text, attachments);
  };
}

}  // namespace quarn::engine::assembly
