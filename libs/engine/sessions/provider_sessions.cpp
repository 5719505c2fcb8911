// Provider sessions (the agent program's own conversation id), switches
// between harnesses, what the next run resumes, refused resumes, retries,
// revivals and the shutdown cut.
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/text.h"
#include "doc/session_doc.h"
#include "engine/sessions/engine.h"
#include "engine/sessions/internal/sessions_log.h"

namespace quarn::engine::sessions {

using internal::sessions_log;

namespace {

constexpr std::string_view kRejectionPhrases[] = {"no conversation found", "conversation not found",
                                                  "session not found", "thread not found"};

std::optional<std::size_t> index_of(const std::vector<doc::SessionMessageEntry>& entries, std::string_view id) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].id == id) return i;
  return std::nullopt;
}

std::vector<doc::SessionMessageEntry> entries_or_empty(const doc::SessionDoc& document) {
  auto entries = document.read_entries();
  return entries ? std::move(*entries) : std::vector<doc::SessionMessageEntry>{};
}

}  // namespace

// ----- free helpers ---------------------------------------------------------------------

std::string harness_key(const proto::HarnessId& harness) { return harness.slug_string(); }

std::string harness_display_name(const HarnessRegistry& registry, const proto::HarnessId& harness) {
  for (const HarnessDescriptor& d : registry.descriptors())
    if (d.id == harness) return d.display_name;
  return harness_key(harness);
}

bool same_path(std::string_view recorded, std::string_view wanted) {
  if (recorded.empty() || recorded == wanted) return true;
  std::error_code ec;
  const auto a = std::filesystem::canonical(std::filesystem::path(recorded), ec);
  if (ec) return false;
  const auto b = std::filesystem::canonical(std::filesystem::path(wanted), ec);
  if (ec) return false;
  return a == b;
}

bool cli_replaced_recently(const harness::Harness& harness, std::chrono::system_clock::time_point now) {
  const auto path = harness.executable_path();
  if (!path) return false;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return false;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto age = now - modified;
  return age >= std::chrono::system_clock::duration::zero() && age < std::chrono::seconds(60);
}

