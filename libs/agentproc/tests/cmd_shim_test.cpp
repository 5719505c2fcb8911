#include "agentproc/cmd_shim.h"

#include <gtest/gtest.h>

#include "agentproc_test_util.h"

namespace quarn::agentproc {
namespace {

using cmd_shim::Executable;
using cmd_shim::Script;
using testing::TempDir;

const std::string kCurrentShim =
    "@ECHO off\r\n"
    "GOTO start\r\n"
    ":find_dp0\r\n"
    "SET dp0=%~dp0\r\n"
    "EXIT /b\r\n"
    ":start\r\n"
    "SETLOCAL\r\n"
    "CALL :find_dp0\r\n"
    "\r\n"
    "IF EXIST \"%dp0%\\node.exe\" (\r\n"
    "  SET \"_prog=%dp0%\\node.exe\"\r\n"
    ") ELSE (\r\n"
    "  SET \"_prog=node\"\r\n"
    "  SET PATHEXT=%PATHEXT:;.JS;=;%\r\n"
    ")\r\n"
    "\r\n"
    "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & \"%_prog%\"  \"%dp0%\\node_modules\\npm\\bin\\npm-cli.js\" "
    "%*\r\n";

const std::string kOlderShim =
    "@IF EXIST \"%~dp0\\node.exe\" (\n"
    "  \"%~dp0\\node.exe\"  \"%~dp0\\..\\lib\\cli.js\" %*\n"
    ") ELSE (\n"
    "  @SETLOCAL\n"
    "  @SET PATHEXT=%PATHEXT:;.JS;=;%\n"
    "  node  \"%~dp0\\..\\lib\\cli.js\" %*\n"
    ")\n";

TEST(CmdShim, ParsesKnownShapes) {
  EXPECT_EQ(cmd_shim::parse(kCurrentShim), cmd_shim::ShimTarget(Script{"node_modules\\npm\\bin\\npm-cli.js", {}}));
  EXPECT_EQ(cmd_shim::parse(kOlderShim), cmd_shim::ShimTarget(Script{"..\\lib\\cli.js", {}}));
  EXPECT_EQ(cmd_shim::parse("@\"%dp0%\\bin\\tool.EXE\" %*\n"), cmd_shim::ShimTarget(Executable{"bin\\tool.EXE"}));
  EXPECT_EQ(cmd_shim::parse("node --max-old-space-size=4096 --no-warnings \"%~dp0\\cli.js\" %*"),
            cmd_shim::ShimTarget(Script{"cli.js", {"--max-old-space-size=4096", "--no-warnings"}}));
}

TEST(CmdShim, RefusesEverythingElse) {
  std::string different_branches = kOlderShim;
  different_branches.replace(different_branches.rfind("cli.js"), 6, "other.js");
  const std::string cases[] = {
      different_branches,
      "@ECHO off\nrem a comment\n\"%dp0%\\tool.exe\" %*\n",
      "\"%dp0%\\tool.js\" %*",
      "\"%dp0%\\tool.exe\"",
      "\"%dp0%\\to%ol.exe\" %*",
      "\"%dp0%\\to&ol.exe\" %*",
      "\"%dp0%\\to^ol.exe\" %*",
      "node --opt=a|b \"%dp0%\\cli.js\" %*",
      "nodejs \"%dp0%\\cli.js\" %*",
      "\"C:\\tool.exe\" %*",
      "\"%dp0%\\\" %*",
      "@echo off\n",
      "",
  };
  for (const auto& text : cases) EXPECT_EQ(cmd_shim::parse(text), std::nullopt) << text;
}

TEST(CmdShim, CmdSafe) {
  EXPECT_TRUE(cmd_shim::is_cmd_safe(""));
  EXPECT_TRUE(cmd_shim::is_cmd_safe("a b\\c.js"));
  for (std::string bad : {"!", "\"", "%", "&", "(", ")", "<", ">", "^", "|", "\t", "\x7f", "\xc2\x85"}) {
    EXPECT_FALSE(cmd_shim::is_cmd_safe("a" + bad)) << bad;
  }
}

TEST(NpmShimTarget, ResolvesBesideTheShim) {
  TempDir dir;
  auto shim = dir.write("npm.cmd", kCurrentShim);
  EXPECT_EQ(npm_shim_target(shim), dir.str() + "/node_modules/npm/bin/npm-cli.js");
  EXPECT_EQ(npm_shim_target(dir.write("a.Bat", "\"%dp0%\\x//y\\\\tool.exe\" %*")), dir.str() + "/x/y/tool.exe");
  EXPECT_EQ(npm_shim_target(dir.write("up.CMD", kOlderShim)), dir.str() + "/../lib/cli.js");
}

TEST(NpmShimTarget, RefusedFiles) {
  TempDir dir;
  EXPECT_EQ(npm_shim_target(dir.write("tool.ps1", kCurrentShim)), std::nullopt);
  EXPECT_EQ(npm_shim_target(dir.write(".cmd", kCurrentShim)), std::nullopt);
  EXPECT_EQ(npm_shim_target(dir.str() + "/missing.cmd"), std::nullopt);
  EXPECT_EQ(npm_shim_target(dir.write("rem.cmd", "rem hello\n" + kCurrentShim)), std::nullopt);
  std::string big = kCurrentShim;
  big.append(cmd_shim::kMaxShimBytes + 1 - big.size(), '\n');
  ASSERT_EQ(big.size(), 16385u);
  EXPECT_EQ(npm_shim_target(dir.write("big.cmd", big)), std::nullopt);
  big.pop_back();
  EXPECT_NE(npm_shim_target(dir.write("fits.cmd", big)), std::nullopt);
  EXPECT_EQ(npm_shim_target(dir.write("bad.cmd", "\"%dp0%\\t\xffool.exe\" %*")), std::nullopt);
}

}  // namespace
}  // namespace quarn::agentproc
