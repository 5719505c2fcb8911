// Chunked uploads: append, commit, fetched bytes and the sweep of unfinished
// uploads, on real files in a temporary folder.
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/testing/temp_dir.h"
#include "base/time.h"
#include "engine/uploads/uploads.h"
#include "uploads_test_support.h"

namespace quarn::engine::uploads {
namespace {

using namespace testing;

class StagingTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "uploads"; }
  Uploads store(const base::Clock* clock = nullptr) const {
    return Uploads::from_root_with_fallback(root(), std::nullopt, UploadsOptions{.clock = clock, .after_generated_copy = {}});
  }
  quarn::testing::TempDir dir_;
};

std::string error_of(const std::expected<void, core::EngineError>& r) { return r ? "" : r.error().message(); }
std::string error_of(const std::expected<std::string, core::EngineError>& r) { return r ? "" : r.error().message(); }

// Every refusal of hostile input in one table: each case runs its steps on a
// fresh store and expects the last step's error and what stays staged.
TEST_F(StagingTest, HostileInputIsRefusedWithItsError) {
  struct Step {
    enum Op { kAppend, kCommit, kFetched } op;
    std::string id;
    std::string data;  // chunk text, fetched bytes
    std::optional<std::uint64_t> seq = std::nullopt;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string error;        // of the last step; empty for success
    bool staging_kept = false;  // whether tmp/{id} of the last step is there afterwards
    std::string stored_as = {};   // a file then expected in the uploads folder
    std::string content = {};     // and its bytes
  };
  const std::string id65(65, 'a');
  const std::vector<Case> cases = {
      {"id of 65 characters to append", {{Step::kAppend, id65, "QUJD"}}, "Invalid upload id"},
      {"id of 65 characters to commit", {{Step::kCommit, id65, ""}}, "Invalid upload id"},
      {"id of 65 characters to store fetched bytes", {{Step::kFetched, id65, "x"}}, "Invalid upload id"},
      {"empty id", {{Step::kAppend, "", "QUJD"}}, "Invalid upload id"},
      {"empty id to commit", {{Step::kCommit, "", ""}}, "Invalid upload id"},
      {"id with a slash", {{Step::kAppend, "a/b", "QUJD"}}, "Invalid upload id"},
      {"id climbing out", {{Step::kAppend, "..", "QUJD"}}, "Invalid upload id"},
      {"id with a slash to store fetched bytes", {{Step::kFetched, "../x", "x"}}, "Invalid upload id"},
      {"id with a space", {{Step::kCommit, "a b", ""}}, "Invalid upload id"},
      {"id of 64 characters", {{Step::kAppend, std::string(64, 'z'), "QUJD"}}, "", true},
      {"chunk index above one million", {{Step::kAppend, "u1", "QUJD", 1'000'001}}, "Invalid chunk index", true},
      {"chunk index one million", {{Step::kAppend, "u1", "QUJD", 1'000'000}}, "", true},
      {"chunk index at the end of 64 bits", {{Step::kAppend, "u1", "QUJD", UINT64_MAX}}, "Invalid chunk index", true},
      {"text of a file of exactly 32 MiB", {{Step::kAppend, "u1", std::string(44'739'244, 'A')}}, "Upload too large"},
      {"longest text accepted", {{Step::kAppend, "u1", std::string(44'739'243, 'A')}}, "", true},
      {"staged chunks add up too large",
       {{Step::kAppend, "u1", std::string(30'000'000, 'A'), 0}, {Step::kAppend, "u1", std::string(14'739'244, 'A'), 1}},
       "Upload too large"},
      {"a resent chunk is not counted twice",
       {{Step::kAppend, "u1", std::string(30'000'000, 'A'), 0}, {Step::kAppend, "u1", std::string(30'000'000, 'A'), 0}},
       "",
       true},
      {"commit of chunks 0 and 2",
       {{Step::kAppend, "u1", "QUJD", 0}, {Step::kAppend, "u1", "REVG", 2}, {Step::kCommit, "u1", "x.txt"}},
       "Upload is missing a chunk",
       true},
      {"commit without chunk 0", {{Step::kAppend, "u1", "QUJD", 1}, {Step::kCommit, "u1", "x.txt"}},
       "Upload is missing a chunk", true},
      {"chunks in order", {{Step::kAppend, "u1", "QUJD", 0}, {Step::kAppend, "u1", "REVG", 1}, {Step::kCommit, "u1", "x.txt"}},
       "", false, "u1-x.txt", "ABCDEF"},
      {"file name climbing out",
       {{Step::kAppend, "u1", "QUJD"}, {Step::kCommit, "u1", "../../etc/passwd"}}, "", false, "u1-passwd", "ABC"},
      {"fetched bytes stored in one step", {{Step::kFetched, "u1", "xyz"}}, "", false, "u1-f.bin", "xyz"},
      {"commit of an upload never started", {{Step::kCommit, "u1", "x.txt"}}, "Unknown or expired upload"},
      {"white space inside a chunk",
       {{Step::kAppend, "u1", "QU JD"}, {Step::kCommit, "u1", "x.txt"}},
       "upload is not valid base64: Invalid symbol 32, offset 2.",
       true},
      {"padding before the last chunk",
       {{Step::kAppend, "u1", "QQ=="}, {Step::kAppend, "u1", "REVG"}, {Step::kCommit, "u1", "x.txt"}},
       "upload is not valid base64: " + base::base64_decode("QQ==REVG").error().message(),
       true},
      {"missing padding", {{Step::kAppend, "u1", "QQ"}, {Step::kCommit, "u1", "x.txt"}},
       "upload is not valid base64: " + base::base64_decode("QQ").error().message(), true},
      {"a chunk that is not UTF-8", {{Step::kAppend, "u1", "QU\xff"}, {Step::kCommit, "u1", "x.txt"}},
       "io: stream did not contain valid UTF-8", true},
      {"fetched bytes of 32 MiB and one", {{Step::kFetched, "u1", std::string(33'554'433, 'x')}}, "Upload too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarn::testing::TempDir dir;
    const Uploads up = Uploads::from_root_with_fallback(dir.path() / "uploads", std::nullopt);
    std::string error;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Step::kAppend: error = error_of(up.append(step.id, step.data, step.seq)); break;
        case Step::kCommit: error = error_of(up.commit(step.id, step.data)); break;
        case Step::kFetched: error = error_of(up.commit_fetched(step.id, "f.bin", step.data)); break;
      }
    }
    EXPECT_EQ(error, c.error);
    const std::string& id = c.steps.back().id;
    if (is_valid_upload_id(id)) {
      EXPECT_EQ(fs::exists(up.tmp() / id), c.staging_kept);
    }
    if (!c.stored_as.empty()) {
      EXPECT_EQ(read_file(up.root() / c.stored_as), c.content);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "etc"));
    // Nothing half-written stands in the uploads folder.
    for (const std::string& name : names_in(up.root())) EXPECT_FALSE(name.starts_with(".tmp")) << name;
  }
}

