#include "engine/core/build_info.h"

#include <sys/stat.h>

#include <atomic>

#include <fmt/format.h>

namespace quarn::engine::core {

// Written by the build (core/build_revision.cmake).
extern const char kSourceRevision[];

namespace {
std::atomic<void (*)()> trim_hook{nullptr};
}  // namespace

std::string build_id_of(const std::filesystem::path& executable) {
  long long seconds = 0;
  struct stat st {};
  if (::stat(executable.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) seconds = st.st_mtim.tv_sec;
  return fmt::format("{}.{}", kSourceRevision, seconds);
}

const std::string& build_id() {
  static const std::string id = build_id_of("/proc/self/exe");
  return id;
}

bool set_trim_hook(void (*hook)()) {
  void (*expected)() = nullptr;
  return hook != nullptr && trim_hook.compare_exchange_strong(expected, hook);
}

void run_trim_hook() {
  if (auto* hook = trim_hook.load()) hook();
}

}  // namespace quarn::engine::core
