#include "cli/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "cli/panic.h"
#include "test_support.h"

namespace quarn::cli::logging {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

fs::path live_path(const fs::path& data_dir, std::string_view name) {
  return data_dir / "logs" / (std::string(kFilePrefix) + std::string(name) + ".log");
}

// Opens the live file as a new owner would, writes `text` through the writer
// and closes it again, as a process that starts and ends.
void start_and_write(const fs::path& data_dir, std::string_view text, const LogLimits& limits = {}) {
  auto opened = open_log_file("engine", data_dir, limits);
  ASSERT_TRUE(opened);
  RotatingLog log(opened->path, std::move(opened->file), 0, limits);
  ASSERT_TRUE(log.write(text));
}

void set_age(const fs::path& path, std::chrono::seconds age) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(LogGenerations, PathsAreOldThenNumbered) {
  const fs::path p = "/x/mirravel-light-engine.log";
  EXPECT_EQ(generation_path(p, 1), "/x/mirravel-light-engine.log.old");
  EXPECT_EQ(generation_path(p, 2), "/x/mirravel-light-engine.log.old.2");
  EXPECT_EQ(generation_path(p, 10), "/x/mirravel-light-engine.log.old.10");
}

TEST(LogGenerations, EveryStartMovesTheLiveFileToGenerationOne) {
  TempDir dir;
  start_and_write(dir.path(), "run 1");
  start_and_write(dir.path(), "run 2");
  const fs::path live = live_path(dir.path(), "engine");
  EXPECT_EQ(read_file(live), "run 2");
  EXPECT_EQ(read_file(generation_path(live, 1)), "run 1");
  start_and_write(dir.path(), "run 3");
  EXPECT_EQ(read_file(live), "run 3");
  EXPECT_EQ(read_file(generation_path(live, 1)), "run 2");
  EXPECT_EQ(read_file(generation_path(live, 2)), "run 1");
}

TEST(LogGenerations, TwelveStartsKeepTheTenPreviousRuns) {
  TempDir dir;
  for (int run = 1; run <= 12; ++run) start_and_write(dir.path(), "run " + std::to_string(run));
  const fs::path live = live_path(dir.path(), "engine");
  EXPECT_EQ(read_file(live), "run 12");
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(read_file(generation_path(live, n)), "run " + std::to_string(12 - n)) << n;
  EXPECT_FALSE(fs::exists(generation_path(live, 11)));
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path() / "logs")) ++files;
  EXPECT_EQ(files, 11);
}

// Sizes of the file and generations 1.. before a rotation (-1: missing), and
// the generations that must exist after it.
struct BudgetCase {
  const char* name;
  std::vector<int> before;  // [0] is the live file
  std::vector<int> kept;    // generation numbers that remain
};

