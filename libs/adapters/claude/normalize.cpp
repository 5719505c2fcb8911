#include "adapters/claude/normalize.h"

#include <charconv>
#include <fstream>
#include <limits>

#include <spdlog/logger.h>

#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "harness/adapter_helpers.h"
#include "proto/agent.h"

namespace quarn::claude {

namespace {

using proto::AgentEvent;
using proto::DoneStatus;
using Events = std::vector<AgentEvent>;

const auto& normalize_log() {
  static const auto logger = log::logger("quarn_harness::claude");
  return logger;
}

constexpr std::string_view kOverloaded = "Claude is overloaded right now \u2014 try again shortly.";
constexpr std::string_view kRateLimited = "Claude rate limit reached \u2014 try again after it resets.";
constexpr std::string_view kContextFull =
    "The conversation no longer fits the model's context window. Run /compact or start a new chat.";
constexpr std::string_view kRequestFailed = "Claude's API request failed.";
constexpr std::string_view kUnreadable = "Claude's result for this turn could not be read.";
constexpr std::string_view kForkPrefix = "forked-command-";
constexpr std::string_view kDefaultImageName = "image.png";

AgentEvent wrap(std::string_view chip, AgentEvent e) { return harness::subagent_event(chip, std::move(e)); }

AgentEvent done_only(DoneStatus status) { return AgentEvent{AgentEvent::Done{status, {}, {}, {}}}; }

bool blank(std::string_view s) { return base::is_blank(s); }

using json::member;

const json::String* string_member(const json::Value& v, std::string_view key) {
  const auto* m = member(v, key);
  return m != nullptr && m->is_string() ? &m->get_string() : nullptr;
}

std::string string_or_empty(const json::Value& input, std::string_view key) {
  const auto* s = string_member(input, key);
  return s != nullptr ? std::string(*s) : std::string();
}

std::optional<std::string> optional_string(const json::Value& input, std::string_view key) {
  const auto* s = string_member(input, key);
  if (s == nullptr) return std::nullopt;
  return std::string(*s);
}

std::optional<uint64_t> non_negative(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<json::Value> input_or_none(json::Value input) {
  if (input.is_null()) return std::nullopt;
  return input;
}

std::vector<ContentBlock> blocks_of(const MessageBody& body) {
  std::vector<ContentBlock> out;
  if (!body.content.is_array()) return out;
  for (const auto& e : body.content.get_array()) {
    auto b = read_content_block(e);
    if (b) out.push_back(std::move(*b));
  }
  return out;
}

std::optional<DoneStatus> status_of(std::string_view s) {
  if (s == "success" || s == "completed" || s == "complete" || s == "succeeded") return DoneStatus::kCompleted;
  if (s == "killed" || s == "stopped" || s == "cancelled" || s == "canceled" || s == "interrupted")
    return DoneStatus::kInterrupted;
  if (s == "error" || s == "errored" || s == "failed") return DoneStatus::kErrored;
  return std::nullopt;
}

std::vector<proto::TodoItem> todo_items(const json::Value& input) {
  std::vector<proto::TodoItem> items;
  const auto* todos = member(input, "todos");
  if (todos == nullptr || !todos->is_array()) return items;
  for (const auto& e : todos->get_array()) {
    proto::TodoItem item;
    item.text = string_or_empty(e, "content");
    std::string status = string_or_empty(e, "status");
    if (status == "completed" || status == "complete" || status == "done") {
      item.done = true;
    } else if (status == "in_progress" || status == "in-progress" || status == "inProgress" || status == "active") {
      item.status = proto::TodoStatus::kInProgress;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// "digits x digits"
bool is_dimensions(std::string_view s) {
  size_t x = s.find('x');
  if (x == std::string_view::npos || x == 0 || x + 1 >= s.size()) return false;
  auto digits = [](std::string_view d) {
    for (char c : d)
      if (c < '0' || c > '9') return false;
    return !d.empty();
  };
  return digits(s.substr(0, x)) && digits(s.substr(x + 1));
}

bool no_brackets(std::string_view s) { return s.find_first_of("[]") == std::string_view::npos; }

bool is_image_placeholder(std::string_view t) {
  if (t.empty() || t.back() != ']') return false;
  constexpr std::string_view kSource = "[Image: source: ";
  if (t.starts_with(kSource)) {
    std::string_view s = t.substr(kSource.size(), t.size() - kSource.size() - 1);
    return !blank(s) && no_brackets(s);
  }
  constexpr std::string_view kOriginal = "[Image: original ";
  if (!t.starts_with(kOriginal)) return false;
  std::string_view rest = t.substr(kOriginal.size(), t.size() - kOriginal.size() - 1);
  constexpr std::string_view kDisplayed = ", displayed at ";
  size_t at = rest.find(kDisplayed);
  if (at == std::string_view::npos) return false;
  if (!is_dimensions(rest.substr(0, at))) return false;
  std::string_view tail = rest.substr(at + kDisplayed.size());
  // d2 is the longest "digits x digits" prefix; r is what follows.
  size_t x = tail.find('x');
  if (x == std::string_view::npos) return false;
  size_t end = x + 1;
  while (end < tail.size() && tail[end] >= '0' && tail[end] <= '9') ++end;
  return is_dimensions(tail.substr(0, end)) && no_brackets(tail.substr(end));
}

std::string element_text(const json::Value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::write(v);
}

std::optional<int32_t> parse_i32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// ----- pure pieces ------------------------------------------------------------

bool is_safe_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

proto::ToolCall tool_call(std::string_view name, const json::Value& input) {
  using TC = proto::ToolCall;
  if (name == "Bash") return TC{TC::Exec{string_or_empty(input, "command")}};
  if (name == "Read") return TC{TC::ReadFile{string_or_empty(input, "file_path")}};
  if (name == "Write") return TC{TC::WriteFile{string_or_empty(input, "file_path"), optional_string(input, "content")}};
  if (name == "Edit")
    return TC{TC::EditFile{string_or_empty(input, "file_path"), optional_string(input, "old_string"),
                           optional_string(input, "new_string")}};
  if (name == "Grep") return TC{TC::Search{string_or_empty(input, "pattern"), optional_string(input, "path")}};
  if (name == "Glob") return TC{TC::Glob{string_or_empty(input, "pattern")}};
  if (name == "WebFetch") return TC{TC::WebFetch{string_or_empty(input, "url"), optional_string(input, "prompt")}};
  if (name == "WebSearch") return TC{TC::WebSearch{string_or_empty(input, "query")}};
  if (name == "TodoWrite") return TC{TC::Todo{todo_items(input)}};
  if (name == "Task" || name == "Agent") {
    std::string description = string_or_empty(input, "description");
    std::string label = description.empty() ? std::string("Agent") : "Agent: " + description;
    return TC{TC::Unknown{std::move(label), input_or_none(input)}};
  }
  constexpr std::string_view kMcp = "mcp__";
  if (name.size() >= kMcp.size() && name.starts_with(kMcp)) {
    std::string_view rest = name.substr(kMcp.size());
    size_t sep = rest.find("__");
    if (sep != std::string_view::npos) {
      return TC{TC::Mcp{std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2)), input_or_none(input)}};
    }
  }
  return TC{TC::Unknown{std::string(name), input_or_none(input)}};
}

proto::ToolCall skill_call(json::Value input) {
  std::string skill = string_or_empty(input, "skill");
  std::string label = skill.empty() ? std::string("Agent") : "Agent: /" + skill;
  return proto::ToolCall{proto::ToolCall::Unknown{std::move(label), input_or_none(std::move(input))}};
}

void remember_file_name(std::map<std::string, std::string>& file_names, const std::string& id,
                        const proto::ToolCall& call) {
  if (id.empty()) return;
  const std::string* path = nullptr;
  if (const auto* r = std::get_if<proto::ToolCall::ReadFile>(&call.kind)) path = &r->path;
  if (const auto* w = std::get_if<proto::ToolCall::WriteFile>(&call.kind)) path = &w->path;
  if (const auto* e = std::get_if<proto::ToolCall::EditFile>(&call.kind)) path = &e->path;
  if (path == nullptr) return;
  std::string_view p = *path;
  std::string_view name;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/' || p[i] == '\\') {
      if (i > start) name = p.substr(start, i - start);
      start = i + 1;
    }
  }
  file_names[id] = name.empty() ? std::string(kDefaultImageName) : std::string(name);
}

std::optional<std::string> clean_base64(std::string_view text) {
  constexpr size_t kMax = 13'981'016;
  std::string out;
  size_t count = 0;
  bool had_space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      had_space = true;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '=';
    if (!ok) return std::nullopt;
    if (++count > kMax) return std::nullopt;
  }
  if (count == 0) return std::nullopt;
  if (!had_space) return std::string(text);
  out.reserve(count);
  for (char c : text)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')) out.push_back(c);
  return out;
}

std::optional<std::string> terminal_message(std::string_view tr) {
  if (tr == "api_error") return "Claude gave up after repeated API errors.";
  if (tr == "image_error") return "Claude stopped: an image in the conversation could not be processed.";
  if (tr == "model_error") return "Claude stopped: the model returned an error.";
  if (tr == "blocking_limit" || tr == "prompt_too_long") return std::string(kContextFull);
  if (tr == "budget_exhausted") return "Claude stopped: the turn's token budget ran out.";
  if (tr == "turn_setup_failed") return "Claude could not start the turn.";
  if (tr == "rapid_refill_breaker") return "Claude stopped: the context refilled too quickly after compaction.";
  if (tr == "tool_deferred_unavailable")
    return "Claude could not resume a deferred tool call: the tool is no longer available.";
  if (tr == "malformed_tool_use_exhausted") return "Claude gave up after repeated malformed tool calls.";
  if (tr == "structured_output_retry_exhausted") return "Claude could not produce the requested structured output.";
  return std::nullopt;
}

std::string subtype_message(std::string_view subtype) {
  if (subtype == "error_max_turns") return "The run hit the maximum number of turns.";
  if (subtype == "error_max_budget_usd") return "The run hit its cost budget.";
  if (subtype == "error_max_structured_output_retries") return "The run exhausted its structured-output retries.";
  return "The run ended with an error.";
}

std::string api_error_message(std::string_view kind) {
  if (kind == "rate_limit") return "Claude usage limit reached \u2014 try again after the limit resets.";
  if (kind == "overloaded") return std::string(kOverloaded);
  if (kind == "server_error") return "Claude had a server error \u2014 try again.";
  if (kind == "billing_error") return "Billing error \u2014 check your Claude plan or payment method.";
  if (kind == "authentication_failed") return "Authentication failed \u2014 sign in to Claude again.";
  if (kind == "oauth_org_not_allowed") return "This organization isn't allowed to use Claude here.";
  if (kind == "invalid_request") return "The request was rejected as invalid.";
  if (kind == "model_not_found") return "The selected model isn't available.";
  if (kind == "max_output_tokens") return "The reply hit the maximum output length.";
  if (kind == "unknown") return "Claude returned an unspecified error.";
  return "Claude error: " + std::string(kind);
}

std::string rate_limit_label(std::string_view t) {
  if (t == "five_hour") return "5-hour";
  if (t == "seven_day" || t == "seven_day_overage_included") return "weekly";
  if (t == "seven_day_opus") return "weekly (Opus)";
  if (t == "seven_day_sonnet") return "weekly (Sonnet)";
  if (t == "overage") return "overage";
  return "usage";
}

std::optional<std::string> result_error_message(const ResultFrame& f) {
  std::string_view tr = f.terminal_reason ? std::string_view(*f.terminal_reason) : std::string_view();
  auto st = f.api_error_status;
  auto m = terminal_message(tr);
  bool st429 = st && *st == 429;
  bool st529 = st && *st == 529;
  if (!f.is_error && !st429 && !st529 && !m) return std::nullopt;
  std::string detail;
  if (f.result) {
    std::string_view t = base::trim(std::string_view(*f.result));
    if (t.size() > 500) {
      detail = std::string(base::cut_at_char_boundary(t, 500)) + "\u2026";
    } else {
      detail = std::string(t);
    }
  }
  if (!detail.empty()) {
    if (st529) return std::string(kOverloaded) + " " + detail;
    if (st429) return std::string(kRateLimited) + " " + detail;
    if (base::to_ascii_lower(detail).find("prompt is too long") != std::string::npos) return std::string(kContextFull);
    if (!m) return detail;
    if (tr == "api_error") return detail;
    if (*m == kContextFull) return std::string(kContextFull);
    return *m + " " + detail;
  }
  if (st429) return std::string(kRateLimited);
  if (st529) return std::string(kOverloaded);
  if (m) return m;
  return std::string(kRequestFailed);
}

// ----- Normalizer ---------------------------------------------------------------

Normalizer::Normalizer() : assistant_message_id_(base::new_uuid_v4_text()) {}

std::string Normalizer::chip_for(std::string_view p) const {
  if (typed_fork_ && p.size() >= kForkPrefix.size() && p.starts_with(kForkPrefix)) return typed_fork_->id;
  auto it = aliases_.find(std::string(p));
  if (it != aliases_.end()) return it->second;
  return std::string(p);
}

std::pair<std::string, std::string> Normalizer::rotate_for_steer() {
  std::string next = base::new_uuid_v4_text();
  std::string previous = std::exchange(assistant_message_id_, next);
  return {std::move(previous), std::move(next)};
}

Events Normalizer::normalize(Frame frame, bool interrupted) {
  return std::visit(
      [&](auto&& f) -> Events {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, SystemFrame>) {
          return system(std::move(f));
        } else if constexpr (std::is_same_v<F, StreamEventFrame>) {
          return stream_event(std::move(f));
        } else if constexpr (std::is_same_v<F, AssistantFrame>) {
          return assistant(std::move(f.message));
        } else if constexpr (std::is_same_v<F, UserFrame>) {
          return user(std::move(f.message));
        } else if constexpr (std::is_same_v<F, RateLimitFrame>) {
          return rate_limit(f);
        } else if constexpr (std::is_same_v<F, ResultFrame>) {
          return result(std::move(f), interrupted);
        } else {
          return {};
        }
      },
      std::move(frame.kind));
}

