#include "engine/run/fork_history.h"

#include <algorithm>
#include <vector>

#include "base/json/writer.h"
#include "base/utf8.h"
#include "doc/session_doc.h"
#include "engine/sessions/engine.h"
#include "engine/sessions/neighbours.h"
#include "proto/invocation.h"
#include "proto/tool_call.h"

namespace quarn::engine::run {

namespace {

constexpr std::string_view kClipSuffix = "\u2026 [truncated]";
constexpr std::string_view kEllipsis = "\u2026";

std::string clip(std::string_view text, std::size_t n, std::string_view suffix) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < n) {
    (void)base::decode_utf8(text, pos);
    ++count;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + std::string(suffix);
}

std::string_view role_name(doc::MessageRole role) {
  switch (role) {
    case doc::MessageRole::User:
      return "user";
    case doc::MessageRole::Assistant:
      return "assistant";
    default:
      return "system";
  }
}

// The history text of one entry: its text parts, and its tool calls with
// their clipped output.
std::string entry_text(const doc::SessionMessageEntry& entry) {
  std::vector<std::string> texts;
  for (const doc::MessagePart& part : entry.parts) {
    if (const auto* t = part.as<doc::TextPart>()) {
      texts.push_back(t->text);
    } else if (const auto* tool = part.as<doc::ToolPart>()) {
      std::string call;
      try {
        call = json::write(json::Codec<proto::ToolCall>::write(tool->call));
      } catch (const std::exception&) {
        call.clear();
      }
      texts.push_back("Tool: " + call + "\n" + clip_for_history(tool->output.value_or(""), kHistoryToolOutputClip));
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += texts[i];
  }
  return clip_for_history(joined, kHistoryMessageClip);
}

bool has_fork_or_switch(const doc::SessionMessageEntry& entry) {
  return std::any_of(entry.parts.begin(), entry.parts.end(), [](const doc::MessagePart& p) {
    return p.as<doc::ForkPart>() != nullptr || p.as<doc::SwitchPart>() != nullptr;
  });
}

struct Eligibility {
  bool due = false;
  bool switched = false;
};

Eligibility eligibility(const std::shared_ptr<sessions::WorkspaceHost>& workspace, std::string_view chat,
                        const doc::SessionDoc& doc, const proto::HarnessId& harness, std::string_view prompt) {
  const bool provider_switched = doc.provider_switched();
  std::optional<proto::Chat> row;
  if (workspace) {
    if (auto found = workspace->chat(chat); found && *found) row = std::move(**found);
  }
  Eligibility e;
  if (row) {
    e.due = (row->parent_chat_id.has_value() || provider_switched);
    e.switched = provider_switched;
  } else {
    e.due = provider_switched;
    e.switched = true;
  }
  if (e.due && is_native_command(prompt, harness)) e.due = false;
  return e;
}

}  // namespace

std::string clip_for_history(std::string_view text, std::size_t n) { return clip(text, n, kClipSuffix); }
std::string clip_with_ellipsis(std::string_view text, std::size_t n) { return clip(text, n, kEllipsis); }

bool is_native_command(std::string_view text, const proto::HarnessId& harness) {
  const std::vector<proto::InvocationLink> links = proto::invocation_links(text);
  if (!links.empty()) {
    const std::string_view before = text.substr(0, links.front().range.start);
    const bool leading = before.find_first_not_of(" \t\n\r") == std::string_view::npos;
    if (leading) {
      const proto::Invocation& first = links.front().invocation;
      if (std::holds_alternative<proto::Invocation::Command>(first.value)) return true;
      const auto& skill = std::get<proto::Invocation::Skill>(first.value);
      if (skill.command && skill.command->harness == harness) return true;
    }
  }
  const std::string converted = harness.kind() == proto::HarnessId::Kind::Codex
                                    ? proto::invocation_prompt(text)
                                    : proto::harness_prompt(text, harness);
  const auto command = proto::leading_command(converted);
  return command && proto::valid_skill_command_name(command->first);
}

std::optional<std::string> fork_history_prompt(const std::shared_ptr<sessions::WorkspaceHost>& workspace,
                                               std::string_view chat, const doc::SessionDoc& doc,
                                               const proto::HarnessId& harness, std::string_view prompt,
                                               std::optional<std::string_view> exclude_entry,
                                               const std::optional<SessionContext>& session) {
  const Eligibility e = eligibility(workspace, chat, doc, harness, prompt);
  if (!e.due) return std::nullopt;

  std::vector<doc::SessionMessageEntry> entries;
  if (auto read = doc.read_entries()) entries = std::move(*read);

  // A provider switched back to: only what it missed.
  bool marker = false;
  if (e.switched && session) {
    const auto marks = doc.provider_sessions();
    auto it = marks.find(sessions::harness_key(harness));
    if (it != marks.end() && (!session->session_id || *session->session_id == it->second.session_id)) {
      marker = true;
      if (it->second.seen) {
        auto seen = std::find_if(entries.begin(), entries.end(),
                                 [&](const doc::SessionMessageEntry& x) { return x.id == *it->second.seen; });
        if (seen != entries.end()) entries.erase(entries.begin(), seen + 1);
      }
    }
  }
  if (exclude_entry) {
    std::erase_if(entries, [&](const doc::SessionMessageEntry& x) { return x.id == *exclude_entry; });
  }
  if (!marker && session) {
    const std::optional<std::string> sent_to = doc.fork_history_session();
    if (session->session_id && sent_to && *sent_to == *session->session_id) return std::nullopt;
    auto last_fork = std::find_if(entries.rbegin(), entries.rend(), has_fork_or_switch);
    if (last_fork == entries.rend()) return std::nullopt;
    entries.erase(std::prev(last_fork.base()), entries.end());
  }

  std::vector<std::string> messages;  // compact JSON, oldest first
  for (const doc::SessionMessageEntry& entry : entries) {
    const std::string text = entry_text(entry);
    if (text.empty()) continue;
    messages.push_back("{\"role\":" + json::quote(role_name(entry.role)) + ",\"text\":" + json::quote(text) + "}");
  }
  if (messages.empty()) return std::nullopt;

  // Newest first while the budget holds; the newest is always kept.
  std::size_t kept = 0;
  std::size_t bytes = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (kept > 0 && bytes + it->size() > kHistoryBudget) break;
    bytes += it->size();
    ++kept;
  }
  const std::size_t omitted = messages.size() - kept;

  std::string out(marker ? kAwayIntro : e.switched ? kSwitchedIntro : kSideChatIntro);
  out += '\n';
  if (omitted > 0) out += "(" + std::to_string(omitted) + " earlier messages omitted for length.)\n";
  out += "<conversation>\n[";
  for (std::size_t i = omitted; i < messages.size(); ++i) {
    if (i > omitted) out += ',';
    out += messages[i];
  }
  out += "]\n</conversation>\n\n";
  out += prompt;
  return out;
}

}  // namespace quarn::engine::run
