// A scripted stand-in for the Claude Code command-line program.
//
// "--version" prints a version line. Otherwise it follows the scenario file
// named by FAKE_CLAUDE_SCENARIO, one command per line:
//
//   out <text>            print <text> and a line feed on standard output
//   err <text>            print <text> on standard error
//   err_repeat <n> <c>    print <n> copies of character <c> on standard error
//   read                  read one line of standard input
//   read_until <text>     read lines until one contains <text>
//   reply <text>          read one line and print <text> (an answer to it)
//   drain                 read standard input to its end
//   transcript <rel> <t>  append <t> as a line to $CLAUDE_CONFIG_DIR/<rel>
//   mkdir <rel>           create the folder $CLAUDE_CONFIG_DIR/<rel> (a lock)
//   rmdir <rel>           remove it again
//   sleep <ms>            pause (a caught signal does not end it)
//   ignore_term           note SIGTERM in FAKE_CLAUDE_SIGNAL_LOG instead of dying
//   note_mode <flag>      note the permission bits of the file named after <flag>
//   note_pid              note this process's id
//   exit <code>           exit with <code>
//   if_resume <command>   run <command> only when started with "--resume=..."
//   if_fresh <command>    run <command> only when started without it
//
// In <text>, "$ID" and "$UUID" stand for the "request_id" and "uuid" of the
// last line read. Every line read from standard input is appended to
// FAKE_CLAUDE_STDIN_LOG; each start appends its arguments, one per line after
// a "--start" line, to FAKE_CLAUDE_ARGS_LOG; notes go to FAKE_CLAUDE_NOTES.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

void append(const char* variable, const std::string& line) {
  std::string path = env_or(variable, "");
  if (path.empty()) return;
  std::ofstream(path, std::ios::app | std::ios::binary) << line << '\n';
}

std::filesystem::path config_path(const std::string& rel) {
  return std::filesystem::path(env_or("CLAUDE_CONFIG_DIR", ".")) / rel;
}

// The string value of "key" in a JSON line, found by text (no escapes).
std::string member(const std::string& line, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  auto at = line.find(needle);
  if (at == std::string::npos) return {};
  at += needle.size();
  return line.substr(at, line.find('"', at) - at);
}

std::string last_id, last_uuid;

bool read_line(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  append("FAKE_CLAUDE_STDIN_LOG", line);
  if (auto id = member(line, "request_id"); !id.empty()) last_id = id;
  if (auto uuid = member(line, "uuid"); !uuid.empty()) last_uuid = uuid;
  return true;
}

std::string expand(std::string text) {
  for (auto [key, value] : {std::pair<std::string, std::string*>{"$ID", &last_id}, {"$UUID", &last_uuid}}) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value->size()))
      text.replace(at, key.size(), *value);
  }
  return text;
}

extern "C" void on_term(int) {
  std::string path = env_or("FAKE_CLAUDE_SIGNAL_LOG", "");
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd >= 0) {
    (void)!::write(fd, "TERM\n", 5);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool resume = false;
  for (const auto& a : args) {
    if (a == "--version") {
      std::cout << env_or("FAKE_CLAUDE_VERSION", "2.1.200") << " (Claude Code)\n";
      return 0;
    }
    resume = resume || a.starts_with("--resume=");
  }
  append("FAKE_CLAUDE_ARGS_LOG", "--start");
  for (const auto& a : args) append("FAKE_CLAUDE_ARGS_LOG", a);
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
    if (verb == "if_resume" || verb == "if_fresh") {
      if ((verb == "if_resume") != resume) continue;
      space = arg.find(' ');
      verb = arg.substr(0, space);
      arg = space == std::string::npos ? std::string() : arg.substr(space + 1);
    }
    std::string line;
    if (verb == "out") {
      std::cout << expand(arg) << '\n' << std::flush;
    } else if (verb == "err") {
      std::cerr << arg << '\n' << std::flush;
    } else if (verb == "err_repeat") {
      auto sp = arg.find(' ');
      std::cerr << std::string(std::stoul(arg.substr(0, sp)), arg.at(sp + 1)) << '\n' << std::flush;
    } else if (verb == "read") {
      (void)read_line(line);
    } else if (verb == "read_until") {
      while (read_line(line) && line.find(arg) == std::string::npos) {
      }
    } else if (verb == "reply") {
      if (read_line(line)) std::cout << expand(arg) << '\n' << std::flush;
    } else if (verb == "drain") {
      while (read_line(line)) {
      }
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
    } else if (verb == "ignore_term") {
      struct sigaction sa {};
      sa.sa_handler = on_term;
      ::sigaction(SIGTERM, &sa, nullptr);
    } else if (verb == "note_mode") {
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != arg) continue;
        struct stat st {};
        if (::stat(args[i + 1].c_str(), &st) == 0)
          append("FAKE_CLAUDE_NOTES", std::to_string(st.st_mode & 0777));
      }
    } else if (verb == "note_pid") {
      append("FAKE_CLAUDE_NOTES", std::to_string(::getpid()));
    } else if (verb == "exit") {
      return std::stoi(arg);
    }
  }
  return 0;
}
