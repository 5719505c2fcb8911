#include "proto/invocation.h"

#include <algorithm>
#include <optional>

#include "base/json/codec.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "proto/annotation.h"
#include "proto/chat_mention.h"
#include "proto/mention_attachment.h"
#include "proto/mention_file.h"
#include "proto/mention_find.h"
#include "proto/mention_hex.h"

namespace quarn::proto {
namespace {

constexpr std::string_view kOpencodeSkillPrefix = "opencode-skill:";
constexpr std::string_view kHarnessSkillPrefix = "harness-skill:";

struct CommandWire {
  std::string name;
};

struct SkillCommandWire {
  std::string name;
  std::string harness;
};

struct SkillWire {
  std::string name;
  std::string path;
  std::optional<SkillCommandWire> command;
};

}  // namespace
}  // namespace quarn::proto

namespace quarn::json {

template <>
struct Codec<proto::CommandWire> : Record<proto::CommandWire> {
  static constexpr std::string_view kName = "Command";
  static constexpr std::string_view kExpecting = "struct variant Invocation::Command";
  static constexpr auto kFields = fields(field("name", &proto::CommandWire::name));
};

template <>
struct Codec<proto::SkillCommandWire> : Record<proto::SkillCommandWire> {
  static constexpr std::string_view kName = "SkillCommand";
  static constexpr auto kFields =
      fields(field("name", &proto::SkillCommandWire::name), field("harness", &proto::SkillCommandWire::harness));
};

template <>
struct Codec<proto::SkillWire> : Record<proto::SkillWire> {
  static constexpr std::string_view kName = "Skill";
  static constexpr std::string_view kExpecting = "struct variant Invocation::Skill";
  static constexpr auto kFields = fields(field("name", &proto::SkillWire::name),
                                         field("path", &proto::SkillWire::path),
                                         field("command", &proto::SkillWire::command));
};

}  // namespace quarn::json

namespace quarn::proto {
namespace {

bool is_blank_prefix_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The harness as the refusal text names it: its variant name, or
// Registry("acp.x") for a registry agent.
std::string refusal_name(const HarnessId& harness) {
  if (harness.is_registry()) return "Registry(\"" + std::string(harness.slug()) + "\")";
  return std::string(HarnessId::variant_name(harness.kind()));
}

std::optional<Invocation> read_invocation_site(const internal::LinkSite& site) {
  if (!site.destination.starts_with(kInvokeScheme)) return std::nullopt;
  auto bytes = internal::hex_decode(site.destination.substr(kInvokeScheme.size()));
  if (!bytes) return std::nullopt;
  auto invocation = Invocation::from_json(*bytes);
  if (!invocation || !valid_invocation_name(invocation->name())) return std::nullopt;
  if (const auto* skill = std::get_if<Invocation::Skill>(&invocation->value)) {
    if (!valid_skill_path(skill->path)) return std::nullopt;
    if (skill->command && !valid_skill_command_name(skill->command->name)) return std::nullopt;
  }
  std::string rebuilt = invocation->link();
  if (!internal::is_written_as(site, rebuilt)) return std::nullopt;
  return std::move(*invocation);
}

// The fields of a variant, read from the object itself (not a buffered copy)
// so that a key given twice is still refused.
template <class Wire>
json::Result<Wire> read_variant(const json::In& in) {
  return json::Codec<Wire>::read_object(in);
}

template <class Replace>
std::string replace_invocations(std::string_view text, Replace&& replacement_for) {
  std::vector<InvocationLink> links = invocation_links(text);
  if (links.empty()) return std::string(text);
  std::vector<internal::RangeReplacement> replacements;
  replacements.reserve(links.size());
  for (const auto& link : links) replacements.push_back({link.range, replacement_for(link)});
  return internal::replace_ranges(text, replacements);
}

}  // namespace

const std::string& Invocation::name() const {
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, value);
}

std::string Invocation::to_json() const {
  json::Object o;
  if (const auto* command = std::get_if<Command>(&value)) {
    o.emplace("kind", "command");
    o.emplace("name", json::String(command->name));
  } else {
    const auto& skill = std::get<Skill>(value);
    o.emplace("kind", "skill");
    o.emplace("name", json::String(skill.name));
    o.emplace("path", json::String(skill.path));
    if (skill.command) {
      json::Object c;
      c.emplace("name", json::String(skill.command->name));
      c.emplace("harness", json::String(skill.command->harness.slug()));
      o.emplace("command", std::move(c));
    }
  }
  return json::write(json::Value(std::move(o)));
}

std::expected<Invocation, std::string> Invocation::from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  json::In in(*parsed);
  // Only the object form; the codec's positional form is not part of it.
  if (!in->is_object()) return std::unexpected(in.invalid_type("internally tagged enum Invocation").text());
  static constexpr std::string_view kKinds[] = {"command", "skill"};
  auto tag = json::read_tag(in, "kind", kKinds, "Invocation");
  if (!tag) return std::unexpected(tag.error().text());
  if (*tag == 0) {
    auto command = read_variant<CommandWire>(in);
    if (!command) return std::unexpected(command.error().text());
    return Invocation{Command{std::move(command->name)}};
  }
  auto skill = read_variant<SkillWire>(in);
  if (!skill) return std::unexpected(skill.error().text());
  Skill out{std::move(skill->name), std::move(skill->path), std::nullopt};
  if (skill->command) {
    auto harness = HarnessId::parse(skill->command->harness);
    if (!harness) return std::unexpected(harness.error());
    out.command = SkillCommand{std::move(skill->command->name), *harness};
  }
  return Invocation{std::move(out)};
}

