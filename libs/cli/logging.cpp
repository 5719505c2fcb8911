#include "cli/logging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <limits>

#include <fmt/format.h>
#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cli/panic.h"
#include "cli/paths.h"

namespace quarn::cli::logging {
namespace fs = std::filesystem;

namespace {

// Timestamp (UTC), level, target, message and fields.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

// Log files are private to their user, and never opened through a link: a
// link planted at a log's name must not redirect or truncate another file.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;

bool try_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// Makes `folder` with owner-only access when missing (its parents as usual).
// False when it can't be made or is not a folder; with `refuse_link`, a link
// in place of the folder is refused too.
bool make_private_folder(const fs::path& folder, bool refuse_link) {
  std::error_code ignored;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if ((refuse_link ? ::lstat(folder.c_str(), &st) : ::stat(folder.c_str(), &st)) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// Whether `fd` is the file now at `path` (not one rotated away or replaced).
bool is_file_at(int fd, const fs::path& path) {
  struct stat open_st {}, path_st {};
  if (::fstat(fd, &open_st) != 0 || ::lstat(path.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

enum class Claim { kOwned, kBusy, kFailed };

struct Claimed {
  Claim claim = Claim::kFailed;
  LogFile file;
  // Whether the file was there before this process opened it.
  bool existed = false;
};

// Opens the file at `path` and takes its lock. Busy when another process
// holds it. A file that was rotated away between the open and the lock is
// not the one at `path` any more: it is let go and the path opened again.
Claimed claim_file(const fs::path& path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    bool existed = false;
    int fd = ::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, kFileMode);
    if (fd < 0 && errno == EEXIST) {
      existed = true;
      fd = ::open(path.c_str(), kOpenFlags);
      if (fd < 0 && errno == ENOENT) continue;
    }
    if (fd < 0) return {};
    LogFile file(fd);
    if (!try_lock(fd)) return {Claim::kBusy, LogFile(), existed};
    if (!is_file_at(fd, path)) continue;
    return {Claim::kOwned, std::move(file), existed};
  }
  return {Claim::kBusy, LogFile(), false};
}

// The busy fallback file of this process: "<stem>.<pid>.log" beside `live`.
fs::path fallback_path(const fs::path& live) {
  std::string stem = live.filename().string();
  if (stem.ends_with(".log")) stem.resize(stem.size() - 4);
  return live.parent_path() / fmt::format("{}.{}.log", stem, ::getpid());
}

// Creates the fallback file afresh; whatever stood under its name (a file
// of an earlier process with this id, or a planted link) is removed first.
LogFile create_fallback(const fs::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    LogFile file(::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, kFileMode));
    if (file) return file;
    if (errno != EEXIST) break;
    ::unlink(path.c_str());
  }
  return {};
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc);
}

// Deletes busy fallback files of `name` last modified more than seven days ago.
void prune_fallback_files(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const std::string prefix = fmt::format("{}{}.", kFilePrefix, name);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string file = it->path().filename().string();
    if (!base::is_valid_utf8(file) || !file.starts_with(prefix) || !file.ends_with(".log") ||
        file.size() < prefix.size() + 4) {
      continue;
    }
    std::string_view digits = std::string_view(file).substr(prefix.size(), file.size() - prefix.size() - 4);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    const __int128 age_ns = (static_cast<__int128>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
                            (now.tv_nsec - st.st_mtim.tv_nsec);
    const __int128 max_ns = static_cast<__int128>(kFallbackMaxAge.count()) * 1'000'000'000;
    if (age_ns > max_ns) fs::remove(it->path(), ec);
  }
}

// The file output: formats each event and hands it whole to the writer.
class RotatingLogSink final : public spdlog::sinks::sink {
 public:
  explicit RotatingLogSink(std::shared_ptr<RotatingLog> log) : log_(std::move(log)), formatter_(make_formatter()) {}

  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    {
      std::lock_guard lock(formatter_mutex_);
      formatter_->format(msg, buf);
    }
    std::string_view rest(buf.data(), buf.size());
    while (!rest.empty()) {
      auto written = log_->write(rest);
      // spdlog reports a failed event on standard error and drops it.
      if (!written) throw spdlog::spdlog_ex("writing the log file failed", written.error().value());
      rest.remove_prefix(*written);
    }
  }
  void flush() override {}
  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::utc));
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(formatter_mutex_);
    formatter_ = std::move(formatter);
  }

 private:
  std::shared_ptr<RotatingLog> log_;
  std::mutex formatter_mutex_;
  std::unique_ptr<spdlog::formatter> formatter_;
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  using spdlog::level::level_enum;
  static constexpr std::pair<std::string_view, level_enum> kNames[] = {
      {"trace", level_enum::trace}, {"debug", level_enum::debug},       {"info", level_enum::info},
      {"warn", level_enum::warn},   {"warning", level_enum::warn},      {"error", level_enum::err},
      {"err", level_enum::err},     {"critical", level_enum::critical}, {"off", level_enum::off},
  };
  for (const auto& [name, level] : kNames) {
    if (base::equals_ignore_ascii_case(text, name)) return level;
  }
  return std::nullopt;
}

