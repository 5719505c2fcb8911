#include "harness/code_signature.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "rt/process.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::harness::code_signature {

namespace fs = std::filesystem;

namespace {

HarnessError failed(std::string_view detail) {
  return HarnessError::adapter_install("code signature verification failed: " + std::string(detail));
}

HarnessError io_error(const std::error_code& ec, const fs::path& path) {
  return HarnessError::io(ec, path.string() + ": " + ec.message());
}

struct Captured {
  rt::ExitStatus status;
  std::string err;
};

boost::asio::awaitable<Captured> run_to_end(rt::Child& child) {
  auto err = child.take_stderr();
  std::string err_text;
  if (err) err_text = co_await rt::read_to_end(*err);
  auto status = co_await child.wait_exit();
  co_return Captured{status, std::move(err_text)};
}

}  // namespace

std::string requirement() {
  return "=anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
         "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
         std::string(kTeamId) + "\"";
}

std::expected<std::vector<fs::path>, HarnessError> regular_files(const fs::path& root) {
  std::vector<fs::path> stack{root};
  std::vector<fs::path> files;
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(io_error(ec, dir));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(io_error(ec, dir));
      const fs::path& p = it->path();
      auto status = it->symlink_status(ec);
      if (ec) return std::unexpected(io_error(ec, p));
      if (fs::is_regular_file(status)) {
        files.push_back(p);
      } else if (fs::is_directory(status)) {
        stack.push_back(p);
      } else {
        return std::unexpected(failed(p.string() + " is not a regular file"));
      }
    }
    if (ec) return std::unexpected(io_error(ec, dir));
  }
  std::stable_sort(files.begin(), files.end());
  return files;
}

std::string file_name(const fs::path& path) {
  const fs::path name = path.filename();
  const std::string n = name.string();
  if (n.empty() || n == "." || n == "..") return path.string();
  return base::from_utf8_lossy(n);
}

boost::asio::awaitable<Outcome> CommandVerifier::check(const fs::path& file) {
  rt::Command cmd{.program = program_, .args = {"--verify", "--strict", "-R", requirement(), file.string()}};
  cmd.stdin_mode = rt::Stdio::null;
  cmd.stdout_mode = rt::Stdio::null;  // only its standard error is reported
  cmd.kill_on_drop = true;
  auto child = rt::Child::spawn(rt::Handle::current(), cmd);
  if (!child) co_return Outcome{Outcome::Kind::kCouldNotRun, child.error().message()};
  auto& clock = rt::current_clock();
  auto done = co_await rt::timeout(clock, limit_, run_to_end(*child));
  if (!done) co_return Outcome{Outcome::Kind::kTimedOut, {}, limit_};
  if (done->status.success()) co_return Outcome{Outcome::Kind::kPassed, {}};
  co_return Outcome{Outcome::Kind::kRejected, std::string(base::trim(base::from_utf8_lossy(done->err)))};
}

boost::asio::awaitable<std::expected<void, HarnessError>> verify(fs::path dir, Verifier& verifier) {
  auto files = regular_files(dir);
  if (!files) co_return std::unexpected(std::move(files.error()));
  if (files->empty()) co_return std::unexpected(failed("the archive contains no files"));
  for (const auto& f : *files) {
    Outcome o = co_await verifier.check(f);
    switch (o.kind) {
      case Outcome::Kind::kPassed:
        continue;
      case Outcome::Kind::kTimedOut:
        co_return std::unexpected(failed(
            "checking " + file_name(f) + " took longer than " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(o.limit).count()) + "s"));
      case Outcome::Kind::kCouldNotRun:
        co_return std::unexpected(failed("could not run the verifier: " + o.text));
      case Outcome::Kind::kRejected:
        co_return std::unexpected(failed(file_name(f) + " is not signed by Google: " + o.text));
    }
  }
  co_return std::expected<void, HarnessError>{};
}

boost::asio::awaitable<std::expected<void, HarnessError>> verify(fs::path dir) {
  CommandVerifier verifier;
  co_return co_await verify(std::move(dir), verifier);
}

}  // namespace quarn::harness::code_signature