TEST(LogGenerations, RotationKeepsTheGenerationsWithinTheBudget) {
  constexpr std::uint64_t kBudget = 100;
  const BudgetCase cases[] = {
      {"first generation over budget stays alone", {140, 10, 10}, {1}},
      {"two of 80 exceed the budget together", {80, 80, 10}, {1}},
      {"small generations all stay", {10, 10, 10, 10}, {1, 2, 3, 4}},
      {"a gap does not stop the count", {10, 10, -1, 90, 5}, {1, 2}},
      {"exactly the budget stays", {50, 50, 1}, {1, 2}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path live = dir.path() / "x.log";
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      if (c.before[i] < 0) continue;
      write_file(i == 0 ? live : generation_path(live, static_cast<int>(i)), std::string(c.before[i], 'a'));
    }
    EXPECT_FALSE(rotate_log(live, kBudget)) << c.name;
    EXPECT_FALSE(fs::exists(live)) << c.name;
    std::vector<int> kept;
    for (int n = 1; n <= kGenerations; ++n) {
      if (fs::exists(generation_path(live, n))) kept.push_back(n);
    }
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(LogGenerations, RotatingAMissingFileReportsTheFailedMove) {
  TempDir dir;
  EXPECT_TRUE(rotate_log(dir.path() / "absent.log"));
}

TEST(RotatingLog, RotatesBeforeTheWriteThatFindsTheLimitReached) {
  TempDir dir;
  const LogLimits limits{.limit = 100, .budget = 1000};
  auto opened = open_log_file("engine", dir.path(), limits);
  ASSERT_TRUE(opened);
  const fs::path live = opened->path;
  RotatingLog log(live, std::move(opened->file), 0, limits);

  const std::string line(60, 'x');
  ASSERT_EQ(log.write(line).value_or(0), 60u);
  ASSERT_EQ(log.write(line).value_or(0), 60u);  // crosses the limit, stays in this file
  EXPECT_EQ(fs::file_size(live), 120u);
  EXPECT_FALSE(fs::exists(generation_path(live, 1)));

  ASSERT_EQ(log.write("next").value_or(0), 4u);
  EXPECT_EQ(fs::file_size(generation_path(live, 1)), 120u);
  EXPECT_EQ(read_file(live), "next");
  EXPECT_EQ(log.bytes_written(), 4u);
}

int count_generations(const fs::path& live) {
  int generations = 0;
  for (int n = 1; n <= 12; ++n) generations += fs::exists(generation_path(live, n)) ? 1 : 0;
  return generations;
}

TEST(RotatingLog, SizeRotationsKeepAtMostTenGenerationsWithinTheBudget) {
  struct Case {
    LogLimits limits;
    int generations;
  };
  // Each write fills the file to the limit, so every write after the first rotates.
  for (const Case& c : {Case{{.limit = 10, .budget = 1000}, 10}, Case{{.limit = 10, .budget = 45}, 4}}) {
    TempDir dir;
    auto opened = open_log_file("engine", dir.path(), c.limits);
    ASSERT_TRUE(opened);
    const fs::path live = opened->path;
    RotatingLog log(live, std::move(opened->file), 0, c.limits);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(log.write(fmt::format("write {:>4}", i)));
    EXPECT_EQ(count_generations(live), c.generations);
    EXPECT_EQ(read_file(live), "write   29");
    EXPECT_EQ(read_file(generation_path(live, 1)), "write   28");
  }
}

TEST(OpenLogFile, ASecondProcessWritesItsOwnFallbackFile) {
  TempDir dir;
  auto owner = open_log_file("headless", dir.path());
  ASSERT_TRUE(owner);
  const fs::path live = owner->path;
  ASSERT_EQ(::write(owner->file.fd(), "owner", 5), 5);
  const fs::path generation = generation_path(live, 1);
  write_file(generation, "earlier run");

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto second = open_log_file("headless", dir.path());
    std::string path = second ? second->path.string() : "";
    if (second) (void)!::write(second->file.fd(), "second", 6);
    (void)!::write(pipe_fds[1], path.data(), path.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string reported;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) reported.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);

  const fs::path expected = dir.path() / "logs" / ("mirravel-light-headless." + std::to_string(child) + ".log");
  EXPECT_EQ(reported, expected.string());
  EXPECT_EQ(read_file(expected), "second");
  EXPECT_EQ(read_file(live), "owner");
  EXPECT_EQ(read_file(generation), "earlier run");
  EXPECT_FALSE(fs::exists(generation_path(live, 2)));
}

TEST(OpenLogFile, TheOwnerRemovesOnlyStaleFallbackFiles) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  const std::pair<const char*, bool> files[] = {
      {"mirravel-light-engine.4711.log", false},    // 8 days old: removed
      {"mirravel-light-engine.4712.log", true},     // 6 days old
      {"mirravel-light-engine.12a.log", true},      // not a process id
      {"mirravel-light-engine.log.old.3", true},    // a generation
      {"mirravel-light-headless.4711.log", true},   // another mode
  };
  for (const auto& [name, kept] : files) {
    write_file(logs / name, "x");
    set_age(logs / name, std::chrono::days(name == std::string_view("mirravel-light-engine.4712.log") ? 6 : 8));
  }
  ASSERT_TRUE(open_log_file("engine", dir.path()));
  for (const auto& [name, kept] : files) EXPECT_EQ(fs::exists(logs / name), kept) << name;
}

