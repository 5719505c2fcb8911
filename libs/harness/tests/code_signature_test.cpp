// The signature walk and every failure, with a scripted verifier.
#include "harness/code_signature.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness_test_util.h"
#include "rt/clock.h"

namespace quarn::harness::code_signature {
namespace {

namespace fs = std::filesystem;

class CodeSignatureTest : public testing::RuntimeTest {
 protected:
  fs::path root() const { return dir_.path() / "archive"; }
  void file(const std::string& rel) {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel) << "x";
  }
  // A verifier that rejects files whose name starts with "bad" and notes every file it saw.
  std::string verifier() {
    const fs::path script = dir_.path() / "verifier.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                             "for last; do :; done\n"
                             "echo \"$last\" >> '" << (dir_.path() / "seen").string() << "'\n"
                             "case \"$(basename \"$last\")\" in bad*) echo '  not signed at all  ' >&2; exit 1;; esac\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  std::expected<void, HarnessError> check(const std::string& program) {
    CommandVerifier v(program);
    return run(verify(root(), v));
  }
  quarn::testing::TempDir dir_;
};

TEST_F(CodeSignatureTest, FailuresNameWhatFailed) {
  fs::create_directories(root() / "empty");
  auto empty = check(verifier());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "adapter install failed: code signature verification failed: the archive contains no files");

  file("lib/a.dylib");
  fs::create_symlink(root() / "lib/a.dylib", root() / "lib/link");
  auto link = check(verifier());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "adapter install failed: code signature verification failed: " +
                                        (root() / "lib/link").string() + " is not a regular file");
  fs::remove(root() / "lib/link");

  file("z/bad.bin");
  file("b/bad.bin");
  auto rejected = check(verifier());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(),
            "adapter install failed: code signature verification failed: bad.bin is not signed by Google: not signed at all");
  // Sorted order: b/bad.bin is the first rejected; z/bad.bin never ran.
  std::ifstream seen(dir_.path() / "seen");
  std::string all((std::istreambuf_iterator<char>(seen)), {});
  EXPECT_EQ(all, (root() / "b/bad.bin").string() + "\n");

  auto missing = check((dir_.path() / "no-verifier").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(
      "adapter install failed: code signature verification failed: could not run the verifier: "))
      << missing.error().message();
}

TEST_F(CodeSignatureTest, AllSignedPasses) {
  file("a");
  file("d/e/f");
  EXPECT_TRUE(check(verifier()));
  auto files = regular_files(root());
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<fs::path>{root() / "a", root() / "d/e/f"}));
  EXPECT_FALSE(regular_files(dir_.path() / "nope"));
  EXPECT_EQ(file_name("/x/y.dylib"), "y.dylib");
  EXPECT_EQ(file_name("/"), "/");
}

// A verifier that never answers runs out its limit on the runtime's clock;
// the text names the limit the check had.
TEST(CodeSignatureTimeOut, TheTextNamesTheLimit) {
  using namespace std::chrono_literals;
  const std::pair<std::chrono::milliseconds, std::string> cases[] = {{kPerFileLimit, "180s"}, {7s, "7s"}};
  for (const auto& [limit, seconds] : cases) {
    SCOPED_TRACE(seconds);
    quarn::testing::TempDir dir;
    fs::create_directories(dir.path() / "archive");
    std::ofstream(dir.path() / "archive" / "slow.bin") << "x";
    const fs::path script = dir.path() / "verifier.sh";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(script, fs::perms::owner_all);
    auto clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = clock}};
    CommandVerifier verifier(script.string(), limit);
    const auto start = clock->now();
    auto task = rt::spawn(runtime.handle(), verify(dir.path() / "archive", verifier));
    ASSERT_TRUE(clock->wait_armed(1));
    EXPECT_EQ(clock->next_deadline(), start + limit);
    clock->advance(limit);
    auto result = task.wait();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(),
              "adapter install failed: code signature verification failed: checking slow.bin took longer than " +
                  seconds);
  }
}

}  // namespace
}  // namespace quarn::harness::code_signature