TEST_F(StagingTest, ChunksCommitIntoOneStoredFile) {
  const Uploads up = store();
  ASSERT_TRUE(up.append("a1b2c3d4e5", "QUJD", 0));
  ASSERT_TRUE(up.append("a1b2c3d4e5", "REVG\n", 1));  // trimmed before joining
  auto path = up.commit("a1b2c3d4e5", "x.txt");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, (root() / "a1b2c3d4-x.txt").string());
  EXPECT_EQ(read_file(*path), "ABCDEF");
  EXPECT_FALSE(fs::exists(up.tmp() / "a1b2c3d4e5"));
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"a1b2c3d4-x.txt", "tmp"}));
}

TEST_F(StagingTest, ChunksInAnyOrderAndPaddingAtTheEnd) {
  const Uploads up = store();
  ASSERT_TRUE(up.append("u1", "ZQ==", 2));
  ASSERT_TRUE(up.append("u1", "QUJD", 0));
  ASSERT_TRUE(up.append("u1", "REVG", 1));
  ASSERT_TRUE(up.append("u1", "", 3));  // empty after the padding: still one valid text
  auto path = up.commit("u1", "e.txt");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(read_file(*path), "ABCDEFe");
}

// Chunk texts are joined before decoding: a group of four characters, or
// its padding, may be split across chunks anywhere.
TEST_F(StagingTest, ChunkBoundariesNeedNotFallOnGroups) {
  const Uploads up = store();
  for (const std::size_t payload_size : {0u, 1u, 2u, 3u, 40u}) {
    std::string payload(payload_size, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 37 + 11);
    const std::string text = base::base64_encode(payload);
    for (const std::vector<std::size_t>& sizes : std::vector<std::vector<std::size_t>>{
             {1}, {2, 1}, {3, 3, 1}, {5}, {1, 0, 2}, {7, 1, 1, 1}}) {
      SCOPED_TRACE(::testing::Message() << payload_size << " bytes, chunks of " << sizes.front());
      std::size_t pos = 0;
      std::uint64_t seq = 0;
      for (std::size_t k = 0; pos < text.size() || seq == 0; ++k) {
        const std::size_t n = std::min(sizes[k % sizes.size()], text.size() - pos);
        ASSERT_TRUE(up.append("u1", " " + text.substr(pos, n) + "\n", seq++));
        pos += n;
      }
      auto path = up.commit("u1", "p.bin");
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(read_file(*path), payload);
    }
  }
}

