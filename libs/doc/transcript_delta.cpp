#include "doc/transcript_delta.h"

#include "doc/frame_producer.h"

#include <unordered_set>

#include "base/hash.h"
#include "doc/internal/codecs.h"
#include "doc/internal/proto_json.h"

namespace quarn::doc {
namespace {

// Mirrors of the JSON forms, read through the record codec so that reader
// failures come out in the usual texts. Kept private to this file.
struct WireId {
  std::string id;
};
struct WireText {
  std::string text;
};
struct WireImage {
  std::string path;
  std::string name;
  std::string mime_type;
};
struct WireVisual {
  std::string path;
  std::string title;
};
struct WireTool {
  proto::ToolCall call;
  bool is_error = false;
  bool resolved = false;
  std::optional<std::string> output;
  std::optional<proto::ToolDiff> diff;
  std::optional<std::string> output_ref;
  std::optional<std::uint64_t> output_bytes;
  std::optional<std::string> diff_ref;
  std::optional<std::vector<proto::ToolDiffStat>> diff_stats;
  std::optional<std::string> subagent_ref;
  std::optional<std::string> subagent_status;
  std::optional<std::string> subagent_tail;
  std::vector<std::string> preview_paths;
  std::optional<std::int32_t> exit_code;
  bool output_truncated = false;
  std::optional<std::uint64_t> output_lines;
  std::optional<proto::ToolReview> review;
};
struct WireInput {
  std::string request_id;
  std::vector<proto::UserInputQuestion> questions;
  bool resolved = false;
  std::optional<std::vector<proto::UserInputAnswer>> answers;
};
struct WireError {
  std::string message;
};
struct WireFork {
  std::string source_chat_id;
  std::string source_title;
};
struct WireSwitch {
  std::string from;
  std::string to;
  std::optional<std::string> from_harness;
  std::optional<std::string> to_harness;
};
struct WirePart {
  MessagePart part;
};
struct WireEntry {
  std::string id;
  MessageRole role = MessageRole::User;
  std::vector<WirePart> parts;
  std::int64_t created_at = 0;
  std::string device_id;
  std::optional<MessageStatus> status;
  std::optional<std::string> continuation_of;
  std::optional<std::int64_t> duration_ms;
};
struct WireUpsert {
  std::optional<std::string> after;
  WireEntry entry;
};
struct WirePatch {
  std::string entry;
  std::uint64_t at = 0;
  WirePart part;
  std::uint64_t len = 0;
};
struct WireReset {
  std::vector<WireEntry> reset;
};
struct WireDelta {
  std::vector<WireUpsert> upsert;
  std::vector<TextAppend> append;
  std::vector<std::string> remove;
  std::vector<WirePatch> parts;
  std::uint64_t count = 0;
};
struct WirePending {
  std::string request_id;
  std::vector<proto::UserInputQuestion> questions;
};
struct WireWindow {
  std::uint64_t total = 0;
  std::uint64_t start = 0;
  std::optional<WirePending> pending_input;
};

constexpr std::array<std::string_view, 9> kPartKinds = {"text",  "image", "visual", "reasoning", "tool",
                                                       "input", "error", "fork",   "switch"};

}  // namespace
}  // namespace quarn::doc

