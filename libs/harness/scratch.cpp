#include "harness/scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/utf8.h"
#include "harness/child_env.h"

namespace quarn::harness {

namespace scratch {

namespace {

std::atomic<std::uint64_t> g_counter{0};

}  // namespace

std::string sanitize_name(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t c = base::decode_utf8(name, pos);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? static_cast<char>(c) : '-';
  }
  return out;
}

std::expected<ScratchDir, IoError> ScratchDir::create(std::string_view name) {
  return create(name, ScratchSettings{}, g_counter);
}

std::expected<ScratchDir, IoError> ScratchDir::create(std::string_view name, const ScratchSettings& settings,
                                                      std::atomic<std::uint64_t>& counter) {
  std::filesystem::path base = settings.base;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(IoError{ec, {}});
  }
  const std::string prefix = "mirravel-light-" + sanitize_name(name) + "-" + std::to_string(::getpid()) + "-";
  for (;;) {
    const std::uint64_t n = counter.fetch_add(1);
    std::filesystem::path path = base / (prefix + std::to_string(n));
    if (::mkdir(path.c_str(), 0700) == 0) return ScratchDir(std::move(path), settings);
    if (errno != EEXIST) return std::unexpected(IoError{std::error_code(errno, std::generic_category()), {}});
  }
}

ScratchDir::ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, {})), settings_(o.settings_) {}

ScratchDir& ScratchDir::operator=(ScratchDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
    settings_ = o.settings_;
  }
  return *this;
}

ScratchDir::~ScratchDir() { remove(); }

void ScratchDir::remove() {
  if (path_.empty()) return;
  const auto path = std::exchange(path_, {});
  std::error_code ec;
  for (int attempt = 1; attempt <= settings_.removal_attempts; ++attempt) {
    ec.clear();
    std::filesystem::remove_all(path, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return;
    if (attempt < settings_.removal_attempts) std::this_thread::sleep_for(settings_.removal_pause);
  }
  static const auto lg = log::logger("quarn::harness::scratch");
  lg->warn(log::event("could not remove adapter scratch directory", {{"path", path.string()}, {"error", ec.message()}}));
}

void ScratchDir::apply(rt::Command& cmd) const {
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) set_env(cmd, name, path_.string());
}

}  // namespace scratch

namespace agent_ports {

namespace {

struct Register {
  std::mutex mu;
  std::map<std::uint16_t, std::uint64_t> counts;
};

Register& ports() {
  static Register r;
  return r;
}

}  // namespace

Reservation& Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    release();
    port_ = o.port_;
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

Reservation::~Reservation() { release(); }

void Reservation::release() {
  if (!held_) return;
  held_ = false;
  auto& r = ports();
  std::lock_guard lock(r.mu);
  auto it = r.counts.find(port_);
  if (it == r.counts.end()) return;
  if (--it->second == 0) r.counts.erase(it);
}

Reservation reserve(std::uint16_t port) {
  auto& r = ports();
  std::lock_guard lock(r.mu);
  ++r.counts[port];
  return Reservation(port);
}

std::set<std::uint16_t> reserved() {
  auto& r = ports();
  std::lock_guard lock(r.mu);
  std::set<std::uint16_t> out;
  for (const auto& [port, n] : r.counts) out.insert(port);
  return out;
}

}  // namespace agent_ports

}  // namespace quarn::harness
