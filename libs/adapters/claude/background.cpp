#include "adapters/claude/background.h"

#include "base/text.h"

namespace quarn::claude {

namespace {

constexpr std::string_view kMarker = "Output is being written to: ";
constexpr std::string_view kSuffix = ".output";

using json::member;

std::optional<std::string> trimmed_description(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view t = base::trim(std::string_view(v->get_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> announced_output_path(std::string_view text) {
  size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(at + kMarker.size());
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  if (size_t out = line.find(kSuffix); out != std::string_view::npos) {
    return std::string(line.substr(0, out + kSuffix.size()));
  }
  auto words = base::split_white_space(line);
  if (words.empty()) return std::nullopt;
  std::string_view word = words.front();
  while (!word.empty() && word.back() == '.') word.remove_suffix(1);
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

bool BackgroundShells::observe(const Frame& frame) {
  if (const auto* a = std::get_if<AssistantFrame>(&frame.kind)) {
    assistant(a->message);
    return false;
  }
  if (const auto* u = std::get_if<UserFrame>(&frame.kind)) {
    user(u->message);
    return false;
  }
  if (const auto* s = std::get_if<SystemFrame>(&frame.kind)) return system(*s);
  return false;
}

void BackgroundShells::assistant(const MessageFrame& m) {
  const json::Value& content = m.message.content;
  if (!content.is_array()) return;
  for (const auto& e : content.get_array()) {
    auto block = read_content_block(e);
    if (!block || block->type != "tool_use" || (block->name != "Bash" && block->name != "Monitor")) continue;
    const auto* command = member(block->input, "command");
    if (command == nullptr || !command->is_string()) continue;
    if (pending_.size() > kMaxPending - 1) pending_.pop_front();
    pending_.emplace_back(block->id, std::string(base::trim(std::string_view(command->get_string()))));
  }
}

void BackgroundShells::user(const MessageFrame& m) {
  const json::Value& content = m.message.content;
  if (!content.is_array()) return;
  for (const auto& e : content.get_array()) {
    if (pending_.empty()) return;
    const auto* type = member(e, "type");
    const auto* id = member(e, "tool_use_id");
    if (type == nullptr || !type->is_string() || type->get_string() != "tool_result" || id == nullptr ||
        !id->is_string())
      continue;
    std::string tool_use(id->get_string());
    if (pending_command(tool_use) == nullptr) continue;
    std::string text;
    const auto* c = member(e, "content");
    if (c != nullptr && c->is_string()) {
      text = std::string(c->get_string());
    } else if (c != nullptr && c->is_array()) {
      bool first = true;
      for (const auto& item : c->get_array()) {
        const auto* t = member(item, "text");
        if (t == nullptr || !t->is_string()) continue;
        if (!first) text += "\n";
        text += std::string_view(t->get_string());
        first = false;
      }
    } else {
      continue;
    }
    auto path = announced_output_path(text);
    if (!path) continue;
    std::filesystem::path p(*path);
    if (!(p.has_root_path() && p.relative_path().empty())) output_dir_ = p.parent_path();
    outputs_[tool_use] = std::move(p);
  }
}

bool BackgroundShells::system(const SystemFrame& s) {
  if (s.subtype == "task_started") {
    if (!s.task_id || s.task_id->empty() || !s.tool_use_id || s.tool_use_id->empty()) return false;
    task_tools_[*s.task_id] = *s.tool_use_id;
    for (const auto& t : tasks_)
      if (t.id == *s.task_id) return true;
    return false;
  }
  if (s.subtype == "task_notification") {
    if (!s.task_id) return false;
    auto it = task_tools_.find(*s.task_id);
    if (it == task_tools_.end()) return false;
    std::string tool_use = std::move(it->second);
    task_tools_.erase(it);
    std::erase_if(pending_, [&](const auto& p) { return p.first == tool_use; });
    outputs_.erase(tool_use);
    return false;
  }
  if (s.subtype != "background_tasks_changed") return false;
  base::UtcTime now = clock_->now();
  std::vector<std::pair<std::string, std::optional<std::string>>> listed;
  if (s.tasks) {
    for (const auto& e : *s.tasks) {
      const auto* type = member(e, "task_type");
      const auto* id = member(e, "task_id");
      if (type == nullptr || !type->is_string() || type->get_string() != "local_bash" || id == nullptr ||
          !id->is_string())
        continue;
      listed.emplace_back(std::string(id->get_string()), trimmed_description(member(e, "description")));
    }
  }
  if (listed.size() == tasks_.size()) {
    bool same = true;
    for (size_t i = 0; i < listed.size() && same; ++i)
      same = listed[i].first == tasks_[i].id && listed[i].second == tasks_[i].description;
    if (same) return false;
  }
  std::map<std::string, base::UtcTime> since;
  for (const auto& t : tasks_) since[t.id] = t.since;  // a later repeat wins
  std::vector<ShellTask> rebuilt;
  for (auto& [id, description] : listed) {
    auto it = since.find(id);
    rebuilt.push_back(ShellTask{id, std::move(description), it != since.end() ? it->second : now});
  }
  tasks_ = std::move(rebuilt);
  return true;
}

const std::string* BackgroundShells::pending_command(const std::string& tool_use_id) const {
  for (const auto& [id, command] : pending_)
    if (id == tool_use_id) return &command;
  return nullptr;
}

std::vector<proto::BackgroundTask> BackgroundShells::published_tasks() const {
  std::vector<proto::BackgroundTask> out;
  for (const auto& t : tasks_) {
    proto::BackgroundTask task;
    task.id = t.id;
    task.started_at = t.since;
    const std::string* command = nullptr;
    if (auto it = task_tools_.find(t.id); it != task_tools_.end()) command = pending_command(it->second);
    if (command != nullptr && !command->empty()) {
      task.command = *command;
      task.description = t.description;
    } else {
      task.command = t.description.value_or("Background command");
    }
    out.push_back(std::move(task));
  }
  return out;
}

std::vector<std::pair<std::string, std::filesystem::path>> BackgroundShells::output_files() const {
  std::vector<std::pair<std::string, std::filesystem::path>> out;
  for (const auto& t : tasks_) {
    if (auto it = task_tools_.find(t.id); it != task_tools_.end()) {
      if (auto o = outputs_.find(it->second); o != outputs_.end()) {
        out.emplace_back(t.id, o->second);
        continue;
      }
    }
    if (output_dir_) out.emplace_back(t.id, *output_dir_ / (t.id + std::string(kSuffix)));
  }
  return out;
}

}  // namespace quarn::claude