std::string_view trim_spaces(std::string_view s) {
  constexpr std::string_view kSpaces = " \n\r\t";
  auto first = s.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpaces) - first + 1);
}

std::atomic<TrialPanicNote> g_trial_note{nullptr};
std::atomic<bool> g_installed{false};

void log_panic(std::string_view panic_text) {
  auto lg = quarn::log::logger(kTarget);
  if (lg->should_log(spdlog::level::err)) {
    lg->error(quarn::log::event("application panic", {{"panic", panic_text}, {"backtrace", capture_backtrace()}}));
    lg->flush();
  }
  if (TrialPanicNote note = g_trial_note.load()) note(panic_text);
}

}  // namespace

fs::path generation_path(const fs::path& path, int n) {
  fs::path out = path;
  out += n == 1 ? std::string(".old") : fmt::format(".old.{}", n);
  return out;
}

std::error_code rotate_log(const fs::path& path, std::uint64_t budget) {
  std::error_code ignored;
  fs::remove(generation_path(path, kGenerations), ignored);
  for (int n = kGenerations - 1; n >= 1; --n) fs::rename(generation_path(path, n), generation_path(path, n + 1), ignored);
  std::error_code result;
  fs::rename(path, generation_path(path, 1), result);

  std::uint64_t total = 0;
  for (int n = 1; n <= kGenerations; ++n) {
    auto size = fs::file_size(generation_path(path, n), ignored);
    if (!ignored) total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + size;
    if (n >= 2 && total > budget) {
      for (int m = n; m <= kGenerations; ++m) fs::remove(generation_path(path, m), ignored);
      break;
    }
  }
  return result;
}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<OpenedLog> open_log_file(std::string_view name, const fs::path& data_dir, const LogLimits& limits) {
  const fs::path folder = data_dir / "logs";
  if (!make_private_folder(data_dir, false) || !make_private_folder(folder, true)) return std::nullopt;

  const fs::path live = folder / fmt::format("{}{}.log", kFilePrefix, name);
  auto busy = [&]() -> std::optional<OpenedLog> {
    // Another process of this mode owns the live file: leave it and its
    // generations alone.
    fs::path fallback = fallback_path(live);
    LogFile file = create_fallback(fallback);
    if (!file) return std::nullopt;
    return OpenedLog{std::move(file), std::move(fallback)};
  };

  Claimed previous = claim_file(live);
  if (previous.claim == Claim::kBusy) return busy();
  if (previous.claim == Claim::kFailed) return std::nullopt;
  // An empty file has no run to keep: it may be one that another start made
  // a moment ago and lost the lock on.
  struct stat st {};
  const bool empty = ::fstat(previous.file.fd(), &st) == 0 && st.st_size == 0;
  if (!previous.existed || empty) {
    prune_fallback_files(folder, name);
    return OpenedLog{std::move(previous.file), live};
  }
  // The previous run's file moves to generation 1 while this process still
  // holds its lock, so no other start can take it meanwhile; the new live
  // file is this process's only when its lock is taken too.
  // When the move fails, this run appends to the previous run's file.
  if (rotate_log(live, limits.budget)) return OpenedLog{std::move(previous.file), live};
  Claimed fresh = claim_file(live);
  if (fresh.claim == Claim::kBusy) return busy();
  if (fresh.claim == Claim::kFailed) return std::nullopt;
  prune_fallback_files(folder, name);
  return OpenedLog{std::move(fresh.file), live};
}

RotatingLog::RotatingLog(fs::path path, LogFile file, std::uint64_t bytes_written, LogLimits limits)
    : limits_(limits), path_(std::move(path)), bytes_written_(bytes_written), file_(std::move(file)) {}

fs::path RotatingLog::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

std::uint64_t RotatingLog::bytes_written() const {
  std::lock_guard lock(mutex_);
  return bytes_written_;
}