TEST(OpenLogFile, NothingWhenTheFolderCannotBeMade) {
  TempDir dir;
  write_file(dir.path() / "file", "not a folder");
  EXPECT_FALSE(open_log_file("engine", dir.path() / "file"));
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(OpenLogFile, FoldersAndFilesArePrivate) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  auto owner = open_log_file("engine", data);
  ASSERT_TRUE(owner);
  auto second = open_log_file("engine", data);
  ASSERT_TRUE(second);
  EXPECT_NE(second->path, owner->path);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  EXPECT_EQ(mode_of(owner->path), 0600u);
  EXPECT_EQ(mode_of(second->path), 0600u);
}

TEST(OpenLogFile, LinksAreNeverFollowed) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "precious");

  {  // A link planted at the busy fallback name: replaced, its target untouched.
    const fs::path data = dir.path() / "a";
    auto owner = open_log_file("engine", data);
    ASSERT_TRUE(owner);
    const fs::path fallback = data / "logs" / fmt::format("mirravel-light-engine.{}.log", ::getpid());
    fs::create_symlink(victim, fallback);
    auto second = open_log_file("engine", data);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path, fallback);
    ASSERT_EQ(::write(second->file.fd(), "second", 6), 6);
    EXPECT_FALSE(fs::is_symlink(fallback));
    EXPECT_EQ(read_file(fallback), "second");
    EXPECT_EQ(read_file(victim), "precious");
  }
  {  // A dangling link at the live name: no file is made outside.
    const fs::path data = dir.path() / "b";
    fs::create_directories(data / "logs");
    const fs::path outside = dir.path() / "outside.log";
    fs::create_symlink(outside, live_path(data, "engine"));
    EXPECT_FALSE(open_log_file("engine", data));
    EXPECT_FALSE(fs::exists(outside));
    // A link to an existing file is not written through either.
    fs::remove(live_path(data, "engine"));
    fs::create_symlink(victim, live_path(data, "engine"));
    EXPECT_FALSE(open_log_file("engine", data));
    EXPECT_EQ(read_file(victim), "precious");
  }
  {  // A linked logs folder is refused.
    const fs::path data = dir.path() / "c";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(data);
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, data / "logs");
    EXPECT_FALSE(open_log_file("engine", data));
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

