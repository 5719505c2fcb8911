// Shared helpers of the agent-process tests: temp folders, scripts, process checks.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace quarn::agentproc::testing {

class TempDir : public ::quarn::testing::TempDir {
 public:
  std::string str() const { return path().string(); }
  std::string sub(const std::string& rel) const {
    auto p = path() / rel;
    std::filesystem::create_directories(p);
    return p.string();
  }
  // Writes a file (creating its folders) and returns its path.
  std::string write(const std::string& rel, const std::string& text, unsigned mode = 0644) const {
    auto p = path() / rel;
    std::filesystem::create_directories(p.parent_path());
    {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << text;
    }
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  // An executable shell script.
  std::string script(const std::string& rel, const std::string& body) const {
    return write(rel, "#!/bin/sh\n" + body, 0755);
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(path() / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& rel) const { return std::filesystem::exists(path() / rel); }

};

// Number of lines in a file (0 when missing).
inline int line_count(const TempDir& dir, const std::string& rel) {
  const std::string text = dir.read(rel);
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// True when `pid` is gone or a zombie (killed, not yet reaped by its parent).
inline bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits (bounded) until `pid` is gone.
inline bool wait_gone(int pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return process_gone(pid);
}

// Waits (bounded) until a file exists and is not empty.
inline bool wait_file(const TempDir& dir, const std::string& rel,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!dir.read(rel).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline int read_pid(const TempDir& dir, const std::string& rel) {
  try {
    return std::stoi(dir.read(rel));
  } catch (...) {
    return -1;
  }
}

// Threads of this process.
inline int thread_count() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace quarn::agentproc::testing
