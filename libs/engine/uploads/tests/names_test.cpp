// Names in the uploads folder, pending references, foreign paths and the
// read-only roots.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "engine/uploads/uploads.h"
#include "uploads_test_support.h"

namespace quarn::engine::uploads {
namespace {

using namespace testing;

TEST(SafeFileNameTest, KeepsTheFinalComponentInSafeCharacters) {
  const std::string hundred = std::string(90, 'a') + "0123456789";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../etc/passwd", "passwd"},
      {"my photo (1).png", "my_photo__1_.png"},
      {"", "upload"},
      {"..", "upload"},
      {"/", "upload"},
      {".", "upload"},
      {"a/b/", "b"},
      {"a/b/.", "b"},
      {"a/..", "upload"},
      {"...", "..."},
      {"caf\xc3\xa9.txt", "caf_.txt"},      // one "_" per character
      {"bad\xff\xfe.txt", "bad__.txt"},     // invalid UTF-8 as U+FFFD
      {"x\\y.png", "x_y.png"},
      {"tab\there", "tab_here"},
      {hundred, hundred.substr(20)},       // the end survives
      {"emoji\xf0\x9f\x98\x80.png", "emoji_.png"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_file_name(in), out) << in;
}

TEST(SafeFileNameTest, StoredNameJoinsTheSafeIdPrefixAndName) {
  EXPECT_EQ(stored_name("a1b2c3d4e5", "Screen Shot.png"), "a1b2c3d4-Screen_Shot.png");
  EXPECT_EQ(stored_name("u1", "dir/a.png"), "u1-a.png");
  EXPECT_EQ(stored_name("../../x", "../../etc/passwd"), "x-passwd");  // never a path
  EXPECT_EQ(stored_name("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9zz", "n"), "________-n");
}

TEST(UploadIdTest, LettersDigitsDashAndUnderscoreUpTo64) {
  EXPECT_TRUE(is_valid_upload_id("a-Z_09"));
  EXPECT_TRUE(is_valid_upload_id(std::string(64, 'x')));
  for (const std::string& bad : {std::string(), std::string(65, 'x'), std::string("a/b"), std::string("a.b"),
                                std::string("a b"), std::string("\xc3\xa9"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_upload_id(bad)) << bad;
  }
}

TEST(PendingRefTest, ParsesPrefixIdAndName) {
  const std::vector<std::pair<std::string, std::optional<PendingRef>>> cases = {
      {"pending://u1/dir/a.png", PendingRef{"u1", "dir/a.png"}},
      {"pending://u1/a.png", PendingRef{"u1", "a.png"}},
      {"pending://../x/y", PendingRef{"..", "x/y"}},  // the id rule is not applied here
      {"pending://u1/", std::nullopt},
      {"pending:///x", std::nullopt},
      {"pending://u1", std::nullopt},
      {"Pending://u1/a.png", std::nullopt},
      {" pending://u1/a.png", std::nullopt},
      {"pending:/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_pending_ref(text), want) << text;
}

TEST(PendingRefTest, RewriteReplacesPlainAndEscapedForms) {
  const std::string from = "pending://u1/a&b.png";
  const std::string text = "see " + from + " and <img src=\"pending://u1/a&amp;b.png\"/>";
  EXPECT_EQ(rewrite_pending_ref(text, from, "/up/u1-a_b.png"),
            "see /up/u1-a_b.png and <img src=\"/up/u1-a_b.png\"/>");
  EXPECT_EQ(xml_attr_escape("&<>\"'\n\r"), "&amp;&lt;&gt;&quot;&apos;&#10;&#13;");
  EXPECT_EQ(rewrite_pending_ref("nothing here", from, "x"), "nothing here");
  EXPECT_EQ(rewrite_pending_ref("abc", "", "x"), "abc");
}

TEST(PendingRefTest, AttachmentLinesUnderTheHeading) {
  const std::string text =
      "hello\n- /not/listed.png\nAttached images (local files, read them):\r\n- /a.png\r\n\ntext\n  - /b.png \n-/c.png\n- \n"
      "\xc2\xa0- /d.png\xe2\x80\x83\n";
  EXPECT_EQ(attachment_lines_in(text), (std::vector<std::string>{"/a.png", "/b.png", "/d.png"}));
  EXPECT_TRUE(attachment_lines_in("- /a.png\n").empty());
}

class StoreNamesTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "uploads"; }
  quarn::testing::TempDir dir_;
};

TEST_F(StoreNamesTest, PendingReferencesResolveToCommittedFilesOnly) {
  const Uploads up = Uploads::from_root_with_fallback(root(), dir_.path() / "old");
  EXPECT_EQ(up.pending_target("u1", "dir/a.png"), root() / "u1-a.png");
  EXPECT_EQ(up.resolve_pending("pending://u1/dir/a.png"), std::nullopt);
  write_file(dir_.path() / "old" / "u1-a.png", "old copy");  // read-only roots are not consulted
  EXPECT_EQ(up.resolve_pending("pending://u1/dir/a.png"), std::nullopt);
  fs::create_directories(root() / "u2-d.png");  // a folder is not a file
  EXPECT_EQ(up.resolve_pending("pending://u2/d.png"), std::nullopt);
  ASSERT_TRUE(up.commit_fetched("u1", "a.png", "x"));
  EXPECT_EQ(up.resolve_pending("pending://u1/dir/a.png"), (root() / "u1-a.png").string());
  EXPECT_EQ(up.resolve_pending("/u1/a.png"), std::nullopt);
}

TEST_F(StoreNamesTest, LocalCopyFindsAnotherDevicesPathHere) {
  const fs::path old = dir_.path() / "old";
  const fs::path imported = dir_.path() / "imported";
  const Uploads up = Uploads::from_root_with_fallback(root(), old);
  up.add_read_only_root(imported);
  write_file(imported / "a1b2c3d4-photo.png", "imported");
  write_file(imported / "z9y8x7w6-only.png", "imported");
  write_file(old / "z9y8x7w6-only.png", "old");

  EXPECT_EQ(up.local_copy("/Users/other/app/uploads/a1b2c3d4-photo.png"), (imported / "a1b2c3d4-photo.png").string());
  EXPECT_EQ(up.local_copy("/Users/other/app/uploads/z9y8x7w6-only.png"), (old / "z9y8x7w6-only.png").string());
  write_file(root() / "a1b2c3d4-photo.png", "here");
  EXPECT_EQ(up.local_copy("/Users/other/app/uploads/a1b2c3d4-photo.png"), (root() / "a1b2c3d4-photo.png").string());
  EXPECT_EQ(up.local_copy("C:\\Users\\other\\uploads\\a1b2c3d4-photo.png"), (root() / "a1b2c3d4-photo.png").string());
  EXPECT_EQ(up.local_copy("a1b2c3d4-photo.png"), (root() / "a1b2c3d4-photo.png").string());

  for (std::string_view miss : {"/x/a1b2-photo.png", "/x/a1b2c3d4-my photo.png", "/x/a1b2c3d4-", "/x/a1b2c3d4_photo.png",
                                 "/x/a1b2c3d4-../../etc", "/x/a1b2c3d-4photo.png", "pending://a1b2c3d4/photo.png",
                                 "/x/a1b2c3d4-missing.png"}) {
    EXPECT_EQ(up.local_copy(miss), std::nullopt) << miss;
  }
  // A path that exists here is used as it is.
  EXPECT_EQ(up.local_copy((root() / "a1b2c3d4-photo.png").string()), std::nullopt);
}

TEST_F(StoreNamesTest, ReadOnlyRootsAreListedOnce) {
  const Uploads up = Uploads::from_root_with_fallback(root(), std::nullopt);
  up.add_read_only_root("/a/b");
  up.add_read_only_root("/a/b/");
  up.add_read_only_root("/a//b");
  up.add_read_only_root("/a/./b");
  up.add_read_only_root("/a/c");
  EXPECT_EQ(up.read_only_roots(), (std::vector<fs::path>{"/a/b", "/a/c"}));
  const Uploads fallback = Uploads::from_root_with_fallback(root(), fs::path("/old"));
  fallback.add_read_only_root("/old/");
  EXPECT_EQ(fallback.read_only_roots(), (std::vector<fs::path>{"/old"}));
}

}  // namespace
}  // namespace quarn::engine::uploads