Events Normalizer::stream_event(StreamEventFrame f) {
  Events out;
  if (f.event.type != "content_block_delta") return out;
  Delta& d = f.event.delta;
  if (!f.parent_tool_use_id) {
    if (d.type == "text_delta") {
      out.push_back(AgentEvent{AgentEvent::TextDelta{std::move(d.text)}});
    } else if (d.type == "thinking_delta") {
      out.push_back(AgentEvent{AgentEvent::ReasoningDelta{std::move(d.thinking)}});
    } else if (d.type == "input_json_delta") {
      out.push_back(AgentEvent{AgentEvent::ReasoningDelta{}});
    }
    return out;
  }
  std::string chip = chip_for(*f.parent_tool_use_id);
  if (d.type == "text_delta") {
    out.push_back(wrap(chip, AgentEvent{AgentEvent::TextDelta{std::move(d.text)}}));
  } else if (d.type == "thinking_delta" && !d.thinking.empty()) {
    out.push_back(wrap(chip, AgentEvent{AgentEvent::ReasoningDelta{std::move(d.thinking)}}));
  }
  return out;
}

Events Normalizer::system(SystemFrame f) {
  Events out;
  const std::string& st = f.subtype;
  if (st == "init") {
    if (init_seen_) return out;
    init_seen_ = true;
    session_id_ = f.session_id;
    out.push_back(AgentEvent{AgentEvent::SessionStarted{proto::HarnessId(proto::HarnessId::Kind::ClaudeCode),
                                                        std::move(f.model), std::move(f.tools), std::move(f.cwd),
                                                        std::move(f.session_id), assistant_message_id_}});
    return out;
  }
  if (st == "status") {
    if (f.status && *f.status == "compacting") out.push_back(AgentEvent{AgentEvent::ReasoningDelta{}});
    return out;
  }
  if (st == "api_retry") return api_retry(f);
  if (st == "compact_boundary") {
    if (f.compact_metadata) {
      if (auto tokens = non_negative(member(*f.compact_metadata, "post_tokens"))) {
        out.push_back(AgentEvent{AgentEvent::ContextUsage{*tokens, std::nullopt}});
      }
    }
    return out;
  }
  if (st == "task_started") return task_started(std::move(f));
  if (st == "task_notification") return task_notification(f);
  return out;
}

