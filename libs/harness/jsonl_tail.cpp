#include "harness/jsonl_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/json/parse.h"

namespace quarn::harness::jsonl_tail {

std::vector<json::Value> TailReader::read_new() {
  std::vector<json::Value> out;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(consumed_ + bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  consumed_ += bytes.size();
  pending_ += bytes;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    auto value = json::parse_value(std::string_view(pending_).substr(start, nl + 1 - start));
    if (value) out.push_back(std::move(*value));
    start = nl + 1;
  }
  pending_.erase(0, start);
  return out;
}

}  // namespace quarn::harness::jsonl_tail
