// `mirravel headless` as a real process on a scratch data directory and a
// free port, with the status command and an RPC client beside it.
#include "headless_fixture.h"
#include "rpc/client.h"
#include "rpc/connect.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::app {
namespace {

TEST_F(Headless, StatusSeesItAndASecondEngineIsRefused) {
  start();
  auto status = mirravel({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Mode:     local only\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Auth:     signed out (optional in local-only mode)\n"), std::string::npos);
  EXPECT_NE(status.out.find("Engine:   running (pid " + std::to_string(pid_) + ")\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("IPC:      listening on 127.0.0.1:" + std::to_string(port_) + "\n"), std::string::npos);

  const std::string token = read_file(data_dir() / "ipc-token");
  auto second = mirravel({"headless"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Error: another mirravel engine is already running on " + data_dir().string() + " (pid " +
                            std::to_string(pid_) +
                            "); stop it or use a different data dir (MIRRAVEL_LIGHT_DATA_DIR)"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(read_file(data_dir() / "ipc-token"), token);  // the running engine's tokens stay
  EXPECT_EQ(mirravel({"status"}).status, 0);

  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(6s), 0);
  auto after = mirravel({"status"});
  EXPECT_NE(after.out.find("Engine:   not running\n"), std::string::npos) << after.out;
}

TEST_F(Headless, StopEngineOverRpcEndsIt) {
  start();
  rt::Runtime runtime;
  auto answer = rt::block_on(runtime.handle(), [&]() -> boost::asio::awaitable<std::string> {
    auto client = co_await rpc::connect_ipc(data_dir(), port_);
    if (!client) co_return client.error().message();
    auto ready = co_await client->call("EngineReady", json::Object());
    if (!ready || *ready != json::Value(json::Object{{"ready", true}})) co_return "not ready";
    auto info = co_await client->call("EngineInfo", json::Object());
    if (!info || info->at("workspaceScope") != "local" || info->at("capabilities").as_array().size() != 15) {
      co_return "bad engine info";
    }
    auto stop = co_await client->call("StopEngine", json::Object());
    co_return stop ? std::string("ok") : stop.error().message();
  }());
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(wait_exit(10s), 0) << read_file(out_file());
  EXPECT_NE(read_file(out_file()).find("engine stopped"), std::string::npos);
}

}  // namespace
}  // namespace quarn::app
