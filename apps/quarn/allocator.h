// The process's memory allocator (mimalloc) and its memory-trim hook.
//
// Every C++ allocation of the executable goes through mimalloc; on the first
// one the allocator's options are applied (`apply_options`). Builds with the
// sanitizers keep the platform allocator.
#pragma once

namespace quarn::app::allocator {

// Whether the allocator's options were applied. A plain flag: the first
// allocation happens on the main thread before any other thread exists, and
// applying the options twice is harmless.
inline bool tagged = false;

// Tags the memory mapped from the system (tag 254) and purges freed memory at
// once; sets `tagged`.
void apply_options();

// Returns unused memory to the operating system, forcefully: the engine's
// memory-trim hook, called after it releases large structures. Safe from any
// thread.
void trim();

}  // namespace quarn::app::allocator
