#include "doc/frame_producer.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quarn::doc {

namespace {

// A window this large or larger is reset when half of it would go whole.
constexpr std::size_t kResetMinEntries = 5;

bool same_entry(const SharedEntry& a, const SharedEntry& b) { return a == b || *a == *b; }

bool same_except_parts(const SessionMessageEntry& a, const SessionMessageEntry& b) {
  return a.id == b.id && a.role == b.role && a.created_at == b.created_at && a.device_id == b.device_id &&
         a.status == b.status && a.continuation_of == b.continuation_of && a.duration_ms == b.duration_ms;
}

const std::string* text_of(const MessagePart& p) {
  if (const auto* t = p.as<TextPart>()) return &t->text;
  if (const auto* r = p.as<ReasoningPart>()) return &r->text;
  return nullptr;
}

std::optional<std::string_view> predecessor(std::span<const SharedEntry> list, std::size_t i) {
  if (i == 0) return std::nullopt;
  return std::string_view(list[i - 1]->id);
}

std::optional<std::string> owned(std::optional<std::string_view> id) {
  if (!id) return std::nullopt;
  return std::string(*id);
}

TranscriptFrame finish(std::span<const SharedEntry> current, TranscriptDelta delta) {
  const std::size_t c = current.size();
  if (c >= kResetMinEntries && 2 * delta.upsert.size() >= c) return reset_frame(current);
  delta.count = c;
  return TranscriptFrame{std::move(delta)};
}

}  // namespace

TranscriptWindowSelection select_transcript_window(const TranscriptWindowRequest& request,
                                                   std::span<const SharedEntry> transcript) {
  const std::uint64_t n = transcript.size();
  std::uint64_t floor = 0;
  if (request.after && n > 0) {
    floor = n;
    for (std::size_t i = transcript.size(); i-- > 0;) {
      if (transcript[i]->id == *request.after) {
        floor = i + 1;
        break;
      }
    }
  }
  const std::uint64_t end = std::max(floor, n > request.offset ? n - request.offset : 0);
  const std::uint64_t start = std::max(floor, end > request.limit ? end - request.limit : 0);

  TranscriptWindowSelection sel;
  sel.entries = transcript.subspan(start, end - start);
  sel.total = n;
  sel.start = start;
  for (std::size_t i = transcript.size(); i-- > 0 && !sel.pending_input;) {
    const auto& parts = transcript[i]->parts;
    for (std::size_t j = parts.size(); j-- > 0;) {
      const auto* input = parts[j].as<InputPart>();
      if (input && !input->resolved) {
        sel.pending_input = PendingInput{input->request_id, input->questions};
        break;
      }
    }
  }
  return sel;
}

TranscriptFrame reset_frame(std::span<const SharedEntry> window) {
  TranscriptReset reset;
  reset.entries.reserve(window.size());
  for (const auto& e : window) reset.entries.push_back(*e);
  return TranscriptFrame{std::move(reset)};
}

std::optional<TextAppend> try_text_append(const SessionMessageEntry& old_entry, const SessionMessageEntry& new_entry) {
  if (!same_except_parts(old_entry, new_entry)) return std::nullopt;
  if (old_entry.parts.size() != new_entry.parts.size()) return std::nullopt;
  std::optional<std::size_t> differing;
  for (std::size_t i = 0; i < new_entry.parts.size(); ++i) {
    if (old_entry.parts[i] == new_entry.parts[i]) continue;
    if (differing) return std::nullopt;
    differing = i;
  }
  if (!differing) return std::nullopt;
  const MessagePart& o = old_entry.parts[*differing];
  const MessagePart& n = new_entry.parts[*differing];
  if (o.body.index() != n.body.index() || o.id != n.id) return std::nullopt;
  const std::string* old_text = text_of(o);
  const std::string* new_text = text_of(n);
  if (!old_text || !new_text || !new_text->starts_with(*old_text)) return std::nullopt;
  // An append names its part by id; a mirror cannot tell apart two text
  // parts that share one, so such a change goes by position instead.
  const auto same_id = std::count_if(new_entry.parts.begin(), new_entry.parts.end(),
                                     [&](const MessagePart& p) { return p.id == n.id && text_of(p); });
  if (same_id > 1) return std::nullopt;
  return TextAppend{new_entry.id, n.id, new_text->substr(old_text->size()), new_text->size()};
}

