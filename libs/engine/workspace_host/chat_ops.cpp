// The host's composite chat operations: creating a chat on its host device,
// claiming a chat the registry does not know (filed under the space of its
// folder, or of the main checkout of a linked worktree there), recording its last message and
// its agent session, and the reads the sessions engine and run driver need.
#include <filesystem>
#include <fstream>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/text.h"
#include "engine/core/ids.h"
#include "engine/workspace_host/internal/inner.h"
#include "proto/annotation.h"
#include "proto/projectless.h"

namespace quarn::engine::workspace_host {

namespace {

namespace registry = doc::registry;
using core::EngineError;

const auto& chat_ops_log() {
  static const auto logger = log::logger(kLogTarget);
  return logger;
}

constexpr std::size_t kPreviewChars = 120;
constexpr std::string_view kScratchCapability = "projectless-scratch-v1";

// A folder that stands for "no project": blank, the home folder, or a
// scratch folder.
bool projectless_folder(std::string_view cwd) {
  const std::string_view t = base::trim(cwd);
  return t.empty() || t == "~" || t == "~/" || proto::projectless::is_scratch_cwd(t);
}

// The scratch folder given (trimmed), else a new one for the chat.
std::string projectless_cwd(std::optional<std::string_view> given, std::string_view chat_id, base::UtcTime now) {
  if (given) {
    const std::string_view t = base::trim(*given);
    if (proto::projectless::is_scratch_cwd(t)) return std::string(t);
  }
  return proto::projectless::scratch_cwd(chat_id, now);
}

// Same path, or the same file-system object; a path that cannot be opened
// counts as different.
bool same_folder(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

std::optional<std::string> linked_worktree_root(const std::string& folder) {
  std::ifstream in(std::filesystem::path(folder) / ".git");
  std::string line;
  if (!in || !std::getline(in, line) || !line.starts_with("gitdir:")) return std::nullopt;
  const std::string gitdir(base::trim(std::string_view(line).substr(7)));
  const auto at = gitdir.rfind("/.git/worktrees/");
  if (at == std::string::npos || at == 0) return std::nullopt;
  return gitdir.substr(0, at);
}

std::expected<void, EngineError> WorkspaceHost::create_chat_hosted(const NewChat& req) const {
  auto existing = chat(req.chat_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return {};

  std::optional<proto::Space> space;
  std::string host;
  if (req.space_id) {
    auto read = this->space(*req.space_id);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::unexpected(EngineError::other("no such space: " + *req.space_id));
    space = std::move(**read);
    host = req.placement_device_id.value_or(space->device_id);
  } else if (req.placement_device_id) {
    host = *req.placement_device_id;
  } else if (req.device_id) {
    host = *req.device_id;
  } else {
    return std::unexpected(EngineError::other("createChat needs a spaceId or a deviceId"));
  }

  const base::UtcTime now = inner_->deps.wall->now();
  std::string cwd;
  if (space) {
    cwd = req.cwd.value_or(space->path);
  } else if (req.cwd && !projectless_folder(*req.cwd)) {
    cwd = *req.cwd;
  } else if (host == config().device_id) {
    cwd = projectless_cwd(view_of(req.cwd), req.chat_id, now);
  } else {
    auto devices = read_devices();
    if (!devices) return std::unexpected(std::move(devices.error()));
    bool scratch = false;
    for (const proto::Device& d : *devices) {
      if (d.id != host) continue;
      for (const std::string& cap : d.capabilities) scratch = scratch || cap == kScratchCapability;
    }
    cwd = scratch ? projectless_cwd(view_of(req.cwd), req.chat_id, now) : std::string("~");
  }

  proto::Chat row;
  row.id = req.chat_id;
  row.device_id = std::move(host);
  row.cwd = std::move(cwd);
  row.config = req.config;
  row.created_at = now;
  row.room_gen = 2;
  if (space) row.space_id = space->id;
  if (req.parent_chat_id && !base::trim(*req.parent_chat_id).empty()) {
    row.parent_chat_id = req.parent_chat_id;
    row.child_kind = req.child_kind;
  }
  auto written = change([&](registry::RegistryDoc& d) { return d.upsert_chat(row); });
  if (!written) return std::unexpected(EngineError(std::move(written.error())));
  return {};
}

std::expected<void, EngineError> WorkspaceHost::claim_chat(std::string_view chat_id,
                                                           std::optional<std::string> cwd) const {
  auto existing = chat(chat_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing || chat_deleted(chat_id)) return {};

  const base::UtcTime now = inner_->deps.wall->now();
  const std::string& me = config().device_id;
  std::optional<std::string> space_id;
  if (cwd && projectless_folder(*cwd)) {
    cwd = projectless_cwd(view_of(cwd), chat_id, now);
  } else if (cwd) {
    const std::vector<proto::Space> spaces = read_spaces();
    for (const proto::Space& s : spaces) {
      if (s.device_id == me && s.path == *cwd) {
        space_id = s.id;
        break;
      }
    }
    const std::optional<std::string> root = space_id ? std::nullopt : linked_worktree_root(*cwd);
    for (const proto::Space& s : spaces) {
      if (space_id || !root) break;
      if (s.device_id == me && same_folder(s.path, *root)) space_id = s.id;
    }
    if (!space_id) {
      proto::Space made;
      made.id = core::new_id();
      made.device_id = me;
      made.path = root.value_or(*cwd);
      made.created_at = now;
      change([&](registry::RegistryDoc& d) { d.upsert_space(made); });
      space_id = made.id;
    }
  }
  change([&](registry::RegistryDoc& d) { d.claim_chat(chat_id, cwd, space_id, now); });
  std::lock_guard lock(inner_->claimed_mu);
  inner_->claimed_chats.emplace(chat_id);
  return {};
}

void WorkspaceHost::note_message(std::string_view chat_id, std::string_view text) const {
  const std::string display = proto::annotation_display(text);
  const std::string preview(base::first_chars(display, kPreviewChars));
  auto claimed = claim_chat(chat_id, std::nullopt);
  if (!claimed) {
    chat_ops_log()->warn(log::event("registry last-message write failed",
                          {{"chat", std::string(chat_id)}, {"error", claimed.error().message()}}));
    return;
  }
  const base::UtcTime now = inner_->deps.wall->now();
  change([&](registry::RegistryDoc& d) { (void)d.set_chat_last_message(chat_id, preview, now); });
}

void WorkspaceHost::set_chat_harness_session(std::string_view chat_id, std::string_view session_id,
                                             std::string_view cwd,
                                             const std::optional<proto::HarnessId>& harness) const {
  std::optional<std::string> slug;
  if (harness) slug = harness->slug_string();
  change([&](registry::RegistryDoc& d) {
    (void)d.set_chat_harness_session(chat_id, std::string(session_id), std::string(cwd), slug);
  });
}

std::optional<proto::ChatConfig> WorkspaceHost::chat_config(std::string_view chat_id) const {
  auto row = chat(chat_id);
  if (!row) {
    chat_ops_log()->warn(log::event("registry chat read failed", {{"chat", std::string(chat_id)}, {"error", row.error().message()}}));
    return std::nullopt;
  }
  const bool configured = read([&](const registry::RegistryDoc& d) {
    auto raw = d.effective_row("chats", chat_id);
    return raw && raw->fields.contains("config");
  });
  if (!*row || !configured) return std::nullopt;
  return (*row)->config;
}

std::optional<ChatHarnessSession> WorkspaceHost::chat_harness_session(std::string_view chat_id) const {
  auto row = chat(chat_id);
  if (!row) {
    chat_ops_log()->warn(log::event("registry chat read failed", {{"chat", std::string(chat_id)}, {"error", row.error().message()}}));
    return std::nullopt;
  }
  if (!*row || !(*row)->harness_session_id) return std::nullopt;
  ChatHarnessSession out;
  out.session_id = *(*row)->harness_session_id;
  out.cwd = (*row)->harness_session_cwd;
  if ((*row)->harness_session_harness) out.harness = proto::HarnessId::from_slug(*(*row)->harness_session_harness);
  return out;
}

bool WorkspaceHost::parent_unknown(std::string_view chat_id) const {
  {
    std::lock_guard lock(inner_->claimed_mu);
    if (!inner_->claimed_chats.contains(chat_id)) return false;
  }
  return read([&](const registry::RegistryDoc& d) { return !d.chat_parent_recorded(chat_id); });
}

}  // namespace quarn::engine::workspace_host
