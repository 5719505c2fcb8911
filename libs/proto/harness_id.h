// Agent kinds: the twelve built-in harnesses plus agents from the ACP agent
// registry, each written on the wire as its slug ("claude-code", "acp.foo").
//
//   auto id = HarnessId::from_slug("codex");            // HarnessId::Codex
//   auto reg = HarnessId::parse("acp.gemini");          // Registry("acp.gemini")
//   auto bad = HarnessId::parse("Codex");               // error: unknown variant ...
//
// A HarnessId is a small value (a kind plus a pointer to an interned text) and
// may be copied freely between threads.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::proto {

// An agent from the ACP agent registry, held as one interned text
// "acp.<registry id>". Interned texts live for the life of the process.
// Thread-safe: creation takes a process-wide lock only for the lookup.
class RegistryAgent {
 public:
  // Maximum length of a registry id in bytes.
  static constexpr std::size_t kMaxIdBytes = 64;

  // Builds the agent for a registry id (without "acp."); absent when the id is
  // not 1-64 bytes of [a-z0-9._-] starting with a letter or digit.
  static std::optional<RegistryAgent> create(std::string_view registry_id);

  // True when `registry_id` would be accepted by create().
  static bool is_valid_id(std::string_view registry_id);

  // The id text after "acp.".
  std::string_view registry_id() const { return full_text().substr(4); }
  // The full interned text, "acp." included.
  std::string_view full_text() const { return *text_; }

  // Equal values share one stored text, so pointer equality suffices.
  friend bool operator==(const RegistryAgent& a, const RegistryAgent& b) { return a.text_ == b.text_; }

 private:
  explicit RegistryAgent(const std::string* text) : text_(text) {}
  const std::string* text_;  // never null, never freed
  friend class HarnessId;
};

// The agent kind of a harness.
class HarnessId {
 public:
  enum class Kind : std::uint8_t {
    ClaudeCode,
    Codex,
    Cursor,
    Devin,
    Grok,
    Hermes,
    Fx,
    Pi,
    Opencode,
    Antigravity,
    Muse,
    Mock,
    Registry,
  };

  // Number of built-in kinds (every kind but Registry).
  static constexpr std::size_t kBuiltinCount = 12;

  // Slugs of the built-in kinds, in variant order.
  static constexpr std::array<std::string_view, kBuiltinCount> kBuiltinSlugs = {
      "claude-code", "codex", "cursor", "devin", "grok", "hermes",
      "fx", "pi", "opencode", "antigravity", "muse", "mock"};

  // Every accepted form, in the order error messages list them.
  static const std::array<std::string_view, kBuiltinCount + 1>& accepted_forms();

  // Claude Code; records that hold a harness start with it until read.
  constexpr HarnessId() : kind_(Kind::ClaudeCode) {}
  // A built-in kind. Kind::Registry needs an agent: use the RegistryAgent
  // constructor (a bare Kind::Registry reads as slug "acp.").
  constexpr HarnessId(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design
  // A registry agent.
  HarnessId(RegistryAgent agent) : kind_(Kind::Registry), registry_(agent.text_) {}  // NOLINT

  // Parses a slug: a built-in slug (exact, case-sensitive) or "acp.<valid id>".
  static std::optional<HarnessId> from_slug(std::string_view text);

  // Like from_slug, but an unknown text gives the reader's unknown-variant
  // message: "unknown variant `x`, expected one of `claude-code`, ..., `acp.<registry id>`".
  static std::expected<HarnessId, std::string> parse(std::string_view text);

  // The unknown-variant message for `text` (see parse).
  static std::string unknown_variant_message(std::string_view text);

  Kind kind() const { return kind_; }
  bool is_registry() const { return kind_ == Kind::Registry; }
  // The registry agent of a Registry value.
  std::optional<RegistryAgent> registry_agent() const;

  // The slug; for Registry the full id text. Points at static or interned storage.
  std::string_view slug() const;
  // The slug as a new string.
  std::string slug_string() const { return std::string(slug()); }
  // The debug form: the variant name, e.g. "ClaudeCode"; "Registry(acp.x)" for registry agents.
  std::string debug_string() const;
  // The variant name alone ("ClaudeCode", "Registry").
  static std::string_view variant_name(Kind kind);

  friend bool operator==(const HarnessId& a, const HarnessId& b) {
    return a.kind_ == b.kind_ && a.registry_ == b.registry_;
  }

 private:
  Kind kind_;
  const std::string* registry_ = nullptr;  // interned, only for Kind::Registry
};

}  // namespace quarn::proto
