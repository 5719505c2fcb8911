// Repair of an npm install of Codex against a fake `codex`, `npm` and `sudo` on PATH.
#include <gtest/gtest.h>

#include <cstdlib>

#include "adapters/codex/npm_repair.h"
#include "fake_codex_util.h"
#include "runtime_util.h"

#ifndef QUARN_FAKE_NPM
#error "the fake npm's path comes from tests/fakes"
#endif

namespace quarn::codex {
namespace {

using namespace npm_repair;

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void copy_exe(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to);
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

// A global prefix P holding Codex as npm lays it out, P/bin/codex linking into the package.
class NpmInstall {
 public:
  explicit NpmInstall(std::string version = "0.150.0-beta.1+b7") {
    prefix_ = fs::canonical(dir_.path()) / "prefix";
    const fs::path pkg = package();
    copy_exe(QUARN_FAKE_CODEX, pkg / "bin" / "codex");
    std::ofstream(pkg / "bin" / "version") << "0.150.0";
    std::ofstream(pkg / "bin" / "missing-native") << "";
    std::ofstream(pkg / "package.json") << R"({"name":"@openai/codex","version":")" + version + R"("})";
    fs::create_directories(prefix_ / "bin");
    fs::create_symlink("../lib/node_modules/@openai/codex/bin/codex", prefix_ / "bin" / "codex");
    copy_exe(QUARN_FAKE_NPM, dir_.path() / "fakebin" / "npm");
    copy_exe(QUARN_FAKE_SUDO, dir_.path() / "fakebin" / "sudo");
    fs::create_directories(state());
  }
  fs::path package() const { return prefix_ / "lib" / "node_modules" / "@openai" / "codex"; }
  fs::path prefix() const { return prefix_; }
  fs::path state() const { return dir_.path() / "state"; }
  std::string codex() const { return (prefix_ / "bin" / "codex").string(); }
  std::string bin() const { return (dir_.path() / "fakebin").string(); }
  void mode(std::string m) const { std::ofstream(state() / "npm-mode") << m; }
  std::string npm_args() const { return slurp(state() / "npm-args"); }
  std::string sudo_args() const { return slurp(state() / "sudo-args"); }
  void heal() const { fs::remove(package() / "bin" / "missing-native"); }

 private:
  testing::TempDir dir_;
  fs::path prefix_;
};

class CodexNpmRepairTest : public test::RuntimeTest {};

TEST_F(CodexNpmRepairTest, ReinstallsTheSameVersionWithOptionalDependencies) {
  struct Case {
    std::string name;
    std::string mode;      // of the fake npm
    bool healthy;          // Codex starts before any repair
    Outcome::Kind kind;
    std::string text;
  };
  const std::string target = "@openai/codex@0.150.0-beta.1+b7";
  const Case cases[] = {
      {"healthy", "", true, Outcome::Kind::kNothingToDo, ""},
      {"repaired", "", false, Outcome::Kind::kRepaired, "0.150.0-beta.1+b7"},
      {"refused", "eacces", false, Outcome::Kind::kFailed,
       "reinstalling " + target + " failed: npm ERR! code EACCES\nnpm ERR! Error: EACCES: permission denied, mkdir '"},
      {"still missing", "noop", false, Outcome::Kind::kFailed, target + " still has no native binary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NpmInstall install;
    install.mode(c.mode);
    if (c.healthy) install.heal();
    // A sudo that would let anything through is on PATH: it is never run.
    EnvVar path("PATH", install.bin() + ":" + std::getenv("PATH"));
    EnvVar state("FAKE_NPM_STATE", install.state().string());
    EnvVar exe("CODEX_EXECUTABLE", install.codex());
    const auto outcome = run(repair_codex_install());
    EXPECT_EQ(outcome.kind, c.kind);
    if (c.mode == "eacces") {
      EXPECT_EQ(outcome.text, c.text + install.prefix().string() + "/lib/node_modules/@openai'");
    } else {
      EXPECT_EQ(outcome.text, c.text);
    }
    const std::string want_npm = "install -g --prefix " + install.prefix().string() +
                                 " --include=optional --no-audit --no-fund " + target + "\n";
    EXPECT_EQ(install.npm_args(), c.healthy ? "" : want_npm);
    EXPECT_EQ(install.sudo_args(), "");
  }
}

TEST(CodexNpmRepair, PrefixVersionLaunchAndTail) {
  NpmInstall install;
  EXPECT_EQ(global_prefix(install.codex()), install.prefix().string());
  EXPECT_EQ(installed_version(install.codex()), "0.150.0-beta.1+b7");
  {
    // No "lib" level: the folder above node_modules is the prefix.
    testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    copy_exe(QUARN_FAKE_CODEX, root / "node_modules" / "@openai" / "codex" / "bin" / "codex");
    EXPECT_EQ(global_prefix((root / "node_modules" / "@openai" / "codex" / "bin" / "codex").string()), root.string());
  }
  for (std::string bad : {"1.0 beta", "1.0;rm"}) {
    NpmInstall odd(bad);
    EXPECT_EQ(installed_version(odd.codex()), std::nullopt) << bad;
  }
  EXPECT_EQ(npm_launch("/usr/bin/npm"), (NpmLaunch{"/usr/bin/npm", {}}));
  {
    testing::TempDir dir;
    const fs::path root = dir.path();
    const fs::path script = root / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.JS";
    fs::create_directories(script.parent_path());
    // node in the script's fourth ancestor.
    std::ofstream(root / "lib" / "node") << "";
    EXPECT_EQ(npm_launch(script.string()), (NpmLaunch{(root / "lib" / "node").string(), {script.string()}}));
  }
  EXPECT_EQ(tail("  short \n"), "short");
  const std::string long_text = std::string(500, 'a') + "END";
  EXPECT_EQ(tail(long_text).size(), 400u);
  EXPECT_TRUE(tail(long_text).ends_with("END"));
  for (auto [err, denied] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"EACCES", true}, {"EPERM: x", true}, {"permission denied", true}, {"Permission Denied", false}}) {
    CommandOutput out;
    out.err = std::string(err);
    EXPECT_EQ(permission_denied(out), denied) << err;
  }
}

}  // namespace
}  // namespace quarn::codex
