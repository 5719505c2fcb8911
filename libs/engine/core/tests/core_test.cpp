#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "engine/core/build_info.h"
#include "engine/core/data_dir.h"
#include "engine/core/device_id.h"
#include "engine/core/engine_error.h"
#include "engine/core/files.h"
#include "engine/core/http_error.h"
#include "engine/core/ids.h"
#include "engine/core/instance_lock.h"
#include "temp_dir.h"

namespace quarn::engine::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Ids, NewIdIsLowerCaseV4Text) {
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_id();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, v4)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  base::SeededRandomSource a(7), b(7);
  EXPECT_EQ(new_id(a), new_id(b));
}

TEST(Ids, NowMsIsWallClockMillis) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto t = now_ms();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
}

TEST(EngineErrorText, EveryVariantDisplays) {
  struct Case {
    EngineError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {TokenError{TokenError::Kind::kSignedOut, {}}, "signed out", "Token(\"signed out\")"},
      {TokenError{TokenError::Kind::kTemporarilyUnavailable, "edge down"},
       "access token temporarily unavailable: edge down",
       "Token(\"access token temporarily unavailable: edge down\")"},
      {doc::DocError::schema("no messages list"), "doc: schema: no messages list",
       "Doc(\"schema: no messages list\")"},
      {sessions::JournalError::io(IoError::from_errno(ENOSPC)),
       "journal: io: No space left on device (os error 28)",
       "Journal(\"io: No space left on device (os error 28)\")"},
      {sessions::JournalError::json("expected value at line 1 column 1"),
       "journal: json: expected value at line 1 column 1", "Journal(\"json: expected value at line 1 column 1\")"},
      {EngineError::store("database is locked"), "store: database is locked", "Store(\"database is locked\")"},
      {EngineError::harness("harness binary not found: claude"), "harness: harness binary not found: claude",
       "Harness(\"harness binary not found: claude\")"},
      {EngineError::io_errno(EACCES), "io: Permission denied (os error 13)",
       "Io(\"Permission denied (os error 13)\")"},
      {EngineError::other("chat not found"), "chat not found", "Other(\"chat not found\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // The variants keep their fixed order.
  EXPECT_EQ(EngineError(TokenError{}).value().index(), 0u);
  EXPECT_EQ(EngineError::other("x").value().index(), 6u);
}

TEST(Files, SafeFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"chat-1_a", "chat-1_a"},   {"a/b.c", "a_b_c"},   {"ünïcode", "_n_code"},
      {"emoji😀x", "emoji_x"},     {"", ""},             {"..", "__"},
  };
  for (const auto& [id, stem] : cases) EXPECT_EQ(safe_file_name(id), stem) << id;
}

