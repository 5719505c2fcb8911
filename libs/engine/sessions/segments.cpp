#include "engine/sessions/segments.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json/writer.h"
#include "base/utf8.h"
#include "doc/session_doc.h"
#include "engine/sessions/part_copies.h"
#include "proto/invocation.h"

namespace quarn::engine::sessions {

core::MonotonicClock::TimePoint next_commit(std::optional<core::MonotonicClock::TimePoint> previous,
                                            core::MonotonicClock& clock) {
  const auto now = clock.now();
  if (!previous) return now;
  const auto due = *previous + kCommitEvery;
  return now < due ? due : now;
}

std::expected<void, doc::DocError> sync_segment(const doc::SessionDoc& doc, std::optional<doc::SegmentWriter>& writer,
                                                std::string_view entry_id, std::string_view device_id,
                                                std::int64_t created_at, const std::vector<doc::MessagePart>& parts) {
  if (parts.empty()) return {};
  const auto copy = sanitised_parts(parts);
  if (!writer) {
    auto begun = doc::SegmentWriter::begin(doc, entry_id, device_id, created_at);
    if (!begun) return std::unexpected(begun.error());
    writer.emplace(std::move(*begun));
  }
  return writer->sync(copy);
}

std::expected<void, doc::DocError> finish_segment(const doc::SessionDoc& doc, std::optional<doc::SegmentWriter> writer,
                                                  std::string_view entry_id, std::string_view device_id,
                                                  std::int64_t created_at, const std::vector<doc::MessagePart>& parts,
                                                  doc::MessageStatus status) {
  const auto copy = sanitised_parts(parts);
  if (!writer && parts.empty()) return {};
  if (!writer) {
    auto begun = doc::SegmentWriter::begin(doc, entry_id, device_id, created_at);
    if (!begun) return std::unexpected(begun.error());
    writer.emplace(std::move(*begun));
  }
  return std::move(*writer).finish(copy, status);
}

std::string folded_text(const std::vector<doc::MessagePart>& parts) {
  std::string out;
  bool first = true;
  for (const doc::MessagePart& part : parts) {
    const auto* text = part.as<doc::TextPart>();
    if (text == nullptr) continue;
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

bool is_chat_spawn(std::string_view tool_call_id, const std::vector<doc::MessagePart>& parts,
                   const doc::SessionDoc& doc) {
  for (const doc::MessagePart& part : parts) {
    const auto* tool = part.as<doc::ToolPart>();
    if (tool == nullptr || part.id != tool_call_id) continue;
    if (tool->call.is_agent_call()) return true;
  }
  return doc.has_subagent_spawn(tool_call_id);
}

std::string tool_image_id(std::string_view id, std::span<const std::uint8_t> image) {
  const std::string bytes(reinterpret_cast<const char*>(image.data()), image.size());
  return "tool-" + base::sha256_hex(id).substr(0, 16) + "-" + base::sha256_hex(bytes);
}

std::optional<std::string> binary_identity(const harness::Harness& harness) {
  const auto path = harness.executable_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(*path, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return std::nullopt;
  return fmt::format("{}:{}.{:09}:{}", canonical.string(), static_cast<long long>(st.st_mtim.tv_sec),
                     static_cast<long>(st.st_mtim.tv_nsec), static_cast<unsigned long long>(st.st_size));
}

namespace {

// An assistant entry that answered: a tool or input part, or text or
// reasoning with something in it.
bool answered(const doc::SessionMessageEntry& entry) {
  if (entry.role != doc::MessageRole::Assistant) return false;
  for (const doc::MessagePart& part : entry.parts) {
    if (part.as<doc::ToolPart>() != nullptr || part.as<doc::InputPart>() != nullptr) return true;
    if (const auto* t = part.as<doc::TextPart>(); t != nullptr && !t->text.empty()) return true;
    if (const auto* r = part.as<doc::ReasoningPart>(); r != nullptr && !r->text.empty()) return true;
  }
  return false;
}

}  // namespace

std::expected<std::string, doc::DocError> cursor_unstarted_history(const doc::SessionDoc& doc,
                                                                   std::string_view entry_id, std::string_view prompt,
                                                                   bool resumed) {
  const proto::HarnessId cursor(proto::HarnessId::Kind::Cursor);
  std::string current = proto::harness_prompt(prompt, cursor);
  auto entries = doc.read_entries();
  if (!entries) return std::unexpected(entries.error());

  std::size_t end = 0;
  while (end < entries->size() && (*entries)[end].id != entry_id) ++end;
  std::size_t begin = 0;
  if (resumed) {
    for (std::size_t i = end; i > 0; --i) {
      if (answered((*entries)[i - 1])) {
        begin = i;
        break;
      }
    }
  }

  json::Array previous;
  for (std::size_t i = begin; i < end; ++i) {
    const doc::SessionMessageEntry& entry = (*entries)[i];
    if (entry.role != doc::MessageRole::User) continue;
    std::string joined;
    bool first = true;
    for (const doc::MessagePart& part : entry.parts) {
      const auto* text = part.as<doc::TextPart>();
      if (text == nullptr) continue;
      if (!first) joined += '\n';
      joined += text->text;
      first = false;
    }
    if (joined.empty()) continue;
    previous.emplace_back(proto::harness_prompt(joined, cursor));
  }
  if (previous.empty()) return current;
  json::Object out;
  out["previousUserMessages"] = std::move(previous);
  out["currentUserMessage"] = current;
  return json::write(out);
}

std::chrono::milliseconds wake_grace_from(std::optional<std::string_view> value) {
  if (!value || !base::is_valid_utf8(*value)) return kDefaultWakeGrace;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultWakeGrace;
  for (char c : digits)
    if (c < '0' || c > '9') return kDefaultWakeGrace;
  std::uint64_t ms = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return kDefaultWakeGrace;
  // Durations hold signed milliseconds; longer graces are capped there.
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms > kMax ? kMax : ms));
}

std::chrono::milliseconds wake_grace() {
  const char* value = std::getenv("MIRRAVEL_LIGHT_WAKE_GRACE_MS");
  return wake_grace_from(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

}  // namespace quarn::engine::sessions