TEST_F(StagingTest, ChunksWithoutSeqAreNumberedAfterTheLargest) {
  const Uploads up = store();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(up.append("u1", "QUJD", std::nullopt));
  ASSERT_TRUE(up.append("u1", "QUJD", 7));
  ASSERT_TRUE(up.append("u1", "QUJD", std::nullopt));
  EXPECT_EQ(names_in(up.tmp() / "u1"),
            (std::vector<std::string>{"000000.b64", "000001.b64", "000002.b64", "000007.b64", "000008.b64"}));
  ASSERT_TRUE(up.append("u2", "QUJD", 1'000'000));
  EXPECT_EQ(names_in(up.tmp() / "u2"), (std::vector<std::string>{"1000000.b64"}));
}

TEST_F(StagingTest, OnlyChunkFilesCount) {
  const Uploads up = store();
  for (const char* name : {"notes.txt", "x.b64", "1.2.b64", "-1.b64", "000003.B64", ".b64"}) {
    write_file(up.tmp() / "u1" / name, "junk");
  }
  write_file(up.tmp() / "u1" / "+0.b64", "QUJD");
  ASSERT_TRUE(up.append("u1", "REVG", std::nullopt));  // "+0" is index 0, so this is 1
  auto path = up.commit("u1", "x.txt");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(read_file(*path), "ABCDEF");
}

TEST_F(StagingTest, MissingChunkCanBeSentAndTheCommitRepeated) {
  const Uploads up = store();
  ASSERT_TRUE(up.append("u1", "QUJD", 0));
  ASSERT_TRUE(up.append("u1", "REVG", 2));
  EXPECT_EQ(error_of(up.commit("u1", "x.txt")), "Upload is missing a chunk");
  ASSERT_TRUE(up.append("u1", "MTIz", 1));
  auto path = up.commit("u1", "x.txt");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(read_file(*path), "ABC123DEF");
}

// The stored file is replaced by a rename: a reader that has the old file open
// keeps reading the old bytes whole, and a failed commit leaves the old file.
TEST_F(StagingTest, CommitReplacesTheStoredFileByRename) {
  const Uploads up = store();
  ASSERT_TRUE(up.append("u1", "b2xkIGZpbGU=", 0));  // "old file"
  auto first = up.commit("u1", "x.txt");
  ASSERT_TRUE(first);
  const int reader = ::open(first->c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  ASSERT_TRUE(up.append("u1", "QUJD", 0));
  ASSERT_TRUE(up.append("u1", "R", 1));  // not base64 as a whole
  EXPECT_EQ(error_of(up.commit("u1", "x.txt")).rfind("upload is not valid base64: ", 0), 0u);
  EXPECT_EQ(read_file(*first), "old file");

  ASSERT_TRUE(up.append("u1", "REVG", 1));
  auto second = up.commit("u1", "x.txt");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(*second), "ABCDEF");
  char buf[16] = {};
  EXPECT_EQ(::pread(reader, buf, sizeof buf, 0), 8);
  EXPECT_EQ(std::string(buf, 8), "old file");
  ::close(reader);
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"tmp", "u1-x.txt"}));
}

