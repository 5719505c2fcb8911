#include "quarn/build_id.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace quarn::app {

// Written by the build (build_revision.cmake).
extern const char kSourceRevision[];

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

}  // namespace quarn::app
