#include "doc/transcript_delta.h"

#include "doc/frame_producer.h"

#include <unordered_set>

#include "base/hash.h"
#include "doc/internal/proto_json.h"

namespace quarn::doc {
namespace {

bool is_text_like(const MessagePart& p) { return p.as<TextPart>() || p.as<ReasoningPart>(); }

std::string* text_of(MessagePart& p) {
  if (auto* t = p.as<TextPart>()) return &t->text;
  if (auto* r = p.as<ReasoningPart>()) return &r->text;
  return nullptr;
}

SessionMessageEntry* find_entry(std::vector<SessionMessageEntry>& entries, std::string_view id) {
  for (auto& e : entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

std::expected<void, TranscriptDesync> desync(std::string detail) {
  return std::unexpected(TranscriptDesync(std::move(detail)));
}

}  // namespace

json::Value upsert_to_json(const TranscriptUpsert& upsert) {
  json::Object o;
  o["after"] = upsert.after ? json::Value(*upsert.after) : json::Value(nullptr);
  o["entry"] = entry_to_json(upsert.entry);
  return o;
}

json::Value part_patch_to_json(const PartPatch& patch) {
  json::Object o;
  o["entry"] = patch.entry;
  o["at"] = patch.at;
  o["part"] = part_to_json(patch.part);
  o["len"] = patch.len;
  return o;
}

json::Value frame_to_json(const TranscriptFrame& frame) {
  json::Object o;
  if (const auto* reset = frame.reset()) {
    json::Array entries;
    entries.reserve(reset->entries.size());
    for (const auto& e : reset->entries) entries.push_back(entry_to_json(e));
    o["reset"] = std::move(entries);
    return o;
  }
  const auto& d = *frame.delta();
  json::Array upsert, append, remove, parts;
  for (const auto& u : d.upsert) upsert.push_back(upsert_to_json(u));
  for (const auto& a : d.append) append.push_back(text_append_to_json(a));
  for (const auto& r : d.remove) remove.emplace_back(r);
  for (const auto& p : d.parts) parts.push_back(part_patch_to_json(p));
  o["upsert"] = std::move(upsert);
  o["append"] = std::move(append);
  o["remove"] = std::move(remove);
  if (!parts.empty()) o["parts"] = std::move(parts);
  o["count"] = d.count;
  return o;
}

json::Value window_info_to_json(const TranscriptWindowInfo& window) {
  json::Object o;
  o["total"] = window.total;
  o["start"] = window.start;
  if (window.pending_input) {
    json::Object p;
    p["requestId"] = window.pending_input->request_id;
    p["questions"] = internal::questions_to_json(window.pending_input->questions);
    o["pendingInput"] = std::move(p);
  }
  return o;
}

std::expected<void, TranscriptDesync> apply_transcript_frame(std::vector<SessionMessageEntry>& entries,
                                                             TranscriptFrame frame) {
  if (auto* reset = std::get_if<TranscriptReset>(&frame.v)) {
    entries = std::move(reset->entries);
    return {};
  }
  auto& d = std::get<TranscriptDelta>(frame.v);

  if (!d.remove.empty()) {
    std::unordered_set<std::string_view> gone(d.remove.begin(), d.remove.end());
    std::erase_if(entries, [&](const SessionMessageEntry& e) { return gone.contains(e.id); });
  }

  for (auto& u : d.upsert) {
    auto same = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == u.entry.id; });
    if (same != entries.end()) entries.erase(same);
    if (!u.after) {
      entries.insert(entries.begin(), std::move(u.entry));
      continue;
    }
    auto anchor = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == *u.after; });
    if (anchor == entries.end()) return desync("missing anchor " + *u.after);
    entries.insert(std::next(anchor), std::move(u.entry));
  }

  for (const auto& a : d.append) {
    SessionMessageEntry* entry = find_entry(entries, a.entry);
    if (!entry) return desync("missing append entry " + a.entry);
    std::string* text = nullptr;
    for (auto& p : entry->parts) {
      if (p.id != a.part || !is_text_like(p)) continue;
      // Two text parts under one id: which one the engine meant is unknown.
      if (text) return desync("ambiguous append part " + a.entry + "#" + a.part);
      text = text_of(p);
    }
    if (!text) return desync("missing append part " + a.part);
    text->append(a.text);
    if (text->size() != a.len) {
      return desync("append length mismatch on " + a.entry + "#" + a.part + ": have " +
                    std::to_string(text->size()) + ", expected " + std::to_string(a.len));
    }
  }

  for (auto& p : d.parts) {
    SessionMessageEntry* entry = find_entry(entries, p.entry);
    if (!entry) return desync("missing patch entry " + p.entry);
    const std::size_t n = entry->parts.size();
    if (p.at < n && entry->parts[p.at].id == p.part.id) {
      entry->parts[p.at] = std::move(p.part);
    } else if (p.at == n) {
      entry->parts.push_back(std::move(p.part));
    } else {
      return desync("patch out of place on " + p.entry + "#" + std::to_string(p.at));
    }
    if (entry->parts.size() > p.len) {
      return desync("patch length mismatch on " + p.entry + ": have " + std::to_string(entry->parts.size()) +
                    ", expected " + std::to_string(p.len));
    }
  }

  if (entries.size() != d.count) {
    return desync("count mismatch: have " + std::to_string(entries.size()) + ", expected " +
                  std::to_string(d.count));
  }
  return {};
}

std::uint64_t entry_sum_of(const SessionMessageEntry& entry) { return base::canonical_hash(entry_to_json(entry)); }

json::Value baseline_to_json(const TranscriptBaseline& baseline) {
  json::Object entries;
  for (const auto& [entry, parts] : baseline.entries) {
    json::Object lengths;
    for (const auto& [part, len] : parts) lengths[part] = len;
    entries[entry] = std::move(lengths);
  }
  json::Object o;
  o["entries"] = std::move(entries);
  return o;
}

void index_part_text_lengths(std::span<const MessagePart> parts, std::map<std::string, std::uint64_t>& out) {
  for (const auto& p : parts) {
    std::uint64_t len = 0;
    if (const auto* t = p.as<TextPart>()) len = t->text.size();
    if (const auto* r = p.as<ReasoningPart>()) len = r->text.size();
    out.insert_or_assign(p.id, len);
  }
}

TranscriptBaseline index_entry_text_lengths(std::span<const SharedEntry> entries) {
  TranscriptBaseline index;
  for (const auto& e : entries) {
    std::map<std::string, std::uint64_t> lengths;
    index_part_text_lengths(e->parts, lengths);
    index.entries.insert_or_assign(e->id, std::move(lengths));
  }
  return index;
}

json::Value doc_messages_delta_to_json(const DocMessagesDelta& delta) {
  json::Value v = frame_to_json(delta.frame);
  auto& o = v.as_object();
  o["contextUsage"] = delta.context_usage ? context_usage_to_json(*delta.context_usage) : json::Value(nullptr);
  if (delta.replay_baseline) o["replayBaseline"] = baseline_to_json(*delta.replay_baseline);
  return v;
}

TranscriptFrame doc_messages_delta(const KnownEntries& known, std::span<const SharedEntry> entries,
                                   const TranscriptBaseline& /*index*/) {
  return compile_baseline_frame(known, entries);
}

}  // namespace quarn::doc
