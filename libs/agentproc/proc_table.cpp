#include "agentproc/proc_table.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>

#include "base/text.h"
#include "base/utf8.h"

namespace quarn::agentproc {

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

template <class T>
std::optional<T> parse_int(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

ProcFs::ProcFs(std::string root, long ticks_per_second)
    : root_(std::move(root)), ticks_(ticks_per_second > 0 ? ticks_per_second : ::sysconf(_SC_CLK_TCK)) {
  if (ticks_ <= 0) ticks_ = 100;
}

const ProcFs& ProcFs::system() {
  static const ProcFs proc;
  return proc;
}

std::optional<std::uint64_t> ProcFs::boot_time() const {
  auto text = read_file(root_ + "/stat");
  if (!text) return std::nullopt;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t nl = text->find('\n', pos);
    std::string_view line = std::string_view(*text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.starts_with("btime ")) return parse_int<std::uint64_t>(base::trim(line.substr(6)));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::optional<ProcStat> parse_stat(std::string_view text, std::uint64_t boot_time_s, long ticks) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat st;
  auto pid = parse_int<int>(base::trim(text.substr(0, open)));
  if (!pid) return std::nullopt;
  st.pid = *pid;
  st.comm = base::from_utf8_lossy(text.substr(open + 1, close - open - 1));
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  for (std::string_view f : base::split_white_space(rest)) fields.push_back(f);
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  st.state = fields[0][0];
  auto ppid = parse_int<int>(fields[1]);
  auto pgid = parse_int<int>(fields[2]);
  auto start_ticks = parse_int<std::uint64_t>(fields[19]);
  if (!ppid || !pgid || !start_ticks) return std::nullopt;
  st.ppid = *ppid;
  st.pgid = *pgid;
  st.start = boot_time_s * 1'000'000 + *start_ticks * 1'000'000 / static_cast<std::uint64_t>(ticks);
  return st;
}

std::optional<ProcStat> ProcFs::stat(int pid) const {
  if (pid <= 0) return std::nullopt;
  auto boot = boot_time();
  if (!boot) return std::nullopt;
  auto text = read_file(root_ + "/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto st = parse_stat(*text, *boot, ticks_);
  if (!st || st->pid != pid) return std::nullopt;
  return st;
}

std::optional<std::uint64_t> ProcFs::start_time(int pid) const {
  auto st = stat(pid);
  if (!st) return std::nullopt;
  return st->start;
}

std::vector<ProcEntry> ProcFs::read() const {
  std::vector<ProcEntry> out;
  auto boot = boot_time();
  if (!boot) return out;
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    auto pid = parse_int<int>(e->d_name);
    if (!pid || e->d_name[0] == '+') continue;
    auto text = read_file(root_ + "/" + e->d_name + "/stat");
    if (!text) continue;
    auto st = parse_stat(*text, *boot, ticks_);
    if (!st || st->pid != *pid) continue;
    out.push_back(ProcEntry{st->pid, st->ppid, st->pgid, st->start});
  }
  ::closedir(dir);
  return out;
}

std::optional<std::vector<std::string>> ProcFs::arguments(int pid) const {
  if (pid <= 0) return std::nullopt;
  auto text = read_file(root_ + "/" + std::to_string(pid) + "/cmdline");
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = *text;
  if (rest.back() == '\0') rest.remove_suffix(1);
  std::size_t pos = 0;
  for (;;) {
    std::size_t nul = rest.find('\0', pos);
    out.push_back(base::from_utf8_lossy(rest.substr(pos, nul == std::string_view::npos ? std::string_view::npos : nul - pos)));
    if (nul == std::string_view::npos) break;
    pos = nul + 1;
  }
  return out;
}

std::optional<std::string> ProcFs::executable(int pid) const {
  if (pid <= 0) return std::nullopt;
  std::string buf(4096, '\0');
  const std::string link = root_ + "/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 1) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::optional<ProcEntry> parse_ps_row(std::string_view line, const ProcFs& proc) {
  auto fields = base::split_white_space(line);
  if (fields.size() < 2) return std::nullopt;
  auto signed_int = [](std::string_view s) -> std::optional<int> {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    if (negative) v = -v;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(v);
  };
  auto pid = signed_int(fields[0]);
  auto ppid = signed_int(fields[1]);
  if (!pid || !ppid) return std::nullopt;
  ProcEntry e{*pid, *ppid, 0, std::nullopt};
  if (fields.size() >= 3) {
    if (auto pgid = signed_int(fields[2])) e.pgid = *pgid;
  }
  e.start = proc.start_time(*pid);
  return e;
}

}  // namespace quarn::agentproc