Events Normalizer::task_started(SystemFrame f) {
  Events out;
  if (!f.subagent_type) return out;
  std::string task = f.task_id.value_or("");
  std::string tool_use = f.tool_use_id.value_or("");
  if (!tool_use.empty() && !task.empty()) {
    auto owner = task_owners_.find(task);
    std::string chip;
    if (owner != task_owners_.end()) {
      chip = owner->second;
    } else {
      task_owners_[task] = tool_use;
      chip = tool_use;
    }
    spawns_.insert(chip);
    aliases_[tool_use] = chip;
    auto skill = skill_inputs_.find(tool_use);
    if (skill != skill_inputs_.end()) {
      json::Value input = std::move(skill->second);
      skill_inputs_.erase(skill);
      out.push_back(AgentEvent{AgentEvent::ToolCall{tool_use, skill_call(std::move(input))}});
    }
    return out;
  }
  if (!tool_use.empty() || task.empty() || !f.description) return out;
  auto words = base::split_white_space(*f.description);
  if (words.empty() || words.front().size() < 2 || words.front().front() != '/') return out;
  out = settle_typed_fork(DoneStatus::kInterrupted);
  std::string name(words.front().substr(1));
  std::string id = std::string(kForkPrefix) + name + "-" + task;
  task_owners_[task] = id;
  spawns_.insert(id);
  json::Object skill;
  skill["skill"] = name;
  out.push_back(AgentEvent{AgentEvent::ToolCall{id, skill_call(json::Value(std::move(skill)))}});
  std::optional<std::string> prompt;
  if (f.prompt && f.prompt->is_string() && !blank(f.prompt->get_string())) {
    prompt = std::string(f.prompt->get_string());
    out.push_back(wrap(id, AgentEvent{AgentEvent::UserMessage{*prompt}}));
  }
  TypedFork fork;
  fork.id = id;
  fork.agent_id = task;
  fork.session_id = f.session_id;
  fork.prompt = std::move(prompt);
  typed_fork_ = std::move(fork);
  return out;
}

