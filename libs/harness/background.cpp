#include "harness/background.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/text.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace quarn::harness::background {

namespace {

using Tasks = std::vector<proto::BackgroundTask>;

// The first character boundary at or after `pos`.
std::size_t boundary_at_or_after(std::string_view s, std::size_t pos) {
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

bool same_waiting(const std::vector<proto::WaitingOn>& a, const std::vector<proto::WaitingOn>& b) {
  return a == b;
}

// Reads the last kOutputLimit bytes of the file; empty, not truncated, on any failure.
proto::BackgroundTaskOutput read_output_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) {
    ::close(fd);
    return {};
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool large = size > kOutputLimit;
  const std::uint64_t start = large ? size - kOutputLimit : 0;
  std::string bytes(kOutputLimit, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  std::string text = base::from_utf8_lossy(bytes);
  if (large) {
    const std::size_t nl = text.find('\n');
    if (nl != std::string::npos) text.erase(0, nl + 1);
  }
  return {clean_output(text), large};
}

}  // namespace

BackgroundWork::BackgroundWork() {
  auto [ttx, trx] = rt::watch(Tasks{});
  tasks_tx_ = std::move(ttx);
  tasks_rx_ = std::move(trx);
  auto [wtx, wrx] = rt::watch(std::vector<proto::WaitingOn>{});
  waiting_tx_ = std::move(wtx);
}

bool BackgroundWork::has_task_locked(const Tasks& tasks, std::string_view id) const {
  return std::any_of(tasks.begin(), tasks.end(), [&](const auto& t) { return t.id == id; });
}

void BackgroundWork::publish_waiting() {
  std::vector<proto::WaitingOn> next = tasks_rx_.with([&](const Tasks& tasks) {
    std::lock_guard state(state_mu_);
    std::vector<proto::WaitingOn> list;
    if (!wakes_) return list;
    list = agents_;
    for (const auto& t : tasks) {
      if (!marks_.contains(t.id)) continue;
      const bool described = t.description && !base::is_blank(*t.description);
      list.push_back(proto::WaitingOn{t.id, proto::WaitingKind::kProcess, described ? *t.description : t.command});
    }
    return list;
  });
  waiting_tx_.send_if_modified([&](std::vector<proto::WaitingOn>& current) {
    if (same_waiting(current, next)) return false;
    current = std::move(next);
    return true;
  });
}

void BackgroundWork::set(Tasks tasks) {
  tasks_rx_.with([&](const Tasks& current) {
    std::lock_guard outputs(outputs_mu_);
    for (const auto& t : current) {
      if (!has_task_locked(tasks, t.id)) outputs_.erase(t.id);
    }
    return 0;
  });
  tasks_tx_.send_if_modified([&](Tasks& current) {
    if (current == tasks) return false;
    current = std::move(tasks);
    return true;
  });
  tasks_rx_.with([&](const Tasks& current) {
    std::lock_guard state(state_mu_);
    std::erase_if(marks_, [&](const std::string& id) { return !has_task_locked(current, id); });
    return 0;
  });
  publish_waiting();
}

void BackgroundWork::set_agents(std::vector<proto::WaitingOn> agents) {
  {
    std::lock_guard state(state_mu_);
    agents_ = std::move(agents);
  }
  publish_waiting();
}

void BackgroundWork::set_wakes(bool on) {
  {
    std::lock_guard state(state_mu_);
    wakes_ = on;
  }
  publish_waiting();
}

std::optional<MarkResult> BackgroundWork::mark(const std::vector<std::string>& ids, bool waiting) {
  std::optional<MarkResult> result = tasks_rx_.with([&](const Tasks& tasks) -> std::optional<MarkResult> {
    std::lock_guard state(state_mu_);
    if (!wakes_) return std::nullopt;
    MarkResult r;
    for (const auto& raw : ids) {
      const std::string id(base::trim(raw));
      if (id.empty()) continue;
      if (std::ranges::find(r.known, id) != r.known.end() || std::ranges::find(r.unknown, id) != r.unknown.end())
        continue;
      if (has_task_locked(tasks, id)) {
        if (waiting) {
          marks_.insert(id);
        } else {
          marks_.erase(id);
        }
        r.known.push_back(id);
      } else {
        r.unknown.push_back(id);
      }
    }
    return r;
  });
  if (!result) return std::nullopt;
  publish_waiting();
  return result;
}

void BackgroundWork::clear_marks() {
  {
    std::lock_guard state(state_mu_);
    marks_.clear();
  }
  publish_waiting();
}

bool BackgroundWork::request_stop(std::string_view id) {
  const bool known = tasks_rx_.with([&](const Tasks& tasks) { return has_task_locked(tasks, id); });
  if (!known) return false;
  {
    std::lock_guard lock(stops_mu_);
    stop_requests_.emplace_back(id);
  }
  stop_signal_.notify_one();
  return true;
}

void BackgroundWork::append_output(const std::string& id, std::string_view text) {
  std::lock_guard lock(outputs_mu_);
  auto [it, inserted] = outputs_.try_emplace(id, CollectedText{});
  auto* collected = std::get_if<CollectedText>(&it->second);
  if (collected == nullptr) return;
  collected->text.append(text);
  if (collected->text.size() > kOutputLimit) {
    const std::size_t cut = boundary_at_or_after(collected->text, collected->text.size() - kOutputLimit);
    collected->text.erase(0, cut);
    collected->truncated = true;
  }
}

void BackgroundWork::set_output(const std::string& id, OutputSource source) {
  std::lock_guard lock(outputs_mu_);
  outputs_.insert_or_assign(id, std::move(source));
}

void BackgroundWork::clear_output(const std::string& id) {
  std::lock_guard lock(outputs_mu_);
  outputs_.erase(id);
}

std::optional<proto::BackgroundTaskOutput> BackgroundWork::output(std::string_view id) const {
  const bool known = tasks_rx_.with([&](const Tasks& tasks) { return has_task_locked(tasks, id); });
  if (!known) return std::nullopt;
  std::optional<OutputSource> source;
  {
    std::lock_guard lock(outputs_mu_);
    auto it = outputs_.find(std::string(id));
    if (it != outputs_.end()) source = it->second;
  }
  if (!source) return proto::BackgroundTaskOutput{};
  if (const auto* collected = std::get_if<CollectedText>(&*source)) {
    return proto::BackgroundTaskOutput{clean_output(collected->text), collected->truncated};
  }
  return read_output_file(std::get<OutputFile>(*source).path);
}

std::optional<std::string> BackgroundWork::take_stop_request() {
  std::lock_guard lock(stops_mu_);
  if (stop_requests_.empty()) return std::nullopt;
  std::string id = std::move(stop_requests_.front());
  stop_requests_.pop_front();
  return id;
}

boost::asio::awaitable<std::string> BackgroundWork::next_stop_request() {
  for (;;) {
    std::optional<std::string> id = take_stop_request();
    if (id) co_return std::move(*id);
    co_await stop_signal_.notified();
  }
}

std::string clean_output(std::string_view text) {
  std::string result;
  std::string line;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = base::decode_utf8(text, pos);
    if (c == U'\n') {
      result += line;
      result += '\n';
      line.clear();
    } else if (c == U'\r') {
      if (pos < text.size() && text[pos] == '\n') {
        ++pos;
        result += line;
        result += '\n';
      }
      line.clear();
    } else if (c == U'\t') {
      line += "    ";
    } else if (c == 0x1B) {
      if (pos >= text.size()) break;
      const char next = text[pos];
      if (next == '[') {
        ++pos;
        while (pos < text.size()) {
          const char32_t d = base::decode_utf8(text, pos);
          if (d >= 64 && d <= 126) break;
        }
      } else if (next == ']') {
        ++pos;
        while (pos < text.size()) {
          const char32_t d = base::decode_utf8(text, pos);
          if (d == 7) break;
          if (d == 0x1B && pos < text.size() && text[pos] == '\\') {
            ++pos;
            break;
          }
        }
      } else {
        (void)base::decode_utf8(text, pos);
      }
    } else if (c <= 31 || (c >= 127 && c <= 159)) {
      // other control characters are dropped
    } else {
      base::append_utf8(line, c);
    }
  }
  result += line;
  result.resize(base::trim_end(result).size());
  return result;
}

}  // namespace quarn::harness::background
