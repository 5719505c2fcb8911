// Invocations of an agent's commands and skills in message text, and the
// prompt text each harness receives.
//
// An invocation link reads like the command or skill ("/review", "$pdf") and
// carries the whole `Invocation` record as hexadecimal JSON:
//
//   Invocation{Invocation::Command{"review"}}.link()
//       -> "[/review](mirravel-light-invoke:7b226b696e64223a22636f6d6d616e64222c...)"
//
// `harness_prompt` makes the text one harness receives: chat, attachment,
// file and annotation links are rewritten, then each invocation link becomes
// a slash command or a "Use the skill" phrase (Codex keeps the links; its
// adapter reads them itself). `validate_harness_invocations` refuses a skill
// that is native to one harness when the message goes to another.
//
// All functions are pure and safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "proto/harness_id.h"
#include "proto/mention_link.h"

namespace quarn::proto {

// The slash command through which a harness runs a skill.
struct SkillCommand {
  std::string name;  // without "/"
  HarnessId harness = HarnessId::Kind::ClaudeCode;

  friend bool operator==(const SkillCommand&, const SkillCommand&) = default;
};

// A skill a harness offers: a Markdown file of instructions, invoked by name.
struct Skill {
  std::string name;         // invocation name
  std::string path;         // skill file, or a pseudo-path such as "harness-skill:pi:<name>"
  std::string description;
  bool user_invocable = true;
  std::optional<SkillCommand> command;  // the agent command that runs it, when linked
  friend bool operator==(const Skill&, const Skill&) = default;
};

// A command or skill invocation; on the wire an object tagged by "kind".
struct Invocation {
  // A slash command, named without its "/".
  struct Command {
    std::string name;
    friend bool operator==(const Command&, const Command&) = default;
  };
  // A skill: its file-system path, or a native reference beginning with
  // "opencode-skill:" or "harness-skill:" (native to its command's harness).
  struct Skill {
    std::string name;
    std::string path;
    std::optional<SkillCommand> command;
    friend bool operator==(const Skill&, const Skill&) = default;
  };

  std::variant<Command, Skill> value;

  // The name of the command or skill.
  [[nodiscard]] const std::string& name() const;

  // The link text: "[/name](...)" or "[$name](...)" with the escaped name.
  [[nodiscard]] std::string link() const;

  // "/" + name for a command; a native skill's name; otherwise
  // "[$name](skill_link_target(path))".
  [[nodiscard]] std::string prompt_text() const;

  // Compact JSON: "kind" first, fields in order, "command" left out when absent.
  [[nodiscard]] std::string to_json() const;

  // Reads the JSON form ("kind" anywhere, "command" missing or null means
  // absent, unknown keys skipped). The error is the reader's message.
  [[nodiscard]] static std::expected<Invocation, std::string> from_json(std::string_view json);

  friend bool operator==(const Invocation&, const Invocation&) = default;
};

// One recognised invocation link.
struct InvocationLink {
  ByteRange range;
  Invocation invocation;
};

// Whether a skill path is a native reference ("opencode-skill:...",
// "harness-skill:...").
[[nodiscard]] bool is_native_skill_path(std::string_view path);

// The path percent-encoded for a skill link: ASCII letters, digits and
// "-./:_~" kept, every other byte as "%XX".
[[nodiscard]] std::string skill_link_target(std::string_view path);

// The recognised invocation links of a message, in text order.
[[nodiscard]] std::vector<InvocationLink> invocation_links(std::string_view text);

// The text with attachment and annotation links rewritten and each invocation
// link replaced by its prompt text. Chat and file links stay.
[[nodiscard]] std::string invocation_prompt(std::string_view text);

// The text that `harness` receives for a message.
[[nodiscard]] std::string harness_prompt(std::string_view text, const HarnessId& harness);

// A slash command at the start of a prompt: (name, arguments). Absent when
// the text does not start (after blank lines and at most 3 spaces) with "/"
// and a name.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> leading_command(std::string_view prompt);

// Non-empty, no white space, no control character.
[[nodiscard]] bool valid_invocation_name(std::string_view name);

// Non-empty, every character a Unicode letter or number or one of "-.:_".
[[nodiscard]] bool valid_skill_command_name(std::string_view name);

// Non-empty, no control character.
[[nodiscard]] bool valid_skill_path(std::string_view path);

// Fails with "Skill $pdf is native to Opencode and cannot be sent to
// ClaudeCode" for the first native skill of another harness in the message.
[[nodiscard]] std::expected<void, base::SimpleError> validate_harness_invocations(std::string_view text,
                                                                                   const HarnessId& harness);

}  // namespace quarn::proto