Events Normalizer::task_notification(const SystemFrame& f) {
  Events out;
  std::string chip;
  if (f.task_id) {
    auto it = task_owners_.find(*f.task_id);
    if (it != task_owners_.end()) chip = it->second;
  }
  if (chip.empty()) {
    if (!f.tool_use_id || f.tool_use_id->empty()) return out;
    chip = *f.tool_use_id;
  }
  if (!spawns_.contains(chip)) return out;
  auto status = status_of(f.status.value_or(""));
  if (!status) return out;
  if (typed_fork_ && typed_fork_->id == chip) {
    typed_fork_->status = *status;
    return out;
  }
  out.push_back(wrap(chip, done_only(*status)));
  return out;
}

Events Normalizer::api_retry(const SystemFrame& f) {
  Events out;
  uint64_t attempt = f.attempt.value_or(1);
  auto opt = [](const auto& o) { return o ? fmt::format("{}", *o) : std::string("none"); };
  normalize_log()->info(log::event("Claude API retry", {{"attempt", attempt},
                                             {"max", opt(f.max_retries)},
                                             {"status", opt(f.error_status)},
                                             {"delay_ms", opt(f.retry_delay_ms)}}));
  out.push_back(AgentEvent{AgentEvent::ReasoningDelta{}});
  if (attempt >= 3 && !retry_warned_) {
    retry_warned_ = true;
    auto error_is = [&](std::string_view s) {
      return f.error && f.error->is_string() && f.error->get_string() == s;
    };
    std::string label;
    if (f.error_status && *f.error_status == 429) {
      label = "is rate limited";
    } else if (error_is("rate_limit")) {
      label = "is rate limited";
    } else if ((f.error_status && *f.error_status == 529) || error_is("overloaded")) {
      label = "is overloaded";
    } else if (f.error_status) {
      label = fmt::format("returned an error ({})", *f.error_status);
    } else {
      label = "could not be reached";
    }
    std::string suffix = f.max_retries ? fmt::format(" of {}", *f.max_retries) : std::string();
    out.push_back(AgentEvent{AgentEvent::Error{
        fmt::format("The Claude API {} \u2014 still retrying (attempt {}{}).", label, attempt, suffix)}});
  }
  return out;
}