std::expected<std::size_t, std::error_code> RotatingLog::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (bytes_written_ >= limits_.limit) {
    // On failure the count stays at 0, so the next try comes after another
    // full limit rather than on every event.
    bytes_written_ = 0;
    // The lock on the full file is held until the new one is locked.
    if (!rotate_log(path_, limits_.budget)) {
      Claimed fresh = claim_file(path_);
      if (fresh.claim == Claim::kOwned) {
        file_ = std::move(fresh.file);
      } else if (fresh.claim == Claim::kBusy) {
        // A process that started meanwhile owns the new live file: this one
        // goes on in its own fallback file.
        fs::path fallback = fallback_path(path_);
        if (LogFile file = create_fallback(fallback)) {
          file_ = std::move(file);
          path_ = std::move(fallback);
        }
      }
    }
  }
  ssize_t n;
  do {
    n = ::write(file_.fd(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  bytes_written_ += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  for (const auto& [name, lvl] : targets) {
    if (name == target) return lvl;
  }
  return level;
}

std::optional<LogFilter> parse_filter(std::string_view directives) {
  LogFilter filter;
  bool any = false;
  while (true) {
    auto comma = directives.find(',');
    std::string_view directive = trim_spaces(directives.substr(0, comma));
    if (!directive.empty()) {
      auto eq = directive.find('=');
      if (eq == std::string_view::npos) {
        auto lvl = parse_level(directive);
        if (!lvl) return std::nullopt;
        filter.level = *lvl;
      } else {
        std::string_view target = trim_spaces(directive.substr(0, eq));
        auto lvl = parse_level(trim_spaces(directive.substr(eq + 1)));
        if (!lvl) return std::nullopt;
        if (target.empty() || target == "*") {
          filter.level = *lvl;
        } else {
          std::erase_if(filter.targets, [&](const auto& t) { return t.first == target; });
          filter.targets.emplace_back(std::string(target), *lvl);
        }
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

LogFilter default_filter(bool file_logging) {
  LogFilter filter;
  if (!file_logging) {
    filter.level = spdlog::level::warn;
    return filter;
  }
  filter.level = spdlog::level::info;
  for (std::string_view target : kCrdtTargets) filter.targets.emplace_back(std::string(target), spdlog::level::warn);
  return filter;
}

Subscriber build_subscriber(bool to_file, std::string_view name, bool stderr_only, const Environment& env,
                            const LogLimits& limits) {
  Subscriber out;
  const bool file_logging = to_file && !stderr_only;
  std::optional<LogFilter> from_env;
  if (auto value = env.get("SPDLOG_LEVEL")) from_env = parse_filter(*value);
  out.filter = from_env ? *from_env : default_filter(file_logging);

  if (stderr_only) {
    out.sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::never));
    return out;
  }
  auto no_color = env.get("NO_COLOR");
  const bool color = !no_color || no_color->empty();
  out.sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
      color ? spdlog::color_mode::always : spdlog::color_mode::never));
  if (!file_logging) return out;

  if (auto opened = open_log_file(name, paths::data_dir(env), limits)) {
    struct stat st {};
    std::uint64_t size = ::fstat(opened->file.fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    out.file = opened->path;
    auto writer = std::make_shared<RotatingLog>(opened->path, std::move(opened->file), size, limits);
    out.sinks.push_back(std::make_shared<RotatingLogSink>(std::move(writer)));
  }
  return out;
}

void install(Subscriber subscriber) {
  if (g_installed.exchange(true)) fatal_stop("failed to set global default subscriber");
  for (auto& sink : subscriber.sinks) sink->set_formatter(make_formatter());

  // Target loggers made before now move onto the new outputs.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& lg) { lg->sinks() = subscriber.sinks; });
  auto main_logger = std::make_shared<spdlog::logger>("quarn", subscriber.sinks.begin(), subscriber.sinks.end());
  spdlog::set_default_logger(main_logger);
  // Loggers made later take this formatter for the shared outputs.
  spdlog::set_formatter(make_formatter());

  spdlog::details::registry::log_levels levels;
  for (const auto& [target, lvl] : subscriber.filter.targets) levels[target] = lvl;
  auto global = subscriber.filter.level;
  spdlog::details::registry::instance().set_levels(std::move(levels), &global);
  main_logger->set_level(subscriber.filter.level_for("quarn"));
}

void init_logging(bool to_file, std::string_view name, bool stderr_only, const Environment& env) {
  install(build_subscriber(to_file, name, stderr_only, env));
}

void long_running_setup() { install_panic_hook(&log_panic); }

void set_trial_panic_note(TrialPanicNote note) { g_trial_note.store(note); }

}  // namespace quarn::cli::logging
