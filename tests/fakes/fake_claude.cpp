// A scripted stand-in for the Claude Code command-line program.
//
// "--version" prints a version line. Otherwise it follows the scenario file
// named by FAKE_CLAUDE_SCENARIO, one command per line:
//
//   out <text>            print <text> and a line feed on standard output
//   err <text>            print <text> on standard error
//   err_repeat <n> <c>    print <n> copies of character <c> on standard error
//   read                  read one line of standard input
//   drain                 read standard input to its end
//   transcript <rel> <t>  append <t> as a line to $CLAUDE_CONFIG_DIR/<rel>
//   mkdir <rel>           create the folder $CLAUDE_CONFIG_DIR/<rel> (a lock)
//   rmdir <rel>           remove it again
//   sleep <ms>            pause
//   exit <code>           exit with <code>
//
// Every line read from standard input is appended to FAKE_CLAUDE_STDIN_LOG.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

void record(const std::string& line) {
  std::string log = env_or("FAKE_CLAUDE_STDIN_LOG", "");
  if (log.empty()) return;
  std::ofstream(log, std::ios::app | std::ios::binary) << line << '\n';
}

std::filesystem::path config_path(const std::string& rel) {
  return std::filesystem::path(env_or("CLAUDE_CONFIG_DIR", ".")) / rel;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--version") {
      std::cout << env_or("FAKE_CLAUDE_VERSION", "2.1.200") << " (Claude Code)\n";
      return 0;
    }
  }
  std::ifstream scenario(env_or("FAKE_CLAUDE_SCENARIO", ""));
  if (!scenario) {
    std::cerr << "fake claude: no scenario\n";
    return 2;
  }
  std::string cmd;
  while (std::getline(scenario, cmd)) {
    auto space = cmd.find(' ');
    std::string verb = cmd.substr(0, space);
    std::string arg = space == std::string::npos ? std::string() : cmd.substr(space + 1);
    if (verb == "out") {
      std::cout << arg << '\n' << std::flush;
    } else if (verb == "err") {
      std::cerr << arg << '\n' << std::flush;
    } else if (verb == "err_repeat") {
      auto sp = arg.find(' ');
      std::cerr << std::string(std::stoul(arg.substr(0, sp)), arg.at(sp + 1)) << '\n' << std::flush;
    } else if (verb == "read") {
      std::string line;
      if (std::getline(std::cin, line)) record(line);
    } else if (verb == "drain") {
      std::string line;
      while (std::getline(std::cin, line)) record(line);
    } else if (verb == "transcript") {
      auto sp = arg.find(' ');
      auto path = config_path(arg.substr(0, sp));
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::app | std::ios::binary) << arg.substr(sp + 1) << '\n';
    } else if (verb == "mkdir") {
      std::filesystem::create_directories(config_path(arg));
    } else if (verb == "rmdir") {
      std::filesystem::remove_all(config_path(arg));
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(arg)));
    } else if (verb == "exit") {
      return std::stoi(arg);
    }
  }
  return 0;
}