std::optional<std::vector<PartPatch>> try_part_patches(const SessionMessageEntry& old_entry,
                                                       const SessionMessageEntry& new_entry) {
  if (!same_except_parts(old_entry, new_entry)) return std::nullopt;
  const std::size_t old_n = old_entry.parts.size();
  const std::size_t new_n = new_entry.parts.size();
  if (old_n > new_n) return std::nullopt;
  std::vector<PartPatch> patches;
  for (std::size_t i = 0; i < new_n; ++i) {
    if (i < old_n) {
      if (old_entry.parts[i] == new_entry.parts[i]) continue;
      if (old_entry.parts[i].id != new_entry.parts[i].id) return std::nullopt;
    }
    patches.push_back(PartPatch{new_entry.id, i, new_entry.parts[i], new_n});
  }
  return patches;
}

TranscriptFrame compile_transcript_frame(std::span<const SharedEntry> baseline, std::span<const SharedEntry> current,
                                         bool allow_part_patches) {
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(baseline.size());
  for (std::size_t i = 0; i < baseline.size(); ++i) index.emplace(baseline[i]->id, i);
  std::unordered_set<std::string_view> now;
  now.reserve(current.size());
  for (const auto& e : current) now.insert(e->id);

  TranscriptDelta delta;
  for (const auto& e : baseline) {
    if (!now.contains(e->id)) delta.remove.push_back(e->id);
  }
  for (std::size_t i = 0; i < current.size(); ++i) {
    const SharedEntry& entry = current[i];
    const auto pred = predecessor(current, i);
    auto upsert = [&] { delta.upsert.push_back({owned(pred), *entry}); };
    auto it = index.find(entry->id);
    if (it == index.end()) {
      upsert();
      continue;
    }
    const SharedEntry& old = baseline[it->second];
    const bool moved = predecessor(baseline, it->second) != pred;
    const bool equal = same_entry(old, entry);
    if (equal && !moved) continue;
    if (moved) {
      upsert();
      continue;
    }
    if (auto append = try_text_append(*old, *entry)) {
      delta.append.push_back(std::move(*append));
      continue;
    }
    if (allow_part_patches) {
      if (auto patches = try_part_patches(*old, *entry)) {
        for (auto& p : *patches) delta.parts.push_back(std::move(p));
        continue;
      }
    }
    upsert();
  }
  return finish(current, std::move(delta));
}

TranscriptFrame compile_baseline_frame(const TranscriptBaselineSums& baseline, std::span<const SharedEntry> current) {
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(baseline.size());
  for (std::size_t i = 0; i < baseline.size(); ++i) index.emplace(baseline[i].first, i);
  std::unordered_set<std::string_view> now;
  now.reserve(current.size());
  for (const auto& e : current) now.insert(e->id);

  // Surviving entries must stand in the same order on both sides.
  std::vector<std::string_view> held, shown;
  for (const auto& [id, sum] : baseline) {
    if (now.contains(id)) held.push_back(id);
  }
  for (const auto& e : current) {
    if (index.contains(e->id)) shown.push_back(e->id);
  }
  if (held != shown) return reset_frame(current);

  TranscriptDelta delta;
  for (const auto& [id, sum] : baseline) {
    if (!now.contains(id)) delta.remove.push_back(id);
  }
  for (std::size_t i = 0; i < current.size(); ++i) {
    const SharedEntry& entry = current[i];
    const auto pred = predecessor(current, i);
    auto it = index.find(entry->id);
    if (it != index.end()) {
      std::optional<std::string_view> pair_pred;
      if (it->second > 0) pair_pred = baseline[it->second - 1].first;
      if (pair_pred == pred && entry_sum_of(*entry) == baseline[it->second].second) continue;
    }
    delta.upsert.push_back({owned(pred), *entry});
  }
  return finish(current, std::move(delta));
}

}  // namespace quarn::doc
