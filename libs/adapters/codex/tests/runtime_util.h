// A small runtime for the async tests, and an RpcClient talking over two
// pipes to the test itself: the test reads what the client writes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "harness/lossy_lines.h"
#include "harness/rpc_client.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::codex::test {

class RuntimeTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kLimit{20};

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 2, .clock = {}}};
  rt::Handle handle() const { return runtime.handle(); }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    auto r = rt::block_on(runtime.handle(), rt::timeout(runtime.clock(), kLimit, std::move(body)));
    if (!r) throw std::runtime_error("test body timed out");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
};

// The client's peer: lines the client wrote, and a pipe end to answer on.
struct PipePeer {
  harness::jsonrpc::RpcClient client;
  rt::Receiver<harness::jsonrpc::Incoming> incoming;
  harness::LossyLines written;
  int answer_fd;

  static PipePeer open(const rt::Handle& h) {
    int to_peer[2];
    int to_client[2];
    if (::pipe2(to_peer, O_CLOEXEC) != 0 || ::pipe2(to_client, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    auto started = harness::jsonrpc::RpcClient::with_stdout_observer(h, to_peer[1], to_client[0]);
    return PipePeer{std::move(started.client), std::move(started.incoming), harness::LossyLines(h, to_peer[0]),
                    to_client[1]};
  }

  ~PipePeer() {
    client.stop();
    if (answer_fd >= 0) ::close(answer_fd);
  }

  // The next line the client wrote, parsed.
  boost::asio::awaitable<json::Value> next() {
    auto line = co_await written.next_line();
    if (!line || !*line) throw std::runtime_error("client output ended");
    co_return boost::json::parse(**line);
  }
};

}  // namespace quarn::codex::test