Events Normalizer::rate_limit(const RateLimitFrame& f) {
  Events out;
  const RateLimitInfo& i = f.rate_limit_info;
  if (i.status != "rejected") return out;
  if (i.overage_status && (*i.overage_status == "allowed" || *i.overage_status == "allowed_warning")) return out;
  if (i.is_using_overage || i.overage_in_use) return out;
  limit_reported_ = true;
  out.push_back(AgentEvent{AgentEvent::Error{"Claude " + rate_limit_label(i.rate_limit_type.value_or("")) +
                                             " limit reached \u2014 the turn was blocked. Try again after it resets."}});
  return out;
}

Events Normalizer::result(ResultFrame f, bool interrupted) {
  Events out;
  bool reported = std::exchange(limit_reported_, false);
  retry_warned_ = false;
  if (f.salvaged) {
    normalize_log()->warn(log::event("unreadable result frame", {}));
    DoneStatus status = interrupted ? DoneStatus::kInterrupted
                        : f.is_error ? DoneStatus::kErrored
                                     : DoneStatus::kCompleted;
    std::optional<std::string> error;
    if (!interrupted && f.is_error && !reported) error = std::string(kUnreadable);
    out = settle_typed_fork(status);
    out.push_back(AgentEvent{AgentEvent::Done{status, std::nullopt, std::move(error), session_id_}});
    return out;
  }
  const json::Value* picked = nullptr;
  if (model_) {
    auto it = f.model_usage.find(*model_);
    if (it != f.model_usage.end()) {
      picked = &it->second;
    } else {
      for (const auto& [name, usage] : f.model_usage) {
        const auto* canonical = string_member(usage, "canonicalModel");
        if (canonical != nullptr && *canonical == *model_) {
          picked = &usage;
          break;
        }
      }
    }
  }
  if (picked == nullptr && f.model_usage.size() == 1) picked = &f.model_usage.begin()->second;
  std::optional<uint64_t> window;
  if (picked != nullptr) window = non_negative(member(*picked, "contextWindow"));
  if (f.session_id) session_id_ = *f.session_id;
  if (window && *window != 0) out.push_back(AgentEvent{AgentEvent::ContextUsage{std::nullopt, *window}});
  out.push_back(AgentEvent{AgentEvent::Usage{f.usage.input_tokens, f.usage.output_tokens}});

  bool aborted = f.terminal_reason && (*f.terminal_reason == "aborted_tools" || *f.terminal_reason == "aborted_streaming");
  DoneStatus status;
  std::optional<std::string> result;
  std::optional<std::string> error;
  if (f.subtype == "success") {
    std::optional<std::string> message;
    if (!interrupted && !aborted) message = result_error_message(f);
    if (message) {
      status = DoneStatus::kErrored;
      if (!reported) error = std::move(message);
    } else {
      status = (interrupted || aborted) ? DoneStatus::kInterrupted : DoneStatus::kCompleted;
      result = std::move(f.result);
    }
  } else {
    status = (interrupted || aborted) ? DoneStatus::kInterrupted : DoneStatus::kErrored;
    std::vector<std::string> surfaced;
    size_t diagnostics = 0;
    for (const auto& e : f.errors) {
      std::string text = element_text(e);
      if (text.find("[ede_diagnostic]") != std::string::npos) {
        ++diagnostics;
        normalize_log()->debug("internal CLI diagnostic (not surfaced): {}", text);
      } else {
        surfaced.push_back(std::move(text));
      }
    }
    if (!surfaced.empty()) {
      std::string joined;
      for (size_t k = 0; k < surfaced.size(); ++k) {
        if (k > 0) joined += "; ";
        joined += surfaced[k];
      }
      error = std::move(joined);
    } else if (f.subtype == "error_max_turns" || f.subtype == "error_max_budget_usd" ||
               f.subtype == "error_max_structured_output_retries") {
      error = subtype_message(f.subtype);
    } else if (diagnostics == 0 && !reported) {
      error = subtype_message(f.subtype);
    }
  }
  for (auto& e : settle_typed_fork(status)) out.push_back(std::move(e));
  out.push_back(AgentEvent{AgentEvent::Done{status, std::move(result), std::move(error), std::move(f.session_id)}});
  return out;
}