namespace quarn::json {

#define QUARN_WIRE_RECORD(T, NAME, ...)                      \
  template <>                                                \
  struct Codec<T> : Record<T> {                              \
    using R = T;                                             \
    static constexpr std::string_view kName = NAME;          \
    static constexpr auto kFields = std::tuple{__VA_ARGS__}; \
  }

QUARN_WIRE_RECORD(doc::WireId, "MessagePart", field("id", &R::id));
QUARN_WIRE_RECORD(doc::WireText, "Text", field("text", &R::text));
QUARN_WIRE_RECORD(doc::WireImage, "Image", field("path", &R::path), field("name", &R::name),
                  field("mimeType", &R::mime_type));
QUARN_WIRE_RECORD(doc::WireVisual, "Visual", field("path", &R::path), field("title", &R::title));
QUARN_WIRE_RECORD(doc::WireTool, "Tool", field("call", &R::call), field("isError", &R::is_error).or_default(),
                  field("resolved", &R::resolved).or_default(), field("output", &R::output),
                  field("diff", &R::diff), field("outputRef", &R::output_ref),
                  field("outputBytes", &R::output_bytes), field("diffRef", &R::diff_ref),
                  field("diffStats", &R::diff_stats), field("subagentRef", &R::subagent_ref),
                  field("subagentStatus", &R::subagent_status), field("subagentTail", &R::subagent_tail),
                  field("previewPaths", &R::preview_paths).or_default(), field("exitCode", &R::exit_code),
                  field("outputTruncated", &R::output_truncated).or_default(),
                  field("outputLines", &R::output_lines), field("review", &R::review));
QUARN_WIRE_RECORD(doc::WireInput, "Input", field("requestId", &R::request_id),
                  field("questions", &R::questions).or_default(), field("resolved", &R::resolved).or_default(),
                  field("answers", &R::answers));
QUARN_WIRE_RECORD(doc::WireError, "Error", field("message", &R::message));
QUARN_WIRE_RECORD(doc::WireFork, "Fork", field("sourceChatId", &R::source_chat_id),
                  field("sourceTitle", &R::source_title));
QUARN_WIRE_RECORD(doc::WireSwitch, "Switch", field("from", &R::from), field("to", &R::to),
                  field("fromHarness", &R::from_harness), field("toHarness", &R::to_harness));

template <>
struct Codec<doc::WirePart> {
  static Result<doc::WirePart> read(const In& in);
  static Value write(const doc::WirePart& p) { return doc::part_to_json(p.part); }
};

QUARN_WIRE_RECORD(doc::WireEntry, "SessionMessageEntry", field("id", &R::id), field("role", &R::role),
                  field("parts", &R::parts), field("createdAt", &R::created_at), field("deviceId", &R::device_id),
                  field("status", &R::status), field("continuationOf", &R::continuation_of),
                  field("durationMs", &R::duration_ms));
QUARN_WIRE_RECORD(doc::WireUpsert, "TranscriptUpsert", field("after", &R::after), field("entry", &R::entry));
QUARN_WIRE_RECORD(doc::TextAppend, "TextAppend", field("entry", &R::entry), field("part", &R::part),
                  field("text", &R::text), field("len", &R::len));
QUARN_WIRE_RECORD(doc::WirePatch, "PartPatch", field("entry", &R::entry), field("at", &R::at),
                  field("part", &R::part), field("len", &R::len));
QUARN_WIRE_RECORD(doc::WireReset, "Reset", field("reset", &R::reset));
QUARN_WIRE_RECORD(doc::WireDelta, "Delta", field("upsert", &R::upsert).or_default(),
                  field("append", &R::append).or_default(), field("remove", &R::remove).or_default(),
                  field("parts", &R::parts).or_default(), field("count", &R::count));
QUARN_WIRE_RECORD(doc::WirePending, "PendingInput", field("requestId", &R::request_id),
                  field("questions", &R::questions));
QUARN_WIRE_RECORD(doc::WireWindow, "TranscriptWindowInfo", field("total", &R::total), field("start", &R::start),
                  field("pendingInput", &R::pending_input));

#undef QUARN_WIRE_RECORD

namespace {
template <class W>
Result<W> read_body(const In& in) {
  return Codec<W>::read(in);
}
}  // namespace

Result<doc::WirePart> Codec<doc::WirePart>::read(const In& in) {
  using namespace doc;
  auto kind = read_tag(in, "kind", kPartKinds, "MessagePart");
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto id = read_body<WireId>(in);
  if (!id) return std::unexpected(std::move(id.error()));
  MessagePart part;
  part.id = std::move(id->id);
  auto fail = [](DecodeError e) -> Result<WirePart> { return std::unexpected(std::move(e)); };
  switch (*kind) {
    case 0: {
      auto b = read_body<WireText>(in);
      if (!b) return fail(std::move(b.error()));
      part.body = TextPart{std::move(b->text)};
      break;
    }
    case 1: {
      auto b = read_body<WireImage>(in);
      if (!b) return fail(std::move(b.error()));
      part.body = ImagePart{std::move(b->path), std::move(b->name), std::move(b->mime_type)};
      break;
    }
    case 2: {
      auto b = read_body<WireVisual>(in);
      if (!b) return fail(std::move(b.error()));
      part.body = VisualPart{std::move(b->path), std::move(b->title)};
      break;
    }
    case 3: {
      auto b = read_body<WireText>(in);
      if (!b) return fail(std::move(b.error()));
      part.body = ReasoningPart{std::move(b->text)};
      break;
    }
    case 4: {
      auto b = read_body<WireTool>(in);
      if (!b) return fail(std::move(b.error()));
      ToolPart t;
      t.call = std::move(b->call);
      t.is_error = b->is_error;
      t.resolved = b->resolved;
      t.output = std::move(b->output);
      t.output_ref = std::move(b->output_ref);
      t.output_bytes = b->output_bytes;
      t.diff = std::move(b->diff);
      t.diff_ref = std::move(b->diff_ref);
      t.diff_stats = std::move(b->diff_stats);
      t.subagent_ref = std::move(b->subagent_ref);
      if (b->subagent_status) {
        t.subagent_status = subagent_status_from_text(*b->subagent_status);
        if (!t.subagent_status) {
          static constexpr std::string_view kExpected[] = {"running", "done", "failed"};
          return fail(in.unknown_variant(*b->subagent_status, kExpected));
        }
      }
      t.subagent_tail = std::move(b->subagent_tail);
      t.preview_paths = std::move(b->preview_paths);
      t.exit_code = b->exit_code;
      t.output_truncated = b->output_truncated;
      t.output_lines = b->output_lines;
      t.review = std::move(b->review);
      part.body = std::move(t);
      break;
    }
    case 5: {
      auto b = read_body<WireInput>(in);
      if (!b) return fail(std::move(b.error()));
      part.body = InputPart{std::move(b->request_id), std::move(b->questions), b->resolved, std::move(b->answers)};
      break;
    }
    case 6: {
      auto b = read_body<WireError>(in);
      if (!b) return fail(std::move(b.error()));
      part.body = ErrorPart{std::move(b->message)};
      break;
    }
    case 7: {
      auto b = read_body<WireFork>(in);
      if (!b) return fail(std::move(b.error()));
      part.body = ForkPart{std::move(b->source_chat_id), std::move(b->source_title)};
      break;
    }
    default: {
      auto b = read_body<WireSwitch>(in);
      if (!b) return fail(std::move(b.error()));
      part.body = SwitchPart{std::move(b->from), std::move(b->to), std::move(b->from_harness),
                             std::move(b->to_harness)};
      break;
    }
  }
  return WirePart{std::move(part)};
}

}  // namespace quarn::json

