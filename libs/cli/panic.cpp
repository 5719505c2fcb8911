#include "cli/panic.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

namespace quarn::cli {
namespace {

std::atomic<PanicHook> g_hook{nullptr};
// Set by the first panic so that the abort a terminate handler ends with is
// not reported a second time.
std::atomic<bool> g_panicking{false};
std::terminate_handler g_previous_terminate = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous_actions[sizeof(kFatalSignals) / sizeof(int)];

void run_hook(std::string_view text) {
  if (g_panicking.exchange(true)) return;
  if (PanicHook hook = g_hook.load()) hook(text);
}

// Source paths are shown from the repository root.
std::string_view short_file(std::string_view file) {
  for (std::string_view root : {"/libs/", "/apps/"}) {
    if (auto at = file.rfind(root); at != std::string_view::npos) return file.substr(at + 1);
  }
  return file;
}

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void on_terminate() {
  std::string text = "panicked: terminate called without an active exception";
  if (auto current = std::current_exception()) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string type_name = type ? demangled(type->name()) : "unknown";
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      text = fmt::format("panicked: uncaught exception of type {}: {}", type_name, e.what());
    } catch (...) {
      text = fmt::format("panicked: uncaught exception of type {}", type_name);
    }
  }
  run_hook(text);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void on_fatal_signal(int sig) {
  std::size_t index = 0;
  while (index < std::size(kFatalSignals) && kFatalSignals[index] != sig) ++index;
  // Logging from here is best effort: the process is going down anyway, and
  // the record of why is worth the risk.
  run_hook(fmt::format("panicked: fatal signal {} ({})", sig, strsignal(sig)));
  if (index < std::size(kFatalSignals)) {
    sigaction(sig, &g_previous_actions[index], nullptr);
  } else {
    signal(sig, SIG_DFL);
  }
  raise(sig);
}

}  // namespace

void install_panic_hook(PanicHook hook) {
  g_hook.store(hook);
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_previous_terminate = std::set_terminate(&on_terminate);

  // A stack overflow needs a stack of its own to report from.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof(alt_stack);
  sigaltstack(&ss, nullptr);

  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = &on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
  }
}

void fatal_stop(std::string_view message, std::source_location where) {
  std::string text = fmt::format("panicked at {}:{}:{}:\n{}", short_file(where.file_name()), where.line(),
                                 where.column(), message);
  run_hook(text);
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

std::string capture_backtrace() {
  void* frames[128];
  int count = backtrace(frames, 128);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    std::string line = symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
    // "binary(mangled+0x1f) [0x...]": show the function's readable name.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      line = line.substr(0, open + 1) + demangled(mangled.c_str()) + line.substr(plus);
    }
    if (!out.empty()) out += '\n';
    out += fmt::format("{:>3}: {}", i - 1, line);
  }
  return out;
}

}  // namespace quarn::cli
