#include "agentproc/shell_env.h"

#include <map>

#include <gtest/gtest.h>

#include "agentproc_test_util.h"

namespace quarn::agentproc::shell_env {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kBegin(kBeginMarker);
const std::string kEnd(kEndMarker);

TEST(ParseCapture, MarkersAndLines) {
  auto env = parse_capture("noise\n" + kBegin + "\nPATH=/wrong\n" + kBegin + "\nPATH=\nLANG=en\r\nX=1\nPATH=/a:/b\n" +
                           "LANG=fr\nSSH_AUTH_SOCK=/s\nbad line\nLC_ALL=\n" + kEnd + "\nPATH=/after\n");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->path, "/a:/b");
  const std::vector<std::pair<std::string, std::string>> vars = {{"LANG", "en"}, {"SSH_AUTH_SOCK", "/s"}};
  EXPECT_EQ(env->vars, vars);
  EXPECT_FALSE(parse_capture(kBegin + "\nLANG=en\n" + kEnd)) << "no PATH";
  EXPECT_FALSE(parse_capture(kBegin + "\nPATH=/a\n")) << "no END";
  EXPECT_FALSE(parse_capture("PATH=/a\n" + kEnd)) << "no BEGIN";
  EXPECT_FALSE(parse_capture("short"));
}

TEST(CaptureScript, PerShell) {
  EXPECT_EQ(capture_script("zsh"), "echo " + kBegin + "; env; echo " + kEnd);
  EXPECT_EQ(capture_script("nu"), "print '" + kBegin + "'; ^env; print '" + kEnd + "'");
  EXPECT_EQ(argument_variants("fish"), (std::vector<std::vector<std::string>>{{"-l", "-c"}, {"-c"}}));
  EXPECT_EQ(argument_variants("tcsh"), (std::vector<std::vector<std::string>>{{"-c"}}));
  EXPECT_EQ(argument_variants("bash"), (std::vector<std::vector<std::string>>{{"-l", "-i", "-c"}, {"-l", "-c"}}));
}

// Fake shells in a temp folder; each logs its arguments, one line per run.
struct Capture : ::testing::Test {
  TempDir dir;
  std::map<std::string, std::string> env;
  CaptureSettings settings;

  Capture() {
    settings.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    settings.fallback_shells = {};
    settings.attempt = 2s;
    settings.overall = 4s;
  }
  std::string shell(const std::string& name, const std::string& body) {
    return dir.script("shells/" + name, "echo \"$@\" >> '" + dir.str() + "/" + name + ".log'\n" + body);
  }
  std::vector<std::string> log_lines(const std::string& name) {
    std::vector<std::string> out;
    std::istringstream in(dir.read(name + ".log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// Runs the script it was given (its last argument).
const std::string kRunScript = "for a; do last=$a; done\neval \"$last\"\n";

TEST_F(Capture, SkipSwitchStartsNothing) {
  env["SHELL"] = shell("zsh", kRunScript);
  settings.launcher = dir.script("launcher", "touch '" + dir.str() + "/launcher.ran'\necho /usr/bin\n");
  env[kSkipVariable] = "1";
  EXPECT_FALSE(run_and_capture(settings));
  EXPECT_FALSE(dir.exists("zsh.log"));
  EXPECT_FALSE(dir.exists("launcher.ran"));
  env[kSkipVariable] = "";
  EXPECT_TRUE(run_and_capture(settings)) << "an empty value does not skip";
}

TEST_F(Capture, PathAfterTheLastBeginMarker) {
  env["SHELL"] = shell("zsh", "echo 'welcome noise'\necho '" + kBegin + "'\necho PATH=/not/this\n" + kRunScript);
  auto got = run_and_capture(settings);
  ASSERT_TRUE(got);
  EXPECT_NE(got->path, "/not/this");
  EXPECT_EQ(got->path, std::getenv("PATH"));
  EXPECT_EQ(log_lines("zsh"), std::vector<std::string>{"-l -i -c " + capture_script("zsh")});
}

TEST_F(Capture, ChildSeesTheResolvingMarkerAndADumbTerminal) {
  env["SHELL"] = shell("bash",
                       "echo " + kBegin + "\necho \"PATH=$MIRRAVEL_LIGHT_RESOLVING_ENVIRONMENT:$TERM\"\necho " + kEnd +
                           "\n");
  auto got = run_and_capture(settings);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "1:dumb");
}

TEST_F(Capture, FishNeverGetsInteractiveAndShellsAreTriedOnce) {
  const std::string fish = shell("fish", "exit 1\n");
  env["SHELL"] = fish;
  settings.account_shell = [fish] { return std::optional<std::string>(fish); };
  const std::string skipped = shell("false", kRunScript);
  settings.fallback_shells = {skipped, dir.str() + "/shells/missing", shell("nu", "exit 1\n")};
  EXPECT_FALSE(run_and_capture(settings));
  const std::string script = capture_script("fish");
  EXPECT_EQ(log_lines("fish"), (std::vector<std::string>{"-l -c " + script, "-c " + script}));
  EXPECT_FALSE(dir.exists("false.log"));
  EXPECT_EQ(log_lines("nu"), (std::vector<std::string>{"-l -i -c " + capture_script("nu"),
                                                       "-l -c " + capture_script("nu")}));
}

TEST_F(Capture, HangingShellIsKilledAtEachLimitThenTheLauncherIsAsked) {
  settings.attempt = 300ms;
  settings.overall = 500ms;
  env["SHELL"] = shell("zsh", "sleep 100 &\necho $! >> '" + dir.str() + "/children'\nsleep 100\n");
  settings.launcher = dir.script("launcher", "echo \"$@\" > '" + dir.str() + "/launcher.args'\necho '/usr/bin:/bin'\n");
  const auto start = std::chrono::steady_clock::now();
  auto got = run_and_capture(settings);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "/usr/bin:/bin");
  EXPECT_TRUE(got->vars.empty());
  EXPECT_EQ(dir.read("launcher.args"), "getenv PATH\n");
  EXPECT_EQ(log_lines("zsh").size(), 2u);
  std::istringstream children(dir.read("children"));
  int n = 0;
  for (int pid = 0; children >> pid; ++n) EXPECT_TRUE(testing::wait_gone(pid)) << pid;
  EXPECT_EQ(n, 2);
}

TEST_F(Capture, ShellThatKeepsRunningAfterTheEndMarker) {
  env["SHELL"] = shell("sh", kRunScript + "sleep 100\n");
  const auto start = std::chrono::steady_clock::now();
  auto got = run_and_capture(settings);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(got);
}

TEST_F(Capture, LauncherWithEmptyOutputGivesNothing) {
  settings.launcher = dir.script("launcher", "echo '  '\n");
  EXPECT_FALSE(run_and_capture(settings));
}

}  // namespace
}  // namespace quarn::agentproc::shell_env