namespace quarn::doc {
namespace {

SessionMessageEntry from_wire(WireEntry w) {
  SessionMessageEntry e;
  e.id = std::move(w.id);
  e.role = w.role;
  e.parts.reserve(w.parts.size());
  for (auto& p : w.parts) e.parts.push_back(std::move(p.part));
  e.created_at = w.created_at;
  e.device_id = std::move(w.device_id);
  e.status = w.status;
  e.continuation_of = std::move(w.continuation_of);
  e.duration_ms = w.duration_ms;
  return e;
}

std::vector<SessionMessageEntry> from_wire(std::vector<WireEntry> entries) {
  std::vector<SessionMessageEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(from_wire(std::move(e)));
  return out;
}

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

json::Value text_append_to_json(const TextAppend& append) { return json::to_value(append); }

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

std::expected<TranscriptFrame, json::DecodeError> frame_from_json(const json::Value& value) {
  if (auto reset = json::from_value<WireReset>(value)) {
    return TranscriptFrame{TranscriptReset{from_wire(std::move(reset->reset))}};
  }
  if (auto delta = json::from_value<WireDelta>(value)) {
    TranscriptDelta d;
    d.upsert.reserve(delta->upsert.size());
    for (auto& u : delta->upsert) d.upsert.push_back({std::move(u.after), from_wire(std::move(u.entry))});
    d.append = std::move(delta->append);
    d.remove = std::move(delta->remove);
    d.parts.reserve(delta->parts.size());
    for (auto& p : delta->parts) d.parts.push_back({std::move(p.entry), p.at, std::move(p.part.part), p.len});
    d.count = delta->count;
    return TranscriptFrame{std::move(d)};
  }
  return std::unexpected(json::In(value).error("data did not match any variant of untagged enum TranscriptFrame"));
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

std::expected<TranscriptWindowInfo, json::DecodeError> window_info_from_json(const json::Value& value) {
  auto w = json::from_value<WireWindow>(value);
  if (!w) return std::unexpected(std::move(w.error()));
  TranscriptWindowInfo out{w->total, w->start, std::nullopt};
  if (w->pending_input) {
    out.pending_input = PendingInput{std::move(w->pending_input->request_id), std::move(w->pending_input->questions)};
  }
  return out;
}

std::expected<SessionMessageEntry, json::DecodeError> entry_from_json(const json::Value& value) {
  auto w = json::from_value<WireEntry>(value);
  if (!w) return std::unexpected(std::move(w.error()));
  return from_wire(std::move(*w));
}

std::expected<MessagePart, json::DecodeError> part_from_json(const json::Value& value) {
  auto w = json::from_value<WirePart>(value);
  if (!w) return std::unexpected(std::move(w.error()));
  return std::move(w->part);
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
