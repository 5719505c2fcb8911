// The runtime's Asio executor, for Asio objects (sockets, descriptors,
// timers of Asio's own) that tasks use. Their completions resume the awaiting
// task on the task's own strand, whatever executor the object was made with.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "rt/runtime.h"

namespace quarn::rt {

// The io_context executor of `rt`. Thread-safe.
boost::asio::any_io_executor io_executor(const Handle& rt);

}  // namespace quarn::rt
