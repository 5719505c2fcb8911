// Real git repositories in a scratch folder for the assembly's tests. Git
// runs with its own identity given on the command line, so no user setup is
// read or needed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace quarn::engine::assembly::test {

namespace fs = std::filesystem;

// The device the tests run as.
inline constexpr std::string_view kDevice = "device-1";

// Runs git in `dir` with `args` (shell words); fails the test on failure.
inline void git(const fs::path& dir, const std::string& args) {
  const std::string cmd = "git -c user.name=tester -c user.email=tester@example.com -c init.defaultBranch=main -C '" +
                          dir.string() + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// git's trimmed output in `dir`.
inline std::string git_out(const fs::path& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir.string() + "' " + args + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A new repository at `dir` on branch main with one commit.
inline void make_repo(const fs::path& dir) {
  fs::create_directories(dir);
  git(dir, "init -q -b main");
  git(dir, "commit -q --allow-empty -m first");
}

}  // namespace quarn::engine::assembly::test
