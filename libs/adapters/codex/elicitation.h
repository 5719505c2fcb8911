// MCP elicitation forms: a flat JSON-schema form that an MCP server asks
// through Codex becomes questions for the person, and the person's answers
// become the form's content.
//
//   auto form = elicitation::build_form(params);        // nullopt: can't be asked, decline
//   ask(questions_of(*form)) ... reply(*form, answers)   // {"action":"accept","content":{...}}
//
// Pure functions (question ids come from the random source); safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/value.h"
#include "base/random.h"
#include "proto/tool_call.h"

namespace quarn::codex::elicitation {

enum class FieldKind { Text, Number, Boolean, Choice, MultiChoice };

// One property of the schema, kept for building the reply.
struct Field {
  std::string name;
  std::string question_id;
  FieldKind kind = FieldKind::Text;
  bool integer = false;  // a Number field that takes whole numbers only
  std::vector<std::string> values;
  std::vector<std::string> labels;
  std::optional<json::Value> default_value;
  bool required = false;
};

struct Fields {
  std::vector<Field> fields;
  std::vector<proto::UserInputQuestion> questions;  // one per field, same order
};

// A form without fields: one accept-or-decline question.
struct Confirm {
  std::string id;
  proto::UserInputQuestion question;
};

using ElicitationForm = std::variant<Fields, Confirm>;

struct Choices {
  std::vector<std::string> values;
  std::vector<std::string> labels;
  friend bool operator==(const Choices&, const Choices&) = default;
};

// "enum" (with "enumNames" labels), else "oneOf", else "anyOf" of {"const", "title"}.
[[nodiscard]] std::optional<Choices> choices(const json::Value& schema);

// The form of an "mcpServer/elicitation/request", or nullopt when it can't be asked.
[[nodiscard]] std::optional<ElicitationForm> build_form(const json::Value& params,
                                                        base::RandomSource& random = base::secure_random_source());

// The questions to put to the person.
[[nodiscard]] std::vector<proto::UserInputQuestion> questions_of(const ElicitationForm& form);

// {"action":"accept","content":{...}} or, for unusable answers, {"action":"decline"}.
[[nodiscard]] json::Object reply(const ElicitationForm& form, const std::vector<proto::UserInputAnswer>& answers);

// {"action":"decline"}.
[[nodiscard]] json::Object decline();

}  // namespace quarn::codex::elicitation