TEST(OpenLogFile, TwentyConcurrentStartsHaveOneOwner) {
  constexpr int kStarts = 20;
  for (int trial = 0; trial < 5; ++trial) {
    TempDir dir;
    const fs::path live = live_path(dir.path(), "engine");
    start_and_write(dir.path(), "previous run");

    int go[2], done[2], report[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(report), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kStarts; ++i) {
      pid_t child = ::fork();
      if (child == 0) {
        ::close(go[1]);
        ::close(done[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // all start together
        auto opened = open_log_file("engine", dir.path());
        std::string line = opened ? opened->path.filename().string() : std::string("none");
        if (opened) {
          const std::string mine = fmt::format("{}\n", ::getpid());
          (void)!::write(opened->file.fd(), mine.data(), mine.size());
        }
        line += "\n";
        (void)!::write(report[1], line.data(), line.size());
        (void)!::read(done[0], &c, 1);  // every start keeps its file until all reported
        ::_exit(0);
      }
      children.push_back(child);
    }
    ::close(go[0]);
    ::close(done[0]);
    ::close(report[1]);
    ::close(go[1]);
    std::string reported;
    char buf[512];
    while (std::count(reported.begin(), reported.end(), '\n') < kStarts) {
      ssize_t n = ::read(report[0], buf, sizeof buf);
      if (n <= 0) break;
      reported.append(buf, static_cast<std::size_t>(n));
    }
    ::close(done[1]);
    ::close(report[0]);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);

    int owners = 0;
    std::istringstream lines(reported);
    for (std::string name; std::getline(lines, name);) {
      EXPECT_NE(name, "none");
      owners += name == live.filename().string() ? 1 : 0;
    }
    EXPECT_EQ(owners, 1) << reported;
    // The owner's file holds its own line only, and the previous run moved once.
    const std::string owned = read_file(live);
    EXPECT_EQ(std::count(owned.begin(), owned.end(), '\n'), 1) << owned;
    EXPECT_EQ(read_file(generation_path(live, 1)), "previous run");
    EXPECT_FALSE(fs::exists(generation_path(live, 2)));
  }
}

TEST(LogFilter, ParsesDirectivesStrictly) {
  using spdlog::level::level_enum;
  struct Case {
    const char* text;
    std::optional<LogFilter> expected;
  };
  const Case cases[] = {
      {"debug", LogFilter{level_enum::debug, {}}},
      {"WARN", LogFilter{level_enum::warn, {}}},
      {"info,quarn::rpc=debug", LogFilter{level_enum::info, {{"quarn::rpc", level_enum::debug}}}},
      {" quarn::rpc = trace , off ", LogFilter{level_enum::off, {{"quarn::rpc", level_enum::trace}}}},
      {"quarn::rpc=debug", LogFilter{level_enum::info, {{"quarn::rpc", level_enum::debug}}}},
      {"*=error", LogFilter{level_enum::err, {}}},
      {"info,", LogFilter{level_enum::info, {}}},
      {"verbose", std::nullopt},
      {"info,quarn::rpc=loud", std::nullopt},
      {"", std::nullopt},
      {" , ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_filter(c.text), c.expected) << c.text;
}

TEST(LogFilter, DefaultsPerConfiguration) {
  auto file = default_filter(true);
  EXPECT_EQ(file.level, spdlog::level::info);
  EXPECT_EQ(file.level_for("quarn::crdt"), spdlog::level::warn);
  EXPECT_EQ(file.level_for("quarn::crdt::internal"), spdlog::level::warn);
  EXPECT_EQ(file.level_for("quarn_doc::schema"), spdlog::level::info);
  EXPECT_EQ(default_filter(false), (LogFilter{spdlog::level::warn, {}}));
}

bool stdout_colored(const Subscriber& s) {
  auto sink = std::dynamic_pointer_cast<spdlog::sinks::ansicolor_stdout_sink_mt>(s.sinks.at(0));
  return sink && sink->should_color();
}

TEST(BuildSubscriber, ConfigurationsByMode) {
  TempDir dir;
  const std::string data = dir.path().string();

  auto console = build_subscriber(false, "headless", false, FakeEnvironment{{"MIRRAVEL_LIGHT_DATA_DIR", data}});
  EXPECT_EQ(console.sinks.size(), 1u);
  EXPECT_TRUE(stdout_colored(console));
  EXPECT_EQ(console.filter, default_filter(false));
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));

  auto no_color = build_subscriber(false, "headless", false, FakeEnvironment{{"NO_COLOR", "1"}});
  EXPECT_FALSE(stdout_colored(no_color));
  auto empty_no_color = build_subscriber(false, "headless", false, FakeEnvironment{{"NO_COLOR", ""}});
  EXPECT_TRUE(stdout_colored(empty_no_color));

  auto stderr_only = build_subscriber(true, "headless", true, FakeEnvironment{{"MIRRAVEL_LIGHT_DATA_DIR", data}});
  ASSERT_EQ(stderr_only.sinks.size(), 1u);
  EXPECT_FALSE(std::dynamic_pointer_cast<spdlog::sinks::ansicolor_stdout_sink_mt>(stderr_only.sinks[0]));
  EXPECT_FALSE(stderr_only.file);
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));

  auto file = build_subscriber(true, "headless", false,
                               FakeEnvironment{{"MIRRAVEL_LIGHT_DATA_DIR", data}, {"SPDLOG_LEVEL", "debug"}});
  EXPECT_EQ(file.sinks.size(), 2u);
  EXPECT_EQ(file.file, live_path(dir.path(), "headless"));
  EXPECT_EQ(file.filter, (LogFilter{spdlog::level::debug, {}}));

  auto invalid_filter = build_subscriber(true, "engine", false,
                                         FakeEnvironment{{"MIRRAVEL_LIGHT_DATA_DIR", data}, {"SPDLOG_LEVEL", "loud"}});
  EXPECT_EQ(invalid_filter.filter, default_filter(true));
}