std::string Invocation::link() const {
  bool is_command = std::holds_alternative<Command>(value);
  std::string out = is_command ? "[/" : "[$";
  out.append(escape_link_label(name()));
  out.append("](");
  out.append(kInvokeScheme);
  out.append(internal::hex_encode(to_json()));
  out.push_back(')');
  return out;
}

std::string Invocation::prompt_text() const {
  if (const auto* command = std::get_if<Command>(&value)) return "/" + command->name;
  const auto& skill = std::get<Skill>(value);
  if (is_native_skill_path(skill.path)) return skill.name;
  return "[$" + escape_link_label(skill.name) + "](" + skill_link_target(skill.path) + ")";
}

bool is_native_skill_path(std::string_view path) {
  return path.starts_with(kOpencodeSkillPrefix) || path.starts_with(kHarnessSkillPrefix);
}

std::string skill_link_target(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::vector<InvocationLink> invocation_links(std::string_view text) {
  if (text.find(kInvokeScheme) == std::string_view::npos) return {};
  static constexpr std::string_view kSchemes[] = {kInvokeScheme};
  std::vector<InvocationLink> out;
  for (const auto& site : internal::find_link_sites(
           text, kSchemes, [](const internal::LinkSite& s) { return read_invocation_site(s).has_value(); })) {
    if (!out.empty() && site.range.start < out.back().range.end) continue;
    if (auto invocation = read_invocation_site(site)) out.push_back(InvocationLink{site.range, std::move(*invocation)});
  }
  return out;
}

std::string invocation_prompt(std::string_view text) {
  std::string rewritten = annotation_prompt(attachment_mention_prompt(text));
  return replace_invocations(rewritten, [](const InvocationLink& link) { return link.invocation.prompt_text(); });
}

std::string harness_prompt(std::string_view text, const HarnessId& harness) {
  std::string t = annotation_prompt(file_mention_prompt(attachment_mention_prompt(chat_mention_prompt(text))));
  if (harness.kind() == HarnessId::Kind::Codex) return t;
  std::string_view whole = t;
  return replace_invocations(whole, [&](const InvocationLink& link) -> std::string {
    const Invocation& inv = link.invocation;
    if (const auto* command = std::get_if<Invocation::Command>(&inv.value)) return "/" + command->name;
    const auto& skill = std::get<Invocation::Skill>(inv.value);
    if (!skill.command) return "Use the skill " + inv.prompt_text();
    bool own_harness = skill.command->harness == harness;
    std::string_view before = whole.substr(0, link.range.start);
    bool at_start = std::all_of(before.begin(), before.end(), is_blank_prefix_char);
    if (own_harness && at_start) return "/" + skill.command->name;
    if (own_harness && is_native_skill_path(skill.path)) return "Use the skill /" + skill.command->name;
    return "Use the skill " + inv.prompt_text();
  });
}

std::optional<std::pair<std::string, std::string>> leading_command(std::string_view prompt) {
  std::size_t i = 0;
  while (i < prompt.size() && is_blank_prefix_char(prompt[i])) ++i;
  std::string_view skipped = prompt.substr(0, i);
  std::size_t line_end = skipped.find_last_of("\r\n");
  std::string_view indent = line_end == std::string_view::npos ? skipped : skipped.substr(line_end + 1);
  // Like CommonMark: a line indented by a tab or four spaces is code.
  if (indent.find('\t') != std::string_view::npos || indent.size() > 3) return std::nullopt;
  if (i >= prompt.size() || prompt[i] != '/') return std::nullopt;
  std::size_t name_start = i + 1;
  std::size_t pos = name_start;
  std::size_t name_end = prompt.size();
  std::size_t rest = prompt.size();
  while (pos < prompt.size()) {
    std::size_t at = pos;
    if (base::is_white_space(base::decode_utf8(prompt, pos))) {
      name_end = at;
      rest = pos;
      break;
    }
  }
  if (name_end == name_start) return std::nullopt;
  return std::pair{std::string(prompt.substr(name_start, name_end - name_start)),
                   std::string(base::trim(prompt.substr(rest)))};
}

bool valid_invocation_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = base::decode_utf8(name, pos);
    if (base::is_white_space(c) || base::is_control(c)) return false;
  }
  return true;
}

bool valid_skill_command_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = base::decode_utf8(name, pos);
    if (!base::is_alphanumeric(c) && c != U'-' && c != U'.' && c != U':' && c != U'_') return false;
  }
  return true;
}

bool valid_skill_path(std::string_view path) {
  if (path.empty()) return false;
  for (std::size_t pos = 0; pos < path.size();) {
    if (base::is_control(base::decode_utf8(path, pos))) return false;
  }
  return true;
}

std::expected<void, base::SimpleError> validate_harness_invocations(std::string_view text,
                                                                    const HarnessId& harness) {
  for (const auto& link : invocation_links(text)) {
    const auto* skill = std::get_if<Invocation::Skill>(&link.invocation.value);
    if (!skill || !skill->command || !is_native_skill_path(skill->path)) continue;
    if (skill->command->harness == harness) continue;
    return std::unexpected(base::SimpleError{"Skill $" + skill->name + " is native to " +
                                                 refusal_name(skill->command->harness) +
                                                 " and cannot be sent to " + refusal_name(harness),
                                             {}});
  }
  return {};
}

}  // namespace quarn::proto