void Normalizer::note_bash_calls(const MessageFrame& f) {
  for (const auto& b : blocks_of(f.message)) {
    if (b.type != "tool_use" || b.name != "Bash") continue;
    const auto* bg = member(b.input, "run_in_background");
    bash_calls_[b.id] = bg != nullptr && bg->is_bool() && bg->get_bool();
  }
}

bool Normalizer::replay_drops(const MessageFrame& f) {
  TypedFork& fork = *typed_fork_;
  if (!f.uuid) {
    if (fork.replay != ReplayState::kMatched) fork.replay = ReplayState::kUnmatched;
    return false;
  }
  bool known = fork.seen.contains(*f.uuid);
  if (fork.replay != ReplayState::kMatched) fork.replay = known ? ReplayState::kMatched : ReplayState::kUnmatched;
  return known;
}

Events Normalizer::subagent_message(const std::string& chip, const MessageFrame& f) {
  Events out;
  for (auto& b : blocks_of(f.message)) {
    if (b.type == "text" && !b.text.empty()) {
      out.push_back(wrap(chip, AgentEvent{AgentEvent::TextDelta{b.text + "\n\n"}}));
    } else if (b.type == "thinking" && !blank(b.thinking)) {
      out.push_back(wrap(chip, AgentEvent{AgentEvent::ReasoningDelta{b.thinking + "\n\n"}}));
    } else if (b.type == "tool_use") {
      auto call = tool_call(b.name, b.input);
      remember_file_name(file_names_, b.id, call);
      out.push_back(wrap(chip, AgentEvent{AgentEvent::ToolCall{b.id, std::move(call)}}));
    }
  }
  if (f.error) out.push_back(wrap(chip, AgentEvent{AgentEvent::Error{api_error_message(*f.error)}}));
  return out;
}

Events Normalizer::assistant(MessageFrame f) {
  note_bash_calls(f);
  if (f.parent_tool_use_id) {
    std::string chip = chip_for(*f.parent_tool_use_id);
    if (typed_fork_ && typed_fork_->id == chip && replay_drops(f)) return {};
    return subagent_message(chip, f);
  }
  Events out;
  auto blocks = blocks_of(f.message);
  for (const auto& b : blocks) {
    if (b.type != "tool_use") continue;
    if (b.name == "Task" || b.name == "Agent") spawns_.insert(b.id);
    if (b.name == "Skill") skill_inputs_[b.id] = b.input;
  }
  for (auto& b : blocks) {
    if (b.type != "tool_use") continue;
    auto call = tool_call(b.name, b.input);
    remember_file_name(file_names_, b.id, call);
    out.push_back(AgentEvent{AgentEvent::ToolCall{b.id, std::move(call)}});
    if (b.name == "Task" || b.name == "Agent") {
      const auto* prompt = string_member(b.input, "prompt");
      if (prompt != nullptr && !blank(*prompt)) {
        out.push_back(wrap(b.id, AgentEvent{AgentEvent::UserMessage{std::string(*prompt)}}));
      }
    } else if (b.name == "SendMessage") {
      const json::Value* to = member(b.input, "to");
      if (to == nullptr) to = member(b.input, "recipient");
      if (to != nullptr && to->is_string()) {
        auto owner = task_owners_.find(std::string(to->get_string()));
        if (owner != task_owners_.end()) {
          const json::Value* message = member(b.input, "message");
          if (message == nullptr) message = member(b.input, "content");
          if (message != nullptr && message->is_string() && !blank(message->get_string())) {
            out.push_back(wrap(owner->second, AgentEvent{AgentEvent::UserMessage{std::string(message->get_string())}}));
          }
        }
      }
    }
  }
  if (f.message.model) model_ = *f.message.model;
  if (f.message.usage && f.message.usage->is_object()) {
    bool any = false;
    uint64_t sum = 0;
    for (std::string_view key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}) {
      if (auto n = non_negative(member(*f.message.usage, key))) {
        any = true;
        sum = (sum > std::numeric_limits<uint64_t>::max() - *n) ? std::numeric_limits<uint64_t>::max() : sum + *n;
      }
    }
    if (any) out.push_back(AgentEvent{AgentEvent::ContextUsage{sum, std::nullopt}});
  }
  if (f.error) {
    limit_reported_ = true;
    out.push_back(AgentEvent{AgentEvent::Error{api_error_message(*f.error)}});
  }
  auto [previous, next] = rotate_for_steer();
  out.push_back(AgentEvent{AgentEvent::AssistantMessageCompleted{std::move(previous)}});
  return out;
}

bool Normalizer::keep_user_text(const ContentBlock& block, bool fork_prompt_takes_part) {
  if (block.type != "text") return false;
  std::string_view t = base::trim(std::string_view(block.text));
  if (t.empty()) return false;
  if (t.starts_with("<system-reminder>") || t.starts_with("[Request interrupted")) return false;
  if (t.find('\n') == std::string_view::npos && t.find('\r') == std::string_view::npos && is_image_placeholder(t))
    return false;
  if (fork_prompt_takes_part && typed_fork_ && typed_fork_->prompt &&
      base::trim(std::string_view(*typed_fork_->prompt)) == t) {
    typed_fork_->prompt.reset();
    return false;
  }
  return true;
}

