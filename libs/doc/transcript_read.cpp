// The JSON readers of transcript_delta.h: frames, window infos, entries and
// parts read through private mirrors of their JSON forms, so that failures
// come out in the record codec's usual texts. Apart from transcript_delta.cpp,
// which writes and applies frames, because the mirrors' codecs are the costly
// part to compile.
#include "doc/transcript_delta.h"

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
    static constexpr auto kFields = fields(__VA_ARGS__);     \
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

}  // namespace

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

json::Value text_append_to_json(const TextAppend& append) { return json::to_value(append); }

}  // namespace quarn::doc
