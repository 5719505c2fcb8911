#include "adapters/codex/elicitation.h"

#include <charconv>
#include <cmath>

#include "adapters/codex/internal/read.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/uuid.h"

namespace quarn::codex::elicitation {

using namespace internal;

namespace {

const proto::UserInputAnswer* answer_for(const std::vector<proto::UserInputAnswer>& answers, std::string_view id) {
  for (const auto& a : answers) {
    if (a.question_id == id) return &a;
  }
  return nullptr;
}

std::optional<double> parse_float(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string non_empty_text_or(const json::Value& v, std::string_view key, std::string fallback) {
  auto t = text(v, key);
  return t ? std::move(*t) : std::move(fallback);
}

}  // namespace

std::optional<Choices> choices(const json::Value& schema) {
  if (const auto* e = member(schema, "enum"); e && e->is_array()) {
    Choices c;
    for (const auto& v : e->get_array()) {
      if (!v.is_string()) return std::nullopt;
      c.values.emplace_back(v.get_string());
    }
    c.labels = c.values;
    if (const auto* names = member(schema, "enumNames"); names && names->is_array()) {
      std::vector<std::string> labels;
      for (const auto& v : names->get_array()) {
        if (!v.is_string()) {
          labels.clear();
          break;
        }
        labels.emplace_back(v.get_string());
      }
      if (labels.size() == c.values.size() && labels.size() == names->get_array().size()) c.labels = std::move(labels);
    }
    return c;
  }
  const json::Value* list = member(schema, "oneOf");
  if (!list) list = member(schema, "anyOf");
  if (!list || !list->is_array()) return std::nullopt;
  Choices c;
  for (const auto& opt : list->get_array()) {
    auto value = any_text(member(opt, "const"));
    if (!opt.is_object() || !value) return std::nullopt;
    c.labels.push_back(any_text(member(opt, "title")).value_or(*value));
    c.values.push_back(std::move(*value));
  }
  return c;
}

std::optional<ElicitationForm> build_form(const json::Value& params, base::RandomSource& random) {
  if (const auto* mode = member(params, "mode"); mode && mode->is_string() && mode->get_string() != "form")
    return std::nullopt;
  const auto* schema = member(params, "requestedSchema");
  if (!schema) return std::nullopt;
  const json::Object* properties = nullptr;
  if (const auto* p = member(*schema, "properties")) {
    if (p->is_object()) {
      properties = &p->get_object();
    } else if (!p->is_null()) {
      return std::nullopt;
    }
  }
  std::vector<std::string> required;
  if (const auto* r = member(*schema, "required"); r && r->is_array()) {
    for (const auto& v : r->get_array()) {
      if (v.is_string()) required.emplace_back(v.get_string());
    }
  }
  const std::string server = text(params, "serverName").value_or("MCP server");
  const std::string header = server + " asks";
  const std::string message(base::trim(any_text(member(params, "message")).value_or("")));

  if (!properties || properties->empty()) {
    Confirm confirm;
    confirm.id = base::new_uuid_v4_text(random);
    confirm.question.id = confirm.id;
    confirm.question.header = header;
    confirm.question.question = message.empty() ? server + " asks to continue. Accept?" : message;
    confirm.question.options = {"Accept", "Decline"};
    return confirm;
  }

  Fields form;
  for (const auto& kv : *properties) {
    const json::Value& prop = kv.value();
    auto type = any_text(member(prop, "type"));
    if (!prop.is_object() || !type) return std::nullopt;
    Field field;
    field.name = kv.key();
    if (*type == "string") {
      if (auto c = choices(prop)) {
        if (c->values.empty()) return std::nullopt;
        field.kind = FieldKind::Choice;
        field.values = std::move(c->values);
        field.labels = std::move(c->labels);
      }
    } else if (*type == "number" || *type == "integer") {
      field.kind = FieldKind::Number;
      field.integer = *type == "integer";
    } else if (*type == "boolean") {
      field.kind = FieldKind::Boolean;
    } else if (*type == "array") {
      const auto* items = member(prop, "items");
      auto c = items ? choices(*items) : std::nullopt;
      if (!c || c->values.empty()) return std::nullopt;
      field.kind = FieldKind::MultiChoice;
      field.values = std::move(c->values);
      field.labels = std::move(c->labels);
    } else {
      return std::nullopt;
    }
    if (const auto* d = member(prop, "default"); d && !d->is_null()) field.default_value = *d;
    field.required = std::find(required.begin(), required.end(), field.name) != required.end();
    field.question_id = base::new_uuid_v4_text(random);

    proto::UserInputQuestion q;
    q.id = field.question_id;
    q.header = header;
    q.question = non_empty_text_or(prop, "description", non_empty_text_or(prop, "title", field.name));
    if (form.fields.empty() && !message.empty()) q.question = message + "\n\n" + q.question;
    switch (field.kind) {
      case FieldKind::Choice:
        q.options = field.labels;
        break;
      case FieldKind::MultiChoice:
        q.options = field.labels;
        q.multi_select = true;
        break;
      case FieldKind::Boolean:
        q.options = {"Yes", "No"};
        break;
      case FieldKind::Text:
      case FieldKind::Number:
        if (field.default_value && field.default_value->is_string()) {
          q.prefill = std::string(field.default_value->get_string());
        } else if (field.kind == FieldKind::Number && field.default_value && field.default_value->is_number()) {
          q.prefill = json::write(*field.default_value);
        }
        break;
    }
    form.questions.push_back(std::move(q));
    form.fields.push_back(std::move(field));
  }
  return form;
}

std::vector<proto::UserInputQuestion> questions_of(const ElicitationForm& form) {
  if (const auto* c = std::get_if<Confirm>(&form)) return {c->question};
  return std::get<Fields>(form).questions;
}

json::Object decline() {
  json::Object o;
  o["action"] = "decline";
  return o;
}

json::Object reply(const ElicitationForm& form, const std::vector<proto::UserInputAnswer>& answers) {
  json::Object content;
  if (answers.empty()) return decline();
  if (const auto* c = std::get_if<Confirm>(&form)) {
    const auto* a = answer_for(answers, c->id);
    if (!a) return decline();
    bool accept = false;
    for (const auto& label : a->labels) {
      if (label.size() == 6 && base::equals_ignore_ascii_case(label, "accept")) accept = true;
    }
    if (!accept) return decline();
  } else {
    for (const auto& field : std::get<Fields>(form).fields) {
      std::vector<std::string> labels;
      if (const auto* a = answer_for(answers, field.question_id)) {
        for (const auto& l : a->labels) {
          const auto t = base::trim(l);
          if (!t.empty()) labels.emplace_back(t);
        }
      }
      if (labels.empty()) {
        if (field.default_value) {
          content[field.name] = *field.default_value;
        } else if (field.required) {
          return decline();
        }
        continue;
      }
      const std::string& first = labels.front();
      auto pick = [&](const std::string& label) -> std::optional<std::string> {
        for (std::size_t i = 0; i < field.labels.size(); ++i) {
          if (field.labels[i] == label) return field.values[i];
        }
        return std::nullopt;
      };
      switch (field.kind) {
        case FieldKind::Text:
          content[field.name] = first;
          break;
        case FieldKind::Number:
          if (field.integer) {
            auto v = parse_int(first);
            if (!v) return decline();
            content[field.name] = *v;
          } else {
            auto v = parse_float(first);
            if (!v) return decline();
            content[field.name] = *v;
          }
          break;
        case FieldKind::Boolean:
          content[field.name] = base::equals_ignore_ascii_case(first, "yes");
          break;
        case FieldKind::Choice: {
          auto v = pick(first);
          if (!v) return decline();
          content[field.name] = *v;
          break;
        }
        case FieldKind::MultiChoice: {
          json::Array picked;
          for (const auto& l : labels) {
            auto v = pick(l);
            if (!v) return decline();
            picked.emplace_back(json::String(*v));
          }
          content[field.name] = std::move(picked);
          break;
        }
      }
    }
  }
  json::Object o;
  o["action"] = "accept";
  o["content"] = std::move(content);
  return o;
}

}  // namespace quarn::codex::elicitation