TEST(Files, WriteAtomicReplacesWholeFileAndCleansUp) {
  TempDir dir;
  const fs::path target = dir.path() / "deep" / "er" / "settings.json";
  ASSERT_TRUE(write_atomic(target, "first", false));
  ASSERT_TRUE(write_atomic(target, "second", true));
  EXPECT_EQ(slurp(target), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "a private file is readable by its owner only";
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

  // A target that is a folder can't be replaced: an Io error, and no
  // temporary file stays.
  fs::create_directories(dir.path() / "taken");
  auto failed = write_atomic(dir.path() / "taken", "x", false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<EngineError::Io>());
  EXPECT_TRUE(failed.error().message().starts_with("io: ")) << failed.error().message();
  entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(DataDirTest, CreatesItsFoldersAndNamesItsFiles) {
  TempDir dir;
  DataDir data(dir.path() / "data");
  ASSERT_TRUE(data.create());
  EXPECT_TRUE(fs::is_directory(data.journals()));
  EXPECT_TRUE(fs::is_directory(data.scratch()));
  ASSERT_TRUE(fs::is_directory(data.uploads()));
  EXPECT_EQ(fs::status(data.uploads()).permissions() & fs::perms::all, fs::perms::owner_all)
      << "attachments are private to this user";
  EXPECT_EQ(data.engine_lock(), dir.path() / "data" / "engine.lock");
  EXPECT_EQ(data.docs_db().filename(), "docs.sqlite3");
  ASSERT_TRUE(data.create()) << "creating again keeps what exists";
}

TEST(DeviceId, TwoStartsReadOneId) {
  TempDir dir;
  auto first = load_or_create_device_id(dir.path());
  ASSERT_TRUE(first) << first.error().message();
  auto second = load_or_create_device_id(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(slurp(dir.path() / "device-id"), *first + "\n");

  // An id written by hand, with white space around it, is read as it is.
  std::ofstream(dir.path() / "device-id") << "  mac-studio-1 \n";
  EXPECT_EQ(load_or_create_device_id(dir.path()).value(), "mac-studio-1");
}

TEST(DeviceId, BlankOrUnreadableFileIsAnErrorNotANewId) {
  TempDir dir;
  std::ofstream(dir.path() / "device-id") << " \n";
  auto blank = load_or_create_device_id(dir.path());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "device id file " + (dir.path() / "device-id").string() + " is empty");
  EXPECT_EQ(slurp(dir.path() / "device-id"), " \n") << "the file is left alone";

  fs::remove(dir.path() / "device-id");
  fs::create_directory(dir.path() / "device-id");
  auto unreadable = load_or_create_device_id(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("cannot read device id file ")) << unreadable.error().message();
}

// A child process that holds the lock until told to go.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& dir) {
    int ready[2], go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on.
      ::close(ready[0]);
      ::close(go[1]);
      const int fd = ::open((dir / "engine.lock").c_str(), O_RDWR | O_CREAT, 0666);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
      char buf[32];
      const int n = std::snprintf(buf, sizeof buf, "%d\n", static_cast<int>(::getpid()));
      if (::ftruncate(fd, 0) != 0 || ::write(fd, buf, static_cast<std::size_t>(n)) != n) ::_exit(3);
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(4);
      (void)::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  ~LockHolder() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::close(go_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

TEST(InstanceLockTest, HeldByAnotherProcessThenFree) {
  TempDir dir;
  LockHolder child(dir.path());
  const std::string pid = std::to_string(child.pid());

  auto held = InstanceLock::acquire(dir.path());
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().is<EngineError::Other>());
  EXPECT_EQ(held.error().message(),
            "another mirravel engine is already running on " + dir.path().string() + " (pid " + pid +
                "); stop it or use a different data dir (MIRRAVEL_LIGHT_DATA_DIR)");
  EXPECT_EQ(InstanceLock::holder(dir.path()), pid);

  child.stop();
  EXPECT_EQ(InstanceLock::holder(dir.path()), std::nullopt);
  auto mine = InstanceLock::acquire(dir.path());
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(slurp(dir.path() / "engine.lock"), std::to_string(::getpid()));
  // Held by this process through its own open file: another open sees it held.
  EXPECT_EQ(InstanceLock::holder(dir.path()), std::to_string(::getpid()));
  auto second = InstanceLock::acquire(dir.path(), {.attempts = 1, .every = std::chrono::milliseconds(1)});
  EXPECT_FALSE(second);
}

TEST(InstanceLockTest, EmptyLockFileNamesUnknownHolder) {
  TempDir dir;
  const int fd = ::open((dir.path() / "engine.lock").c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(InstanceLock::holder(dir.path()), "unknown");
  auto held = InstanceLock::acquire(dir.path(), {.attempts = 2, .every = std::chrono::milliseconds(1)});
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().message().find("(pid unknown)"), std::string::npos);
  ::close(fd);
  EXPECT_FALSE(InstanceLock::acquire(dir.path() / "missing"));
}

TEST(HttpErrorText, OriginThenTextThenCauses) {
  struct Case {
    std::optional<std::string> url;
    std::vector<std::string> causes;
    std::string want;
  };
  const Case cases[] = {
      {"https://Edge.Example.com:8443/v1/rooms/abc?token=secret#x", {"connection refused"},
       "https://edge.example.com:8443: error sending request: connection refused"},
      {"https://user:pw@edge.example.com/path", {}, "https://edge.example.com: error sending request"},
      {"http://127.0.0.1:80/x", {"a", "b"}, "http://127.0.0.1: error sending request: a: b"},
      {std::nullopt, {"dns error", "no such host"}, "error sending request: dns error: no such host"},
      {"not a url", {}, "error sending request"},
  };
  RecordingNetworkBudget budget;
  for (const auto& c : cases) {
    HttpError e{HttpError::Kind::kConnect, c.url, "error sending request", c.causes, std::nullopt};
    EXPECT_EQ(describe_http_error(e, budget), c.want);
  }
  ASSERT_EQ(budget.failures().size(), std::size(cases)) << "every failure reaches the budget";
  EXPECT_EQ(budget.failures()[0].url, cases[0].url);

  auto installed = std::make_shared<RecordingNetworkBudget>();
  set_network_budget(installed);
  HttpError timed_out;
  timed_out.text = "timed out";
  EXPECT_EQ(describe_http_error(timed_out), "timed out");
  EXPECT_EQ(installed->failures().size(), 1u);
  set_network_budget(nullptr);
  EXPECT_EQ(describe_http_error(timed_out), "timed out");
  EXPECT_EQ(installed->failures().size(), 1u);
}

TEST(BuildInfo, IdHasRevisionAndSeconds) {
  const std::string& id = build_id();
  ASSERT_GT(id.size(), 13u);
  EXPECT_EQ(id[12], '.');
  EXPECT_EQ(id.substr(0, 12).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(&id, &build_id()) << "made once";
  EXPECT_EQ(build_id_of("/no/such/program").substr(12), ".0");
}

int trims = 0;
TEST(BuildInfo, TrimHookIsSetOnce) {
  run_trim_hook();  // empty slot: nothing happens
  EXPECT_TRUE(set_trim_hook(+[] { ++trims; }));
  EXPECT_FALSE(set_trim_hook(+[] { trims += 100; }));
  run_trim_hook();
  EXPECT_EQ(trims, 1);
}

}  // namespace
}  // namespace quarn::engine::core
