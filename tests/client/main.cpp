// quarn_drive: drives one turn of a running engine from the command line.
//
//   quarn_drive [--data-dir DIR] [--port PORT] turn "Say hello" [--chat ID] [--harness mock]
//
// Prints the assistant's reply as it streams, then the session's statuses on
// standard error; exits 0 when the turn completed.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/env.h"
#include "cli/paths.h"
#include "drive.h"
#include "rpc/connect.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace {

int usage() {
  std::cerr << "usage: quarn_drive [--data-dir DIR] [--port PORT] turn PROMPT [--chat ID] [--harness SLUG]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarn;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::filesystem::path data_dir = cli::paths::data_dir();
  std::uint16_t port = cli::env::ipc_port_from_env();
  drive::TurnRequest request;
  std::string command;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--data-dir" && has_value) {
      data_dir = args[++i];
    } else if (a == "--port" && has_value) {
      port = static_cast<std::uint16_t>(std::stoi(args[++i]));
    } else if (a == "--chat" && has_value) {
      request.chat_id = args[++i];
    } else if (a == "--harness" && has_value) {
      request.config.as_object()["harness"] = args[++i];
    } else if (command.empty()) {
      command = a;
    } else if (request.prompt.empty()) {
      request.prompt = a;
    } else {
      return usage();
    }
  }
  if (command != "turn" || request.prompt.empty()) return usage();
  request.on_text = [](std::string_view text) { std::cout << text << std::flush; };

  rt::Runtime runtime;
  const drive::Turn turn = rt::block_on(runtime.handle(), [&]() -> boost::asio::awaitable<drive::Turn> {
    auto client = co_await rpc::connect_ipc(data_dir, port);
    if (!client) {
      drive::Turn failed;
      failed.error = "no engine listening on 127.0.0.1:" + std::to_string(port) + " (" + client.error().message() + ")";
      co_return failed;
    }
    co_return co_await drive::run_turn(*client, std::move(request));
  }());
  std::cout << "\n";
  std::cerr << "chat " << turn.chat_id << ": ";
  for (std::size_t i = 0; i < turn.statuses.size(); ++i) std::cerr << (i ? " → " : "") << turn.statuses[i];
  std::cerr << "; reply " << (turn.reply_status.empty() ? "none" : turn.reply_status) << "\n";
  if (turn.error) {
    std::cerr << "error: " << *turn.error << "\n";
    return 1;
  }
  return turn.reply_status == "complete" ? 0 : 1;
}