Events Normalizer::user(MessageFrame f) {
  if (!f.parent_tool_use_id) return tool_results(f, true);
  std::string chip = chip_for(*f.parent_tool_use_id);
  bool fork_chip = typed_fork_ && typed_fork_->id == chip;
  if (fork_chip && replay_drops(f)) return {};
  Events out;
  for (auto& e : tool_results(f, false)) out.push_back(wrap(chip, std::move(e)));
  if (!f.is_meta) {
    for (const auto& b : blocks_of(f.message)) {
      if (keep_user_text(b, fork_chip)) out.push_back(wrap(chip, AgentEvent{AgentEvent::UserMessage{b.text}}));
    }
  }
  return out;
}

Events Normalizer::tool_results(const MessageFrame& f, bool forget_skill_inputs) {
  Events out;
  std::string last_name;
  for (auto& b : blocks_of(f.message)) {
    if (b.type != "tool_result") continue;
    const std::string& id = b.tool_use_id;
    if (forget_skill_inputs) skill_inputs_.erase(id);
    std::string name(kDefaultImageName);
    if (auto it = file_names_.find(id); it != file_names_.end()) {
      name = std::move(it->second);
      file_names_.erase(it);
    }
    AgentEvent::ToolResult r;
    r.id = id;
    r.is_error = b.is_error.value_or(false);
    if (b.content.is_array()) {
      for (const auto& e : b.content.get_array()) {
        if (r.images.size() >= 4) break;
        const auto* type = string_member(e, "type");
        if (type == nullptr || *type != "image") continue;
        const json::Value* source = member(e, "source");
        const json::Value* source_type = source != nullptr ? member(*source, "type") : nullptr;
        if (source_type != nullptr && source_type->is_string() && source_type->get_string() != "base64") continue;
        const json::String* data = source != nullptr ? string_member(*source, "data") : nullptr;
        if (data == nullptr) data = string_member(e, "data");
        if (data == nullptr) continue;
        if (auto clean = clean_base64(*data)) r.images.push_back(proto::ToolResultImage{name, std::move(*clean)});
      }
    }
    if (auto bash = bash_calls_.find(id); bash != bash_calls_.end()) {
      bool background = bash->second;
      bash_calls_.erase(bash);
      std::string text;
      if (b.content.is_string()) {
        text = std::string(b.content.get_string());
      } else if (b.content.is_array()) {
        bool first = true;
        for (const auto& e : b.content.get_array()) {
          const auto* type = string_member(e, "type");
          const auto* t = string_member(e, "text");
          if (type == nullptr || *type != "text" || t == nullptr) continue;
          if (!first) text += "\n";
          text += std::string_view(*t);
          first = false;
        }
      }
      constexpr std::string_view kExit = "Exit code ";
      std::optional<int32_t> code;
      std::string_view output = text;
      if (text.size() > 9 && std::string_view(text).starts_with(kExit)) {
        std::string_view rest = std::string_view(text).substr(kExit.size());
        size_t nl = rest.find('\n');
        std::string_view first_line = rest.substr(0, nl);
        auto pieces = base::split_white_space(first_line);
        if (!pieces.empty()) code = parse_i32(pieces.front());
        if (code) output = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
      if (code) {
        r.exit_code = code;
      } else if (!background && !r.is_error) {
        r.exit_code = 0;
      }
      r.output = proto::command_output_cap(output);
    }
    last_name = name;
    out.push_back(AgentEvent{std::move(r)});
  }
  if (out.size() == 1) {
    auto& r = std::get<AgentEvent::ToolResult>(out.front().event);
    if (r.images.empty() && f.tool_use_result && f.tool_use_result->is_object()) {
      const auto* type = string_member(*f.tool_use_result, "type");
      const json::Value* file = member(*f.tool_use_result, "file");
      const json::String* data = file != nullptr ? string_member(*file, "base64") : nullptr;
      if (type != nullptr && *type == "image" && data != nullptr) {
        if (auto clean = clean_base64(*data)) r.images.push_back(proto::ToolResultImage{last_name, std::move(*clean)});
      }
    }
  }
  return out;
}

Events Normalizer::settle_typed_fork(DoneStatus fallback) {
  Events out;
  if (!typed_fork_) return out;
  TypedFork fork = std::move(*typed_fork_);
  typed_fork_.reset();
  task_owners_.erase(fork.agent_id);
  spawns_.erase(fork.id);
  if (!fork.seen.empty() && fork.replay == ReplayState::kUnmatched) {
    normalize_log()->warn(log::event(
        "the typed fork's replay repeated no record read off disk; no longer reading forks' transcripts",
        {{"chip", fork.id}}));
    read_fork_transcripts_ = false;
  }
  DoneStatus status = fork.status.value_or(fallback);
  out.push_back(wrap(fork.id, done_only(status)));
  AgentEvent::ToolResult closing;
  closing.id = fork.id;
  closing.is_error = status == DoneStatus::kErrored;
  out.push_back(AgentEvent{std::move(closing)});
  return out;
}

std::optional<Normalizer::ForkToFollow> Normalizer::fork_to_follow() const {
  if (!typed_fork_ || typed_fork_->replay != ReplayState::kPending || !read_fork_transcripts_) return std::nullopt;
  if (!is_safe_id(typed_fork_->session_id) || !is_safe_id(typed_fork_->agent_id)) return std::nullopt;
  return ForkToFollow{typed_fork_->id, typed_fork_->session_id, typed_fork_->agent_id};
}

Events Normalizer::fork_record(const json::Value& record) {
  Events out;
  if (!typed_fork_ || typed_fork_->replay != ReplayState::kPending) return out;
  const auto* type = string_member(record, "type");
  if (type == nullptr || (*type != "user" && *type != "assistant")) return out;
  auto frame = read_message_frame(record);
  if (!frame) return out;
  std::string chip = typed_fork_->id;
  if (*type == "assistant") {
    note_bash_calls(*frame);
    out = subagent_message(chip, *frame);
  } else {
    for (auto& e : tool_results(*frame, false)) out.push_back(wrap(chip, std::move(e)));
  }
  if (!out.empty() && frame->uuid && typed_fork_) typed_fork_->seen.insert(*frame->uuid);
  return out;
}

std::pair<Normalizer, TranscriptKind> Normalizer::restore_spawns(const std::filesystem::path& config_root,
                                                                 std::string_view session_id) {
  namespace fs = std::filesystem;
  Normalizer n;
  if (!is_safe_id(session_id)) return {std::move(n), TranscriptKind::kUnknown};
  std::error_code ec;
  fs::directory_iterator it(config_root / "projects", ec);
  if (ec) return {std::move(n), TranscriptKind::kUnknown};
  std::ifstream in;
  std::string file = std::string(session_id) + ".jsonl";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    in.open(it->path() / file, std::ios::binary);
    if (in.is_open()) break;
    in.clear();
  }
  if (!in.is_open()) return {std::move(n), TranscriptKind::kUnknown};
  bool no_conversation_yet = true;
  bool unreadable = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!base::is_valid_utf8(line)) {
      unreadable = true;
      continue;
    }
    if (no_conversation_yet &&
        (line.find("\"type\":\"user\"") != std::string::npos || line.find("\"type\":\"assistant\"") != std::string::npos)) {
      auto v = json::parse_value(line);
      if (!v) {
        unreadable = true;
      } else if (const auto* t = string_member(*v, "type"); t != nullptr && (*t == "user" || *t == "assistant")) {
        no_conversation_yet = false;
      }
    }
    if (line.find("\"Agent\"") == std::string::npos && line.find("\"Task\"") == std::string::npos &&
        line.find("agentId") == std::string::npos)
      continue;
    auto v = json::parse_value(line);
    if (!v || !v->is_object()) continue;
    const auto* side = member(*v, "isSidechain");
    if (side != nullptr && side->is_bool() && side->get_bool()) continue;
    const auto* parent = member(*v, "parent_tool_use_id");
    if (parent != nullptr && !parent->is_null()) continue;
    const json::Value* message = member(*v, "message");
    const json::Value* content = message != nullptr ? member(*message, "content") : nullptr;
    if (content == nullptr || !content->is_array()) continue;
    const auto* type = string_member(*v, "type");
    if (type == nullptr) continue;
    if (*type == "user") {
      const json::Value* tur = member(*v, "toolUseResult");
      const json::String* agent = tur != nullptr ? string_member(*tur, "agentId") : nullptr;
      if (agent == nullptr || agent->empty()) continue;
      for (const auto& b : content->get_array()) {
        const auto* bt = string_member(b, "type");
        const auto* id = string_member(b, "tool_use_id");
        if (bt == nullptr || *bt != "tool_result" || id == nullptr || !n.spawns_.contains(std::string(*id))) continue;
        n.task_owners_.try_emplace(std::string(*agent), std::string(*id));
        break;
      }
    } else if (*type == "assistant") {
      for (const auto& b : content->get_array()) {
        const auto* bt = string_member(b, "type");
        const auto* name = string_member(b, "name");
        const auto* id = string_member(b, "id");
        if (bt == nullptr || *bt != "tool_use" || name == nullptr || (*name != "Task" && *name != "Agent") ||
            id == nullptr || id->empty())
          continue;
        n.spawns_.insert(std::string(*id));
      }
    }
  }
  if (in.bad()) {
    return {std::move(n), no_conversation_yet ? TranscriptKind::kUnknown : TranscriptKind::kConversation};
  }
  if (!no_conversation_yet) return {std::move(n), TranscriptKind::kConversation};
  return {std::move(n), unreadable ? TranscriptKind::kUnknown : TranscriptKind::kEmpty};
}

}  // namespace quarn::claude
