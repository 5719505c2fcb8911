// A writer process killed with SIGKILL at several moments, one of them in
// the middle of a 1 MiB delta: the reopened store passes its check and holds
// every row the writer reported as committed.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "store/recovery.h"
#include "test_support.h"

namespace quarn::store {
namespace {

using testing::open_store;
using testing::side;
using testing::TempDir;

#ifdef QUARN_STORE_CRASH_WRITER

struct Reported {
  std::int64_t deltas = 0;
  std::set<std::string> batches;
  std::set<std::string> commands;
};

class Writer {
 public:
  Writer(const std::filesystem::path& db, bool big) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      const std::string path = db.string();
      const char* argv[] = {QUARN_STORE_CRASH_WRITER, path.c_str(), big ? "big" : "small", nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Writer() {
    if (pid_ > 0) kill();
    if (fd_ >= 0) ::close(fd_);
  }

  // The next complete line, or none at the end or after 20 s.
  std::optional<std::string> line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        record(out);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const auto n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Lines already in the pipe were reported before the kill.
    while (line()) {
    }
  }

  const Reported& reported() const { return reported_; }

 private:
  void record(const std::string& l) {
    if (l.starts_with("D ")) ++reported_.deltas;
    if (l.starts_with("O ")) reported_.batches.insert(l.substr(2));
    if (l.starts_with("L ")) reported_.commands.insert(l.substr(2));
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
  Reported reported_;
};

void expect_holds_everything(const TempDir& dir, const Reported& r) {
  EXPECT_EQ(recovery::damage(dir.db()), std::nullopt);
  auto store = open_store(dir.db());
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->rebuild_report().has_value());
  auto db = side(dir.db());
  auto check = db.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check->step());
  EXPECT_EQ(check->column_text(0), "ok");
  EXPECT_GE(static_cast<std::int64_t>(store->snapshot_delta_stats("c")->first), r.deltas);
  std::set<std::string> batches;
  const auto pending = store->pending_chat_updates("c");
  ASSERT_TRUE(pending.has_value());
  for (const auto& [id, _] : *pending) batches.insert(id);
  for (const auto& b : r.batches) EXPECT_TRUE(batches.count(b)) << b;
  for (const auto& c : r.commands) EXPECT_TRUE(*store->is_processed(c)) << c;
}

TEST(StoreCrash, KilledWriterLosesNoReportedRow) {
  struct Moment {
    bool big;
    int after_lines;       // kill after this many reported lines...
    bool at_big_delta;     // ...or as a 1 MiB delta begins
    int delay_us;          // extra wait before the kill
  };
  const Moment moments[] = {
      {false, 1, false, 0}, {false, 30, false, 0}, {false, 200, false, 300},
      {true, 0, true, 0},   {true, 0, true, 2000},  {true, 0, true, 8000},
  };
  for (const auto& m : moments) {
    SCOPED_TRACE("after " + std::to_string(m.after_lines) + " big " + std::to_string(m.big) + " delay " +
                 std::to_string(m.delay_us));
    TempDir dir;
    Writer writer(dir.db(), m.big);
    int seen = 0;
    int big_seen = 0;
    for (;;) {
      auto l = writer.line();
      ASSERT_TRUE(l) << "the writer stopped early";
      ++seen;
      if (m.at_big_delta && l->starts_with("B ") && ++big_seen == 2) break;
      if (!m.at_big_delta && seen >= m.after_lines) break;
    }
    if (m.delay_us) std::this_thread::sleep_for(std::chrono::microseconds(m.delay_us));
    writer.kill();
    expect_holds_everything(dir, writer.reported());
  }
}

#else
TEST(StoreCrash, KilledWriterLosesNoReportedRow) { GTEST_SKIP() << "the crash writer helper was not built"; }
#endif

}  // namespace
}  // namespace quarn::store
