#include "engine/rpc/agent_gate.h"

#include "base/testing/captured_log.h"
#include "proto/entities.h"
#include "rpc/caller.h"
#include "rpc_surface_util.h"

namespace quarn::engine::rpc {
namespace {

using testing::js;

class AgentGateTest : public testing::RpcSurfaceTest {
 protected:
  AgentGateTest() { e = engine("d1"); }

  // The gate's answer for a call made by `who`: the parameters' JSON or the error text.
  std::expected<json::Value, std::string> gate(qrpc::Caller who, std::string_view method, std::string_view params) {
    auto r = run(qrpc::with_caller(who, [&]() -> boost::asio::awaitable<std::expected<json::Value, qrpc::RpcError>> {
      co_return gate_agent_request(*e, method, js(params));
    }()));
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
  }
  static qrpc::Caller agent(std::optional<std::string> chat) { return qrpc::Caller::agent(std::move(chat)); }

  static proto::ChatConfig config(proto::SandboxLevel s, proto::AccessMode a) {
    proto::ChatConfig c;
    c.sandbox = s;
    c.access = a;
    return c;
  }

  ::quarn::testing::CapturedLog log{"quarn_engine::rpc::agent_gate"};
  std::shared_ptr<EngineRpc> e;
};

TEST_F(AgentGateTest, NewChatsAreCappedAtTheCreatorsAccess) {
  using proto::AccessMode;
  using proto::SandboxLevel;
  registry->add_chat("plain", "d1");  // default settings: workspace-write, full access
  registry->add_chat("careful", "d1", config(SandboxLevel::kWorkspaceWrite, AccessMode::kAuto));

  auto capped = gate(agent("plain"), "Mutate",
                     R"({"op":"createChat","config":{"harness":"codex","sandbox":"danger-full-access","access":"full-access"}})");
  EXPECT_EQ(capped.value(),
            js(R"({"op":"createChat","config":{"harness":"codex","sandbox":"workspace-write","access":"full-access"}})"));
  EXPECT_EQ(log.with("agents: a new chat's access capped at its creator's").size(), 1u);

  // Missing levels are written as the ceiling.
  EXPECT_EQ(gate(agent("careful"), "Mutate", R"({"op":"createChat","config":{}})").value(),
            js(R"({"op":"createChat","config":{"sandbox":"workspace-write","access":"auto"}})"));
  // No chat named: untouched; a config that is no object is refused either way.
  EXPECT_EQ(gate(agent(std::nullopt), "Mutate", R"({"op":"createChat","config":{"sandbox":"danger-full-access"}})").value(),
            js(R"({"op":"createChat","config":{"sandbox":"danger-full-access"}})"));
  for (std::string_view p : {R"({"op":"createChat","config":"x"})", R"({"op":"createChat"})"}) {
    EXPECT_EQ(gate(agent(std::nullopt), "Mutate", p).error(),
              "An agent's new chat names its config (harness, sandbox, access)");
  }
}

TEST_F(AgentGateTest, MutationsOtherThanCreateRenameArchiveAreRefused) {
  registry->add_chat("c1", "d1");
  for (std::string_view op : {"renameChat", "markChatSeen", "setChatArchived"}) {
    std::string p = std::string(R"({"op":")") + std::string(op) + R"("})";
    EXPECT_TRUE(gate(agent("c1"), "Mutate", p).has_value()) << op;
  }
  EXPECT_EQ(gate(agent("c1"), "Mutate", R"({"op":"deleteChat"})").error(),
            "An agent can't deleteChat: only create, rename or archive chats (the person changes the rest in Mirravel)");
  EXPECT_EQ(gate(agent("c1"), "Mutate", R"({"op":7})").error(),
            "An agent can't : only create, rename or archive chats (the person changes the rest in Mirravel)");
  // The app passes untouched.
  EXPECT_EQ(gate(qrpc::Caller::app(), "Mutate", R"({"op":"deleteChat"})").value(), js(R"({"op":"deleteChat"})"));
}

TEST_F(AgentGateTest, CommandsNeedFullAccessAndStayInTheOwnChat) {
  using proto::AccessMode;
  using proto::SandboxLevel;
  registry->add_chat("full", "d1");
  registry->add_chat("sup", "d1", config(SandboxLevel::kWorkspaceWrite, AccessMode::kSupervised));
  const std::string refusal =
      "A command runs as the person, unconfined: only a chat with full access runs one. Ask the person to give this "
      "chat full access, or to run it themselves";

  EXPECT_EQ(gate(agent("full"), "RunCommand", R"({"chatId":"other","command":"ls"})").value(),
            js(R"({"chatId":"full","command":"ls"})"));
  EXPECT_EQ(gate(agent("sup"), "ReadCommandOutput", R"({"id":"x"})").error(), refusal);
  EXPECT_EQ(gate(agent("ghost"), "RunCommand", "{}").error(), refusal);  // no row: read-only, supervised
  EXPECT_TRUE(gate(agent(std::nullopt), "RunCommand", R"({"command":"ls"})").has_value());

  EXPECT_EQ(gate(agent("sup"), "AwaitBackground", R"({"chatId":"other"})").value(), js(R"({"chatId":"sup"})"));
  EXPECT_EQ(gate(agent(std::nullopt), "AwaitBackground", "{}").error(),
            "Only an agent running in a Mirravel chat waits on its work");
}

TEST_F(AgentGateTest, ApprovalsFromChatsWithoutFullAccessAreRefused) {
  using proto::AccessMode;
  using proto::SandboxLevel;
  registry->add_chat("auto", "d1", config(SandboxLevel::kWorkspaceWrite, AccessMode::kAuto));
  registry->add_chat("voice-orchestrator-1", "d1", config(SandboxLevel::kReadOnly, AccessMode::kSupervised));
  const std::string refusal =
      "This chat isn't in full access, so it can't approve what another chat asks: tell the person, who answers it "
      "in that chat";
  struct Case {
    std::string_view chat;
    std::string_view labels;
    bool refused;
  };
  const Case cases[] = {
      {"auto", R"([" Yes "])", true},
      {"auto", R"(["Allow"])", true},     // anything but "no" approves
      {"auto", R"(["no", "NO "])", false},
      {"auto", "[]", true},                // no labels: counted as approving
      {"voice-orchestrator-1", R"(["yes"])", false},
  };
  for (const Case& c : cases) {
    std::string p = std::string(R"({"chatId":"t","command":{"kind":"respondInput","answers":[{"labels":)") +
                    std::string(c.labels) + "}]}}";
    auto r = gate(agent(std::string(c.chat)), "QueueCommand", p);
    if (c.refused) {
      EXPECT_EQ(r.error(), refusal) << c.chat << " " << c.labels;
    } else {
      EXPECT_TRUE(r.has_value()) << c.chat << " " << c.labels;
    }
  }
}

TEST_F(AgentGateTest, VoiceOrchestratorCeilingNeedsTheChatOnThisDevice) {
  const auto supervised = config(proto::SandboxLevel::kReadOnly, proto::AccessMode::kSupervised);
  registry->add_chat("voice-orchestrator-abc", "d2", supervised);  // another device's
  // A made-up or foreign orchestrator id counts as an unknown chat.
  EXPECT_FALSE(gate(agent("voice-orchestrator-made-up"), "RunCommand", "{}").has_value());
  EXPECT_FALSE(gate(agent("voice-orchestrator-abc"), "RunCommand", "{}").has_value());
  registry->add_chat("voice-orchestrator-mine", "d1", supervised);
  EXPECT_TRUE(gate(agent("voice-orchestrator-mine"), "RunCommand", "{}").has_value());
}

TEST_F(AgentGateTest, QueuedRunsTakeTheTargetsSettingsOrTheCappedOnes) {
  proto::ChatConfig target = config(proto::SandboxLevel::kReadOnly, proto::AccessMode::kAuto);
  target.harness = *proto::HarnessId::from_slug("codex");
  target.plan = true;
  registry->add_chat("src", "d1", config(proto::SandboxLevel::kWorkspaceWrite, proto::AccessMode::kSupervised));
  registry->add_chat("dst", "d1", target, "/work/x");

  auto into_configured = gate(agent("src"), "QueueCommand",
                              R"({"chatId":"dst","command":{"kind":"run","request":{"prompt":"hi","harness":"pi","model":"m",)"
                              R"("sandbox":"danger-full-access","autoApprove":true,"mcp":{"a":1},"extraMcp":[1]}}})");
  ASSERT_TRUE(into_configured.has_value());
  const json::Object& req = into_configured->at("command").at("request").as_object();
  EXPECT_EQ(req.at("harness"), "codex");
  EXPECT_EQ(req.at("sandbox"), "read-only");
  EXPECT_EQ(req.at("access"), "auto");
  EXPECT_EQ(req.at("plan"), true);
  EXPECT_EQ(req.at("autoApprove"), false);
  EXPECT_TRUE(req.at("mcp").is_null());
  EXPECT_EQ(req.at("extraMcp"), json::Array());
  EXPECT_EQ(req.at("model"), "m");
  EXPECT_EQ(req.at("cwd"), "/work/x");
  EXPECT_NE(req.at("prompt").as_string().find("hi"), json::String::npos);

  // No such target: capped to the sender's ceiling.
  auto into_unknown = gate(agent("src"), "QueueCommand", R"({"chatId":"nope","command":{"kind":"run"}})");
  const json::Object& capped = into_unknown->at("command").at("request").as_object();
  EXPECT_EQ(capped.at("sandbox"), "workspace-write");
  EXPECT_EQ(capped.at("access"), "supervised");

  // Parameters that can't take members are refused for this request alone.
  EXPECT_EQ(gate(agent("src"), "QueueCommand", R"({"chatId":"dst","command":"x"})").error(),
            "bad params: command must be an object");
}

TEST(AgentSenderLabel, TitleAndShortId) {
  EXPECT_EQ(agent_sender_label("0123456789abcdef", std::string("  Fix login  ")), "Fix login (01234567)");
  EXPECT_EQ(agent_sender_label("0123456789abcdef", std::string("   ")), "01234567");
  EXPECT_EQ(agent_sender_label("0123456789abcdef", std::nullopt), "01234567");
  EXPECT_EQ(agent_sender_label("é1", std::nullopt), "é1");
}

}  // namespace
}  // namespace quarn::engine::rpc
