// Fatal stops and the process-wide panic hook.
//
// A fatal stop is for a broken invariant or a missing prerequisite the
// process can't run without ("HOME not set"): `fatal_stop` runs the panic
// hook, prints where and why on standard error and ends the process with
// status 101. Uncaught exceptions (std::terminate) and fatal signals
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) run the same hook once
// `install_panic_hook` was called, then the handler that was there before.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace quarn::cli {

// Called on the failing thread with the panic's display text (where and why).
// Must not throw.
using PanicHook = void (*)(std::string_view panic_text);

// Installs `hook` for fatal stops, std::terminate and fatal signals; the
// previous terminate and signal handlers still run after it. Call on the main
// thread at start, before other threads exist.
void install_panic_hook(PanicHook hook);

// Ends the process: runs the panic hook, prints "panicked at FILE:LINE:COL:"
// and `message` on standard error, exit status 101. Safe from any thread.
[[noreturn]] void fatal_stop(std::string_view message,
                             std::source_location where = std::source_location::current());

// The calling thread's stack, one numbered frame per line, innermost first.
[[nodiscard]] std::string capture_backtrace();

}  // namespace quarn::cli
