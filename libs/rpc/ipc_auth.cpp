#include "rpc/ipc_auth.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quarn::rpc {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& ipc_auth_log() {
  static const auto logger = log::logger("quarn::rpc::ipc_auth");
  return logger;
}

IoError os_error(int err, std::string prefix = {}) {
  std::error_code code(err, std::generic_category());
  return IoError{code, prefix + code.message()};
}

IoError from_code(std::error_code code) { return IoError{code, code.message()}; }

// A set, non-empty environment variable.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The token of `path`; read errors are logged and give none.
std::optional<std::string> token_of(const fs::path& path) {
  auto r = read_token(path);
  if (!r) {
    ipc_auth_log()->warn(log::event("rpc: cannot read the IPC token", {{"path", path.string()}, {"error", r.error().text}}));
    return std::nullopt;
  }
  return std::move(*r);
}

void add_candidate(std::vector<std::string>& out, std::string_view token) {
  token = base::trim(token);
  if (token.empty()) return;
  for (const auto& t : out)
    if (t == token) return;
  out.emplace_back(token);
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::expected<std::string, IoError> generate_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, "no OS randomness for the IPC token: "));
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

std::expected<void, IoError> write_token(const fs::path& path, std::string_view token) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(from_code(ec));

  auto nonce = generate_token();
  if (!nonce) return std::unexpected(nonce.error());
  const fs::path tmp = dir / ("." + std::string(kAppTokenFile) + "." + nonce->substr(0, 16) + ".tmp");

  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  auto fail = [&](IoError e) -> std::expected<void, IoError> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  // The creation mode went through the umask; set it exactly.
  int rc;
  do {
    rc = ::fchmod(fd, 0600);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(os_error(errno));

  std::string body(token);
  body.push_back('\n');
  std::size_t off = 0;
  while (off < body.size()) {
    const ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail(IoError{std::make_error_code(std::errc::io_error), "failed to write whole buffer"});
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) < 0) return fail(os_error(errno));
  if (::close(fd) < 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) < 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

std::expected<std::string, IoError> issue_token(const fs::path& data_dir) {
  auto token = generate_token();
  if (!token) return token;
  auto w = write_token(data_dir / kAppTokenFile, *token);
  if (!w) return std::unexpected(w.error());
  return token;
}

std::expected<IpcTokens, IoError> issue_tokens(const fs::path& data_dir) {
  auto agent = generate_token();
  if (!agent) return std::unexpected(agent.error());
  auto w = write_token(data_dir / kAgentTokenFile, *agent);
  if (!w) return std::unexpected(w.error());
  auto app = issue_token(data_dir);
  if (!app) return std::unexpected(app.error());
  return IpcTokens{std::move(*app), std::move(*agent)};
}

std::expected<std::optional<std::string>, IoError> read_token(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(os_error(errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!base::is_valid_utf8(text))
    return std::unexpected(
        IoError{std::make_error_code(std::errc::invalid_argument), "stream did not contain valid UTF-8"});
  std::string_view t = base::trim(text);
  if (t.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(t));
}

std::vector<std::string> client_tokens(const std::optional<fs::path>& data_dir) {
  std::vector<std::string> out;
  if (auto file = env("MIRRAVEL_LIGHT_IPC_TOKEN_FILE")) {
    if (auto t = token_of(*file)) add_candidate(out, *t);
    return out;
  }
  if (auto direct = env("MIRRAVEL_LIGHT_IPC_TOKEN"); direct && base::is_valid_utf8(*direct))
    add_candidate(out, *direct);
  if (data_dir) {
    if (auto t = token_of(*data_dir / kAppTokenFile)) add_candidate(out, *t);
  }
  return out;
}

std::vector<std::string> agent_client_tokens(const std::optional<fs::path>& data_dir) {
  std::vector<std::string> out;
  std::optional<fs::path> file;
  if (auto named = env("MIRRAVEL_LIGHT_IPC_TOKEN_FILE"))
    file = fs::path(*named);
  else if (data_dir)
    file = *data_dir / kAgentTokenFile;
  if (file) {
    if (auto t = token_of(*file)) add_candidate(out, *t);
  }
  return out;
}

bool bearer_matches(std::optional<std::string_view> header, std::string_view token) {
  if (!header || header->size() < 7) return false;
  static constexpr std::string_view kScheme = "bearer ";
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = (*header)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  std::string_view rest = header->substr(7);
  while (!rest.empty() && ascii_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && ascii_space(rest.back())) rest.remove_suffix(1);
  if (rest.size() != token.size()) return false;
  // Every position is compared, so the time does not tell where they differ.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(rest[i]) ^ static_cast<unsigned char>(token[i])));
  return diff == 0;
}

}  // namespace quarn::rpc
