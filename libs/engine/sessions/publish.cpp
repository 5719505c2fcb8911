// Run event publication: every event of a run into the chat's journal and to
// the plugin services; message previews; whether a turn carries on with a
// message already sent.
#include <algorithm>

#include "doc/session_doc.h"
#include "engine/sessions/engine.h"
#include "engine/sessions/internal/sessions_log.h"

namespace quarn::engine::sessions {

using internal::sessions_log;

std::uint64_t Inner::publish(std::string_view chat, const proto::AgentEvent& event) {
  std::uint64_t seq = 0;
  if (journal) {
    if (auto appended = journal->append(chat, event)) {
      seq = *appended;
    } else {
      sessions_log()->error(
          log::event("journal append failed", {{"chat", chat}, {"error", appended.error().message()}}));
    }
  }
  const auto* done = std::get_if<proto::AgentEvent::Done>(&event.event);
  if (done != nullptr && journal) journal->clear_user_stop(chat);
  if (auto services = plugins()) {
    if (const auto* error = std::get_if<proto::AgentEvent::Error>(&event.event)) {
      services->observe_problem(chat, error->message);
    } else if (done != nullptr) {
      if (done->error) services->observe_problem(chat, *done->error);
      if (done->result) services->observe_reply(chat, *done->result);
    }
  }
  return seq;
}

void Inner::note_message(std::string_view chat, std::string_view text) {
  if (text.empty()) return;
  if (auto ws = workspace()) ws->note_message(chat, text);
}

bool Inner::continues_with_sent_message(std::string_view chat) const {
  auto host = doc_host();
  if (!host) return false;
  auto handle = host->open(chat);
  if (!handle || !*handle) return false;
  const doc::SessionDoc& document = (*handle)->doc();

  std::vector<std::string> waiting;
  for (const doc::SessionCommandEntry& command : document.read_commands()) {
    if (command.status != doc::SessionCommandStatus::Pending) continue;
    if (const auto* run = std::get_if<doc::CommandRun>(&command.payload)) {
      waiting.push_back(run->message_id);
    } else if (const auto* steer = std::get_if<doc::CommandSteer>(&command.payload)) {
      waiting.push_back(steer->message_id.value_or(command.id));
    }
  }
  if (!waiting.empty()) {
    const std::vector<doc::SharedEntry> entries = document.read_entries_shared();
    if (entries.empty()) return true;
    for (const std::string& id : waiting) {
      const bool written =
          std::ranges::any_of(entries, [&](const doc::SharedEntry& e) { return e && e->id == id; });
      if (!written) return true;
    }
  }

  if ((*handle)->queue_paused()) return false;
  const std::vector<doc::QueuedMessage> queue = document.read_queue();
  if (queue.empty()) return false;
  const doc::QueuedMessage& first = queue.front();
  if (first.delivery_gate) return false;
  return (*handle)->holds_send(first.id) || (*handle)->delivering(first.id);
}

}  // namespace quarn::engine::sessions