// Chunks that got past the staged estimate (written there by other means)
// still cannot make a stored file larger than the limit.
TEST_F(StagingTest, CommitRefusesMoreThanTheLimitDecoded) {
  const Uploads up = store();
  write_file(up.tmp() / "u1" / "000000.b64", std::string(44'739'248, 'A'));  // 33,554,436 bytes
  EXPECT_EQ(error_of(up.commit("u1", "x.bin")), "Upload too large");
  EXPECT_FALSE(fs::exists(up.tmp() / "u1"));
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"tmp"}));
}

TEST_F(StagingTest, FetchedBytesAreStoredInOneStep) {
  const Uploads up = store();
  auto path = up.commit_fetched("a1b2c3d4e5", "Screen Shot.png", "bytes");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, (root() / "a1b2c3d4-Screen_Shot.png").string());
  EXPECT_EQ(read_file(*path), "bytes");
  EXPECT_TRUE(names_in(up.tmp()).empty());

  auto full = up.commit_fetched("u2", "big.bin", std::string(kMaxUploadBytes, 'x'));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(fs::file_size(*full), kMaxUploadBytes);
}

TEST_F(StagingTest, SweepRemovesUploadsUnchangedForTenMinutes) {
  const std::int64_t t0 = 1'700'000'000;
  base::FakeClock clock((t0 + 600) * 1000);
  const Uploads up = store(&clock);
  const auto staged = [&](const std::string& id, std::vector<std::int64_t> chunk_ages) {
    for (std::size_t i = 0; i < chunk_ages.size(); ++i) {
      const fs::path chunk = up.tmp() / id / (std::to_string(i) + ".b64");
      write_file(chunk, "QUJD");
      set_mtime(chunk, t0 + 600 - chunk_ages[i]);
    }
  };
  staged("old", {700, 601});
  staged("exactly", {600});
  staged("fresh", {601, 599});
  staged("future", {-50});
  fs::create_directories(up.tmp() / "empty-old");
  set_mtime(up.tmp() / "empty-old", t0 - 1);
  fs::create_directories(up.tmp() / "empty-new");
  set_mtime(up.tmp() / "empty-new", t0 + 10);
  write_file(up.tmp() / "left.fetched", "x");
  set_mtime(up.tmp() / "left.fetched", t0 - 10'000);
  fs::create_directories(up.tmp() / "linked");
  fs::create_symlink(dir_.path() / "elsewhere", up.tmp() / "linked" / "0.b64");
  set_mtime(up.tmp() / "linked" / "0.b64", t0 - 10'000);

  ASSERT_TRUE(up.append("next", "QUJD", 0));
  EXPECT_EQ(names_in(up.tmp()),
            (std::vector<std::string>{"empty-new", "exactly", "fresh", "future", "left.fetched", "next"}));

  // Two seconds later the next append of any upload sweeps what aged meanwhile.
  clock.set_ms((t0 + 600 + 2) * 1000);
  ASSERT_TRUE(up.append("next", "REVG", std::nullopt));
  EXPECT_EQ(names_in(up.tmp()), (std::vector<std::string>{"empty-new", "future", "left.fetched", "next"}));
}

TEST_F(StagingTest, AnAppendAfterTheSweepStartsOver) {
  const std::int64_t t0 = 1'700'000'000;
  base::FakeClock clock(t0 * 1000);
  const Uploads up = store(&clock);
  ASSERT_TRUE(up.append("u1", "QUJD", 0));
  set_mtime(up.tmp() / "u1" / "000000.b64", t0 - 601);
  ASSERT_TRUE(up.append("u1", "REVG", 1));
  EXPECT_EQ(error_of(up.commit("u1", "x.txt")), "Upload is missing a chunk");
}

}  // namespace
}  // namespace quarn::engine::uploads
