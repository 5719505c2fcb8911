// Continuation joins: a turn written in several segments is stored as a head
// entry followed by segments that each name the head in `continuationOf`.
#include <string>
#include <unordered_map>

#include "doc/entry.h"

namespace quarn::doc {

namespace {

bool any_continuation(const auto& entries, auto&& get) {
  for (const auto& e : entries) {
    if (get(e).continuation_of) return true;
  }
  return false;
}

}  // namespace

std::vector<SessionMessageEntry> join_continuation_entries(std::vector<SessionMessageEntry> entries) {
  auto self = [](const SessionMessageEntry& e) -> const SessionMessageEntry& { return e; };
  if (!any_continuation(entries, self)) return entries;
  std::vector<SessionMessageEntry> out;
  out.reserve(entries.size());
  std::unordered_map<std::string, std::size_t> heads;
  for (auto& entry : entries) {
    if (!entry.continuation_of) {
      heads[entry.id] = out.size();
      out.push_back(std::move(entry));
      continue;
    }
    auto it = heads.find(*entry.continuation_of);
    if (it == heads.end()) {
      // Head missing or later: the segment stays on its own and is not a head.
      out.push_back(std::move(entry));
      continue;
    }
    SessionMessageEntry& head = out[it->second];
    for (auto& part : entry.parts) head.parts.push_back(std::move(part));
    if (entry.duration_ms) head.duration_ms = entry.duration_ms;
  }
  return out;
}

std::vector<SharedEntry> join_continuation_shared(std::vector<SharedEntry> entries) {
  auto deref = [](const SharedEntry& e) -> const SessionMessageEntry& { return *e; };
  if (!any_continuation(entries, deref)) return entries;
  std::vector<SharedEntry> out;
  out.reserve(entries.size());
  // Heads changed by this join, owned here until the end (copy on write).
  std::vector<std::shared_ptr<SessionMessageEntry>> owned(entries.size());
  std::unordered_map<std::string, std::size_t> heads;
  for (auto& entry : entries) {
    if (!entry->continuation_of) {
      heads[entry->id] = out.size();
      out.push_back(std::move(entry));
      continue;
    }
    auto it = heads.find(*entry->continuation_of);
    if (it == heads.end()) {
      out.push_back(std::move(entry));
      continue;
    }
    std::size_t pos = it->second;
    if (!owned[pos]) {
      owned[pos] = std::make_shared<SessionMessageEntry>(*out[pos]);
      out[pos] = owned[pos];
    }
    SessionMessageEntry& head = *owned[pos];
    head.parts.insert(head.parts.end(), entry->parts.begin(), entry->parts.end());
    if (entry->duration_ms) head.duration_ms = entry->duration_ms;
  }
  return out;
}

}  // namespace quarn::doc
