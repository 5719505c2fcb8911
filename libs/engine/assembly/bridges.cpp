#include "engine/assembly/bridges.h"

#include <cctype>

#include "base/time.h"
#include "engine/core/ids.h"
#include "engine/dochost/holds.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::assembly {
namespace {

std::shared_ptr<dochost::ChatDocHandle> inner_of(sessions::ChatDocHandle& handle) {
  auto* bridged = dynamic_cast<SessionsChatHandle*>(&handle);
  return bridged ? bridged->inner() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- chat handle

bool SessionsChatHandle::queue_paused() const { return handle_->queue_paused.load(std::memory_order_acquire); }

bool SessionsChatHandle::holds_send(std::string_view message_id) const {
  return sends_ && sends_->holds_send && sends_->holds_send(handle_->chat_id(), message_id);
}

bool SessionsChatHandle::delivering(std::string_view message_id) const {
  return sends_ && sends_->delivering && sends_->delivering(handle_->chat_id(), message_id);
}

std::expected<bool, doc::DocError> SessionsChatHandle::write_provider_switch(const proto::HarnessId& from,
                                                                            std::string_view from_name,
                                                                            const proto::HarnessId& to,
                                                                            std::string_view to_name,
                                                                            std::int64_t at_ms) {
  return handle_->write_provider_switch({from, std::string(from_name)}, {to, std::string(to_name)}, at_ms);
}

// ---------------------------------------------------------------- registry for sessions

bool SessionsWorkspace::parent_unknown(std::string_view chat_id) { return host_.parent_unknown(chat_id); }

std::expected<std::optional<proto::Chat>, std::string> SessionsWorkspace::chat(std::string_view chat_id) {
  auto row = host_.chat(chat_id);
  if (!row) return std::unexpected(row.error().message());
  return std::move(*row);
}

bool SessionsWorkspace::chat_deleted(std::string_view chat_id) { return host_.chat_deleted(chat_id); }

std::expected<void, std::string> SessionsWorkspace::wake_chat(std::string_view chat_id, base::UtcTime at) {
  auto woke = host_.change([&](doc::registry::RegistryDoc& d) { return d.wake_chat(chat_id, at); });
  if (!woke) return std::unexpected(woke.error().message());
  return {};
}

void SessionsWorkspace::note_message(std::string_view chat_id, std::string_view text) {
  host_.note_message(chat_id, text);
}

std::optional<sessions::ChatHarnessSession> SessionsWorkspace::chat_harness_session(std::string_view chat_id) {
  auto stored = host_.chat_harness_session(chat_id);
  if (!stored) return std::nullopt;
  sessions::ChatHarnessSession out;
  out.harness = stored->harness;
  out.session_id = std::move(stored->session_id);
  out.cwd = std::move(stored->cwd);
  return out;
}

void SessionsWorkspace::set_chat_harness_session(std::string_view chat_id, std::string_view session_id,
                                                 std::string_view cwd, const proto::HarnessId& harness) {
  host_.set_chat_harness_session(chat_id, session_id, cwd, harness);
}

void SessionsWorkspace::record_session(const proto::Session& session) { host_.record_session(session); }

// ---------------------------------------------------------------- chat rows for titles

std::expected<std::optional<proto::Chat>, std::string> TitlesWorkspace::chat(std::string_view chat_id) {
  auto row = host_.chat(chat_id);
  if (!row) return std::unexpected(row.error().message());
  return std::move(*row);
}

namespace {

std::expected<void, std::string> row_changed(bool changed, std::string_view chat_id) {
  if (!changed) return std::unexpected("no such chat: " + std::string(chat_id));
  return {};
}

}  // namespace

std::expected<void, std::string> TitlesWorkspace::rename_chat(std::string_view chat_id, std::string_view title) {
  return row_changed(
      host_.change([&](doc::registry::RegistryDoc& d) { return d.rename_chat(chat_id, std::string(title)); }), chat_id);
}

std::expected<void, std::string> TitlesWorkspace::set_chat_branch(std::string_view chat_id, std::string_view branch) {
  return row_changed(
      host_.change([&](doc::registry::RegistryDoc& d) { return d.set_chat_branch(chat_id, std::string(branch)); }),
      chat_id);
}

// ---------------------------------------------------------------- document host for sessions

std::expected<std::shared_ptr<sessions::ChatDocHandle>, sessions::DocHostError> SessionsDocHost::open(
    std::string_view chat_id) {
  auto opened = docs_.open(chat_id);
  if (!opened) return std::unexpected(sessions::DocHostError::message(opened.error().message()));
  return std::make_shared<SessionsChatHandle>(std::move(*opened), sends_);
}

std::optional<proto::RunRequest> SessionsDocHost::request_from_chat_row(std::string_view chat,
                                                                        std::string_view prompt) {
  return dochost::request_from_chat_row(registry_.get(), chat, prompt);
}

std::expected<std::size_t, std::string> SessionsDocHost::mark_abandoned_streams(sessions::ChatDocHandle& handle,
                                                                               std::string_view note) {
  auto inner = inner_of(handle);
  if (!inner) return std::unexpected(std::string("not a document of this host"));
  auto marked = inner->mark_abandoned_streams(note);
  if (!marked) return std::unexpected(marked.error().message());
  return marked->size();
}

std::expected<void, std::string> SessionsDocHost::note_turn_failure(sessions::ChatDocHandle& handle,
                                                                    std::string_view entry_id,
                                                                    std::string_view text) {
  auto inner = inner_of(handle);
  if (!inner) return std::unexpected(std::string("not a document of this host"));
  auto noted = inner->note_turn_failure(entry_id, text);
  if (!noted) return std::unexpected(noted.error().message());
  return {};
}

// ---------------------------------------------------------------- registry for the document host

std::expected<std::optional<dochost::ChatRow>, std::string> DocsWorkspace::chat(std::string_view chat_id) {
  auto row = host_.chat(chat_id);
  if (!row) return std::unexpected(row.error().message());
  if (!*row) return std::optional<dochost::ChatRow>{};
  dochost::ChatRow out;
  if ((*row)->room_gen != 0) out.room_gen = (*row)->room_gen;
  return std::optional<dochost::ChatRow>(out);
}

std::expected<void, std::string> DocsWorkspace::set_chat_room_gen(std::string_view chat_id, std::uint32_t gen) {
  host_.change([&](doc::registry::RegistryDoc& d) {
    d.update_changed(chat_id, {{"roomGen", json::Value(static_cast<std::uint64_t>(gen))}});
  });
  return {};
}

std::optional<proto::HarnessId> DocsWorkspace::chat_harness(std::string_view chat_id) {
  auto row = host_.chat(chat_id);
  if (!row || !*row) return std::nullopt;
  return (*row)->config.harness;
}

// ---------------------------------------------------------------- harnesses for sessions

std::vector<sessions::HarnessDescriptor> SessionsHarnesses::descriptors() const {
  std::vector<sessions::HarnessDescriptor> out;
  for (const harness::HarnessInfo& info : registry_->descriptors()) {
    out.push_back({.id = info.id,
                   .display_name = info.name,
                   .supports_steering = info.supports_steering,
                   .steering_mode = info.steering_mode});
  }
  return out;
}

// ---------------------------------------------------------------- run driver for recovery

bool SessionsRunDriver::starts_with_invocation(const proto::HarnessId&, std::string_view text) const {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  text.remove_prefix(i);
  // An invocation link ("[/name](...)", "[$name](...)") or a slash command.
  if (text.starts_with("[/") || text.starts_with("[$")) return true;
  return text.size() > 1 && text[0] == '/' && (std::isalnum(static_cast<unsigned char>(text[1])) != 0);
}

boost::asio::awaitable<std::expected<void, std::string>> SessionsRunDriver::dispatch_with(std::string chat,
                                                                                         proto::RunRequest request,
                                                                                         std::string message_id) {
  const proto::HarnessId harness = request.harness.value_or(default_harness_);
  std::optional<std::string> id(std::move(message_id));
  auto dispatched = co_await runs_->dispatch_with(std::move(chat), harness, std::move(request), std::move(id), false,
                                                  0, std::nullopt);
  if (!dispatched) co_return std::unexpected(dispatched.error().message());
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> SessionsRunDriver::end_run(std::string chat) {
  auto ended = co_await runs_->end_run(std::move(chat));
  if (!ended) co_return std::unexpected(ended.error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace quarn::engine::assembly