bool resume_rejected(std::string_view error_text) {
  const std::string lower = base::to_ascii_lower(error_text);
  return std::ranges::any_of(kRejectionPhrases, [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

std::optional<std::string> shutdown_interruption(bool cut) {
  if (!cut) return std::nullopt;
  return std::string(kShutdownInterruption);
}

std::optional<HarnessSessionRef> journal_harness_session(RunJournal& journal, std::string_view chat) {
  auto warn = [&](const std::string& error) {
    sessions_log()->warn(log::event("journal scan for harness session failed", {{"chat", chat}, {"error", error}}));
  };
  auto events = journal.events_rev(chat);
  if (!events) {
    warn(events.error().message());
    return std::nullopt;
  }
  std::optional<std::string> done_id;
  while (auto item = events->next()) {
    if (!*item) {
      warn(item->error().message());
      return std::nullopt;
    }
    const proto::AgentEvent& event = (*item)->event;
    if (const auto* done = std::get_if<proto::AgentEvent::Done>(&event.event)) {
      if (!done_id && done->session_id && !done->session_id->empty()) done_id = *done->session_id;
    } else if (const auto* started = std::get_if<proto::AgentEvent::SessionStarted>(&event.event)) {
      if (done_id) return HarnessSessionRef{started->harness, *done_id, started->cwd};
      if (!started->session_id.empty()) return HarnessSessionRef{started->harness, started->session_id, started->cwd};
    }
  }
  if (done_id) return HarnessSessionRef{std::nullopt, *done_id, ""};
  return std::nullopt;
}

// ----- provider sessions ------------------------------------------------------------------

std::optional<HarnessSessionRef> Inner::journal_scan(std::string_view chat) const {
  if (!journal) return std::nullopt;
  return journal_harness_session(*journal, chat);
}

void Inner::remember_harness_session(std::string_view chat, std::string_view session_id, std::string_view cwd,
                                     const proto::HarnessId& harness) {
  if (session_id.empty()) return;
  harness_sessions.with([&](ChatMap<HarnessSessionRef>& m) {
    m.insert_or_assign(std::string(chat), HarnessSessionRef{harness, std::string(session_id), std::string(cwd)});
  });
  if (auto ws = workspace()) ws->set_chat_harness_session(chat, session_id, cwd, harness);
}

std::optional<Inner::KnownSession> Inner::last_known_session(std::string_view chat) {
  auto cached = harness_sessions.with([&](const ChatMap<HarnessSessionRef>& m) -> std::optional<HarnessSessionRef> {
    auto it = m.find(chat);
    if (it == m.end() || !it->second.harness) return std::nullopt;
    return it->second;
  });
  if (cached) return KnownSession{cached->harness, cached->session_id, cached->cwd};
  if (auto ws = workspace()) {
    if (auto row = ws->chat_harness_session(chat)) {
      if (row->session_id.empty()) return std::nullopt;
      auto harness = row->harness;
      if (!harness) {
        if (auto scan = journal_scan(chat)) harness = scan->harness;
      }
      if (!harness) return std::nullopt;
      return KnownSession{harness, row->session_id, row->cwd.value_or("")};
    }
  }
  if (auto scan = journal_scan(chat)) return KnownSession{scan->harness, scan->session_id, scan->cwd};
  return std::nullopt;
}

std::optional<std::string> Inner::own_provider_session(const doc::SessionDoc& document,
                                                       const proto::HarnessId& harness, std::string_view cwd) const {
  if (!document.provider_switched()) return std::nullopt;
  const auto marks = document.provider_sessions();
  auto it = marks.find(harness_key(harness));
  if (it == marks.end()) return std::nullopt;
  if (it->second.session_id.empty() || !same_path(it->second.cwd, cwd)) return std::nullopt;
  return it->second.session_id;
}

void Inner::note_provider_session(const doc::SessionDoc& document, const proto::HarnessId& harness,
                                  std::string_view session_id, std::string_view cwd,
                                  std::optional<std::string_view> entry_id) const {
  if (session_id.empty() || !document.provider_switched()) return;
  const auto entries = entries_or_empty(document);
  std::optional<std::string> candidate;
  if (entry_id) {
    if (index_of(entries, *entry_id)) candidate = std::string(*entry_id);
  } else if (!entries.empty()) {
    candidate = entries.back().id;
  }
  const std::string key = harness_key(harness);
  const auto marks = document.provider_sessions();
  std::optional<std::string> anchor = candidate;
  if (auto it = marks.find(key); it != marks.end() && it->second.session_id == session_id) {
    const auto& stored = it->second.seen;
    if (stored && candidate) {
      const auto si = index_of(entries, *stored);
      const auto ci = index_of(entries, *candidate);
      if (si && (!ci || *ci < *si)) anchor = stored;
    } else if (stored) {
      anchor = stored;
    }
  }
  doc::ProviderSessionMark mark{std::string(session_id), std::string(cwd), anchor};
  if (auto written = document.set_provider_session(key, mark); !written) {
    sessions_log()->warn(log::event("provider session record write failed", {{"error", written.error().message()}}));
  }
}

void Inner::note_provider_switch(std::string_view chat, const proto::HarnessId& harness, ChatDocHandle& handle) {
  const doc::SessionDoc& document = handle.doc();
  const auto entries = entries_or_empty(document);

  // The harness the transcript last switched to, newest first; a fork ends the walk.
  std::optional<proto::HarnessId> previous;
  bool walked = false;
  for (auto e = entries.rbegin(); e != entries.rend() && !walked; ++e) {
    for (const doc::MessagePart& part : e->parts) {
      if (part.as<doc::ForkPart>() != nullptr) {
        walked = true;
        break;
      }
      if (const auto* sw = part.as<doc::SwitchPart>()) {
        if (!sw->to_harness) return;
        previous = proto::HarnessId::from_slug(*sw->to_harness);
        if (!previous) return;
        walked = true;
        break;
      }
    }
  }
  std::optional<KnownSession> known;
  bool known_read = false;
  auto last_known = [&]() -> const std::optional<KnownSession>& {
    if (!known_read) {
      known = last_known_session(chat);
      known_read = true;
    }
    return known;
  };
  if (!previous) {
    if (!last_known() || !last_known()->harness) return;
    previous = last_known()->harness;
  }
  if (*previous == harness) return;

  if (!document.provider_switched()) {
    if (const auto& lk = last_known(); lk && lk->harness == previous && !lk->session_id.empty()) {
      std::optional<std::string> anchor;
      for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        if (e->role != doc::MessageRole::User) {
          anchor = e->id;
          break;
        }
      }
      doc::ProviderSessionMark mark{lk->session_id, lk->cwd, anchor};
      if (auto written = document.set_provider_session(harness_key(*previous), mark); !written) {
        sessions_log()->warn(log::event("provider session record write failed",
                                        {{"chat", chat}, {"error", written.error().message()}}));
      }
    }
  }

  const std::string from_name = registry ? harness_display_name(*registry, *previous) : harness_key(*previous);
  const std::string to_name = registry ? harness_display_name(*registry, harness) : harness_key(harness);
  auto inserted = handle.write_provider_switch(*previous, from_name, harness, to_name, clock_->now_ms());
  if (!inserted) {
    sessions_log()->warn(
        log::event("provider switch marker write failed", {{"chat", chat}, {"error", inserted.error().message()}}));
  } else if (*inserted) {
    sessions_log()->info(log::event(
        "chat switched provider", {{"chat", chat}, {"from", harness_key(*previous)}, {"to", harness_key(harness)}}));
  }
}

// ----- resume --------------------------------------------------------------------------------

std::optional<std::string> Inner::resume_for(std::string_view chat, std::string_view cwd,
                                             const proto::HarnessId& harness) {
  auto cached = harness_sessions.with([&](const ChatMap<HarnessSessionRef>& m) -> std::optional<HarnessSessionRef> {
    auto it = m.find(chat);
    if (it == m.end() || !it->second.harness) return std::nullopt;
    return it->second;
  });
  if (cached) {
    if (!cached->session_id.empty() && *cached->harness == harness && same_path(cached->cwd, cwd))
      return cached->session_id;
    return std::nullopt;
  }

  if (auto ws = workspace()) {
    if (auto row = ws->chat_harness_session(chat)) {
      if (row->session_id.empty()) return std::nullopt;
      auto row_harness = row->harness;
      if (!row_harness) {
        if (auto scan = journal_scan(chat); scan && scan->harness) {
          remember_harness_session(chat, scan->session_id, scan->cwd, *scan->harness);
          row_harness = scan->harness;
        }
      }
      const std::string row_cwd = row->cwd.value_or("");
      const bool on_path = same_path(row_cwd, cwd);
      if (!row_harness) return on_path ? std::optional<std::string>(row->session_id) : std::nullopt;
      harness_sessions.with([&](ChatMap<HarnessSessionRef>& m) {
        m.insert_or_assign(std::string(chat), HarnessSessionRef{row_harness, row->session_id, row_cwd});
      });
      if (on_path && *row_harness == harness) return row->session_id;
      return std::nullopt;
    }
  }

  auto scan = journal_scan(chat);
  if (!scan) return std::nullopt;
  if (scan->harness) remember_harness_session(chat, scan->session_id, scan->cwd, *scan->harness);
  if (same_path(scan->cwd, cwd) && (!scan->harness || *scan->harness == harness)) return scan->session_id;
  return std::nullopt;
}

void Inner::reject_resume(std::string_view chat, std::optional<std::string_view> session_id,
                          const proto::HarnessId& harness, std::string_view cwd) {
  harness_sessions.with([&](ChatMap<HarnessSessionRef>& m) {
    m.insert_or_assign(std::string(chat), HarnessSessionRef{harness, "", std::string(cwd)});
  });
  if (session_id && !session_id->empty()) {
    rejected_resumes.with([&](ChatMap<IdSet>& m) {
      auto it = m.find(chat);
      if (it == m.end()) it = m.emplace(std::string(chat), IdSet{}).first;
      it->second.emplace(*session_id);
    });
  }
  retrying.with([&](ChatSet& s) { s.emplace(chat); });
}

bool Inner::take_retry(std::string_view chat) {
  return retrying.with([&](ChatSet& s) {
    auto it = s.find(chat);
    if (it == s.end()) return false;
    s.erase(it);
    return true;
  });
}

bool Inner::retry_pending(std::string_view chat) const {
  return retrying.with([&](const ChatSet& s) { return s.contains(chat); });
}

void Inner::abandon_retry(std::string_view chat, bool shutdown_cut) {
  bool cut = false;
  if (shutdown_cut && accepting.load(std::memory_order_acquire) && journal) {
    journal->note_shutdown_interrupt(chat, clock_->now_ms());
    cut = true;
  }
  take_retry(chat);
  publish(chat, proto::AgentEvent{proto::AgentEvent::Done{proto::DoneStatus::kInterrupted, std::nullopt,
                                                          shutdown_interruption(cut), std::nullopt}});
  set_status_with_completion(chat, proto::SessionStatus::kIdle, false, std::nullopt, proto::DoneStatus::kInterrupted);
}

bool Inner::mark_shutdown_cut(std::string_view chat, std::string_view run_id) {
  if (!shutting_down.load(std::memory_order_acquire)) return false;
  const bool cut = runs.with([&](const ChatMap<RunHandle>& m) {
    auto it = m.find(chat);
    return it != m.end() && it->second.run_id == run_id && it->second.resume_allowed->load(std::memory_order_seq_cst);
  });
  if (!cut) return false;
  if (journal) journal->note_shutdown_interrupt(chat, clock_->now_ms());
  return true;
}

void Inner::drop_revival(std::string_view chat, std::string_view entry_id) {
  revivals.with([&](ChatMap<Revival>& m) {
    auto it = m.find(chat);
    if (it != m.end() && it->second.entry_id == entry_id) m.erase(it);
  });
}

}  // namespace quarn::engine::sessions
