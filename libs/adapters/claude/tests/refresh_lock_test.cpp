#include "adapters/claude/refresh_lock.h"

#include <sys/stat.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agentproc/refresh_lock.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::claude::refresh_lock {
namespace {

namespace fs = std::filesystem;

class RefreshLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    root_ = fs::temp_directory_path() / ("quarn-claude-lock-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(++counter));
    fs::create_directories(root_);
    dir_ = (root_ / "config").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Sets a path's modification time `age` seconds into the past (negative: future).
  static void age(const std::string& path, int seconds) {
    // To the nanosecond, so the age the check sees is `seconds` plus only the
    // time the test took since, not up to a second more.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[0].tv_sec = 0;
    times[1].tv_sec = now.tv_sec - seconds;
    times[1].tv_nsec = now.tv_nsec;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  fs::path root_;
  std::string dir_;
};

TEST_F(RefreshLockTest, PathsAndFreshness) {
  fs::create_directories(dir_);
  auto [refresh, folder] = lock_paths(dir_);
  EXPECT_EQ(refresh, dir_ + "/.oauth_refresh.lock");
  EXPECT_EQ(folder, dir_ + ".lock");
  fs::create_directory_symlink(dir_, root_ / "link");
  auto linked = lock_paths((root_ / "link").string());
  EXPECT_EQ(linked.first, (root_ / "link" / ".oauth_refresh.lock").string());
  EXPECT_EQ(linked.second, dir_ + ".lock");

  fs::create_directory(refresh);
  age(refresh, 19);
  EXPECT_TRUE(agentproc::refresh_lock::refresh_in_flight(dir_));
  age(refresh, 20);
  EXPECT_FALSE(agentproc::refresh_lock::refresh_in_flight(dir_));
  age(refresh, -60);
  EXPECT_TRUE(agentproc::refresh_lock::refresh_in_flight(dir_));

  setenv("CLAUDE_CONFIG_DIR", "/engine/own", 1);
  unsetenv("CLAUDE_SECURESTORAGE_CONFIG_DIR");
  EXPECT_EQ(config_dir_for({{"CLAUDE_CONFIG_DIR", "/child/dir"}}), "/child/dir");
  EXPECT_EQ(config_dir_for({}), "/engine/own");
  const char* home = std::getenv("HOME");
  std::string saved_home = home != nullptr ? home : "";
  setenv("HOME", root_.c_str(), 1);
  EXPECT_EQ(config_dir_for({{"CLAUDE_SECURESTORAGE_CONFIG_DIR", ""}}), (root_ / ".claude").string());
  setenv("HOME", saved_home.c_str(), 1);
  unsetenv("CLAUDE_CONFIG_DIR");
}

TEST_F(RefreshLockTest, TryTakeReplacesAbandonedLocks) {
  fs::create_directories(dir_);
  std::string path = lock_paths(dir_).first;
  EXPECT_EQ(try_take(path), true);
  EXPECT_EQ(try_take(path), false);
  std::ofstream(path + "/junk") << "x";
  age(path, 30);
  EXPECT_EQ(try_take(path), true);
  EXPECT_FALSE(fs::exists(path + "/junk"));
  EXPECT_FALSE(try_take((root_ / "missing" / "x").string()));
}

TEST_F(RefreshLockTest, TakesBothAndReleasesThem) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  auto lock = rt::block_on(runtime.handle(), wait_for_refresh(dir_));
  ASSERT_TRUE(lock) << lock.error();
  auto [refresh, folder] = lock_paths(dir_);
  EXPECT_EQ(lock->paths(), (std::vector<std::string>{refresh, folder}));
  EXPECT_TRUE(agentproc::refresh_lock::refresh_in_flight(dir_));
  { auto dropped = std::move(*lock); }
  EXPECT_FALSE(fs::exists(refresh));
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(RefreshLockTest, GivesUpAfterTheLimitAndLeavesNoLock) {
  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = clock}};
  fs::create_directories(dir_);
  auto [refresh, folder] = lock_paths(dir_);
  fs::create_directory(folder);
  age(folder, -3600);  // held by someone else for the whole test
  auto task = rt::spawn(runtime.handle(), wait_for_refresh(dir_));
  auto start = clock->now();
  while (!task.abort_handle().is_finished()) {
    if (clock->wait_armed(1, std::chrono::milliseconds(50))) clock->advance_to_next();
    ASSERT_LT(clock->now() - start, std::chrono::seconds(60));
  }
  auto joined = rt::block_on(runtime.handle(), task.join());
  ASSERT_TRUE(joined);
  auto& result = *joined;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Claude Code is still saving a refreshed login \u2014 try again in a moment.");
  EXPECT_GE(clock->now() - start, std::chrono::seconds(45));
  EXPECT_FALSE(fs::exists(refresh));
  EXPECT_TRUE(fs::exists(folder));
}

}  // namespace
}  // namespace quarn::claude::refresh_lock