TEST(BuildSubscriber, FallsBackToTheConsoleWhenNoFileOpens) {
  TempDir dir;
  write_file(dir.path() / "file", "not a folder");
  auto s = build_subscriber(true, "engine", false,
                            FakeEnvironment{{"MIRRAVEL_LIGHT_DATA_DIR", (dir.path() / "file").string()}});
  EXPECT_EQ(s.sinks.size(), 1u);
  EXPECT_FALSE(s.file);
  EXPECT_EQ(s.filter, default_filter(true));
}

// Sets up file logging in a child process, runs `crash` there and gives the
// child's wait status and its log file.
std::pair<int, std::string> crash_with_logging(const std::function<void()>& crash) {
  TempDir dir;
  int status = run_in_child([&] {
    // The panic's own report on standard error is not wanted in test output.
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDERR_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    init_logging(true, "engine", false, FakeEnvironment{{"MIRRAVEL_LIGHT_DATA_DIR", dir.path().string()}});
    long_running_setup();
    quarn::log::logger("quarn::test")->info(quarn::log::event("before the crash", {{"step", 1}}));
    crash();
    return 0;
  });
  return {status, read_file(live_path(dir.path(), "engine"))};
}

TEST(PanicHook, LogsUncaughtExceptionsWithABacktrace) {
  // An exception escaping a thread's function ends the process through std::terminate.
  auto [status, log] = crash_with_logging([] { std::thread([] { throw std::runtime_error("the invariant broke"); }).join(); });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  EXPECT_NE(log.find("info quarn::test: before the crash step=1"), std::string::npos) << log;
  EXPECT_NE(log.find("error quarn_cli::logging: application panic panic="), std::string::npos) << log;
  EXPECT_NE(log.find("the invariant broke"), std::string::npos) << log;
  EXPECT_NE(log.find("backtrace=\""), std::string::npos) << log;
  // Reported once, though the default handler then aborts.
  EXPECT_EQ(log.find("application panic"), log.rfind("application panic")) << log;
}

TEST(PanicHook, LogsFatalSignalsThenDiesOfThem) {
  auto [status, log] = crash_with_logging([] { ::raise(SIGSEGV); });
#ifdef QUARN_SANITIZE
  // The sanitizer's own handler runs next and ends the process its way.
  EXPECT_NE(status, 0);
#else
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
#endif
  EXPECT_NE(log.find("application panic panic=\"panicked: fatal signal 11"), std::string::npos) << log;
}

TEST(PanicHook, FatalStopLogsAndExitsWith101) {
  auto [status, log] = crash_with_logging([] { fatal_stop("HOME not set"); });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << status;
  EXPECT_NE(log.find("application panic panic=\"panicked at libs/cli/tests/logging_test.cpp:"), std::string::npos)
      << log;
  EXPECT_NE(log.find("HOME not set"), std::string::npos) << log;
}

TEST(InitLogging, ASecondSetUpIsAFatalStop) {
  int status = run_in_child([] {
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDERR_FILENO);
    init_logging(false, "headless", true, FakeEnvironment{});
    init_logging(false, "headless", true, FakeEnvironment{});
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << status;
}

TEST(Fields, PlainWordsBareOthersQuoted) {
  EXPECT_EQ(quarn::log::event("docs store: rebuilt", {{"chat", "c1"}, {"rows", 12}, {"ok", true}}),
            "docs store: rebuilt chat=c1 rows=12 ok=true");
  EXPECT_EQ(quarn::log::event("x", {{"text", "two words"}, {"empty", ""}, {"eq", "a=b"}}),
            "x text=\"two words\" empty=\"\" eq=\"a=b\"");
  EXPECT_EQ(quarn::log::event("x", {{"lines", "a\nb"}, {"ratio", 0.5}}), "x lines=\"a\\nb\" ratio=0.5");
}

}  // namespace
}  // namespace quarn::cli::logging
