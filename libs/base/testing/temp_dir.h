// A test seam: a fresh folder under the system's temporary folder, removed
// with everything in it (read-only parts too) when the test ends.
//
//   quarn::testing::TempDir dir;
//   std::ofstream(dir.path() / "a.txt") << "x";
//
// One owner at a time.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace quarn::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarn-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quarn::testing
