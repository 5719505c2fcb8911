// Sources: the things a task can wait on (channel receivers, watch changes,
// notifications, timers, cancellation, task completion).
//
// Every awaitable operation of this library is built from one source: the task
// looks at the source, and when it is not ready the source registers the task
// for a wake-up before it answers, so a change between the look and the
// registration is never lost. `select_biased` / `select_random` (rt/select.h)
// look at several sources in one wait.
//
// A source object belongs to one task at a time and is not thread-safe; the
// primitives behind it are.
#pragma once

namespace quarn::rt {

namespace internal {
class Waiter;
}

// Outcome of one look at a source.
enum class Poll {
  pending,  // not ready; the waiter was registered for a wake-up
  ready,    // completed; the value (if any) is held by the source
  skip,     // completed in a way that does not count (e.g. a closed channel in a select)
};

// Whether the end of a source (a closed channel, a watch whose sender is
// gone) completes a select (`counts`) or only disables that source (`skip`).
enum class OnClosed { counts, skip };

// A waitable source. Implementations register the waiter on the primitive
// they watch when they answer `pending`, and withdraw it in `unregister`.
class Source {
 public:
  virtual ~Source() = default;
  // Looks at the source once. Called only from the owning task.
  virtual Poll poll(internal::Waiter& waiter) = 0;
  // Withdraws any registration made by `poll`; called when the wait ends,
  // however it ends. Must be cheap and must not throw.
  virtual void unregister() noexcept = 0;
};

}  // namespace quarn::rt
