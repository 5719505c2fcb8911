// Opening the host, its reads, the published lists and the merged sessions.
#include "host_fixture.h"

#include "base/json/parse.h"
#include "crdt/document.h"
#include "crdt/value_json.h"
#include "proto/capabilities.h"
#include "proto/sidebar_pins.h"

namespace quarn::engine::workspace_host::test {
namespace {

namespace registry = doc::registry;

base::UtcTime at_ms(std::int64_t ms) { return *base::UtcTime::from_unix_millis(ms); }

proto::Device own_row(WorkspaceHost& host) {
  auto devices = host.read_devices();
  EXPECT_TRUE(devices);
  for (auto& d : *devices)
    if (d.id == host.config().device_id) return d;
  ADD_FAILURE() << "no row for this device";
  return {};
}

proto::Chat chat(std::string id, std::string device) {
  proto::Chat c;
  c.id = std::move(id);
  c.device_id = std::move(device);
  c.created_at = at_ms(1000);
  return c;
}

proto::Session session(std::string chat_id, std::string device, proto::SessionStatus status) {
  proto::Session s;
  s.chat_id = std::move(chat_id);
  s.device_id = std::move(device);
  s.status = status;
  s.updated_at = at_ms(5000);
  return s;
}

// Stores a registry replica under "registry1" as a whole base.
void store_registry(store::DocsStore& store, const registry::RegistryDoc& doc) {
  auto bytes = doc.to_bytes().value();
  ASSERT_TRUE(store.save_snapshot_base("registry1", std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// The older workspace document with one device and the given chats.
std::vector<std::uint8_t> legacy_workspace(const std::vector<std::string>& chat_ids) {
  auto doc = crdt::Document::create();
  for (const auto& id : chat_ids)
    EXPECT_TRUE(doc->get_map("chats").insert(
        id, crdt::value_from_json(json::parse_value(R"({"id":")" + id + R"(","deviceId":"dev-old","createdAt":1000})").value())));
  EXPECT_TRUE(doc->get_map("devices").insert(
      "dev-old", crdt::value_from_json(json::parse_value(R"(["dev-old","Old Mac","darwin"])").value())));
  doc->commit();
  return doc->export_snapshot().value();
}

TEST_F(HostTest, FirstOpenWritesThisDeviceRowAndAWholeBase) {
  struct Case {
    std::map<std::string, std::string> env;
    bool cloud_session;
    std::string sdk;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {{}, false, "1.0.32", {}},
      {{{"CURSOR_SDK_SHIM_EXECUTABLE", ""}}, false, "custom override (unverified)", {}},
      {{{"MIRRAVEL_LIGHT_RELAY_LAYER", "1"}}, true, "1.0.32", {"cloud-session", "chat-relay-v1"}},
      {{{"MIRRAVEL_LIGHT_RELAY_LAYER", "true"}}, false, "1.0.32", {}},
      {{{"MIRRAVEL_LIGHT_RELAY_LAYER", "01"}}, false, "1.0.32", {}},
  };
  ASSERT_EQ(proto::capabilities().size(), 15u);
  EXPECT_EQ(proto::capabilities().front(), "composer-references-v1");
  EXPECT_EQ(proto::capabilities().back(), "voice-client-media-v1");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    env_ = c.env;
    HostDeps d = deps();
    d.cloud_session = [&] { return c.cloud_session; };
    auto opened = WorkspaceHost::open(store_, config("dev-" + std::to_string(n++)), d);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->read_devices().value().size(), 1u);
    EXPECT_TRUE(opened->read_chats().value().empty());
    proto::Device row = own_row(*opened);
    EXPECT_EQ(row.name, "Laptop");
    EXPECT_EQ(row.platform, "linux");
    EXPECT_EQ(row.version, "0.3.8");
    EXPECT_EQ(row.cursor_sdk_version, c.sdk);
    auto want = proto::capabilities();
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(row.capabilities, want);
    EXPECT_EQ(row.last_seen_at, at_ms(kStartMs));
    EXPECT_EQ(row.created_at, at_ms(kStartMs));
    // The open saved the replica whole: a base and no delta after it.
    EXPECT_EQ(stored_deltas(), 0u);
    EXPECT_FALSE(opened->row_deltas_outstanding());
    store_->delete_snapshot("registry1").value();
  }
}

TEST_F(HostTest, StoredDeviceNameIsKeptUnlessBlankOrUnknown) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown-device", "Laptop"}, {"  unknown-device\n", "Laptop"}, {" \t ", "Laptop"}, {"", "Laptop"},
      {"Work Mac", "Work Mac"},     {" Work Mac ", " Work Mac "},
  };
  for (const auto& [stored, want] : cases) {
    SCOPED_TRACE(stored);
    registry::RegistryDoc saved("dev-a");
    proto::Device d;
    d.id = "dev-a";
    d.name = stored;
    d.platform = "darwin";
    d.created_at = at_ms(42000);
    saved.upsert_device(d);
    store_registry(*store_, saved);
    auto& host = open();
    proto::Device row = own_row(host);
    EXPECT_EQ(row.name, want);
    EXPECT_EQ(row.platform, "linux");
    EXPECT_EQ(row.created_at, at_ms(42000));
    EXPECT_EQ(row.last_seen_at, at_ms(kStartMs));
    host_.reset();
  }
}

TEST_F(HostTest, LegacyWorkspaceSeedsOnlyTheFirstOpenAndOldEntryIsAlwaysDeleted) {
  testing::CapturedLog log(kLogTarget);
  auto legacy = legacy_workspace({"c1", "c2"});
  ASSERT_TRUE(store_->save_snapshot("workspace2", legacy));
  ASSERT_TRUE(store_->save_snapshot("workspace", legacy));

  auto& first = open();
  auto chats = first.read_chats().value();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].device_id, "dev-old");
  EXPECT_EQ(first.read_devices().value().size(), 2u);
  EXPECT_EQ(log.with("migrated legacy workspace doc into the registry").size(), 1u);
  EXPECT_FALSE(store_->load_snapshot("workspace").value());
  EXPECT_TRUE(store_->load_snapshot("workspace2").value());
  host_.reset();

  // A later open reads the saved registry, not the still stored legacy bytes.
  ASSERT_TRUE(store_->save_snapshot("workspace2", legacy_workspace({"c1", "c2", "c3"})));
  ASSERT_TRUE(store_->save_snapshot("workspace", legacy));
  auto& second = open();
  EXPECT_EQ(second.read_chats().value().size(), 2u);
  EXPECT_EQ(log.with("migrated legacy workspace doc into the registry").size(), 1u);
  EXPECT_FALSE(store_->load_snapshot("workspace").value());
}

TEST_F(HostTest, UnreadableLegacyBytesStartEmptyWithAWarning) {
  testing::CapturedLog log(kLogTarget);
  ASSERT_TRUE(store_->save_snapshot("workspace2", std::vector<std::uint8_t>{1, 2, 3, 4}));
  auto& host = open();
  EXPECT_TRUE(host.read_chats().value().empty());
  EXPECT_EQ(host.read_devices().value().size(), 1u);
  EXPECT_EQ(log.with("legacy workspace import failed; starting empty").size(), 1u);
}

TEST_F(HostTest, OpenFailures) {
  // A damaged saved replica fails the open with the document's reason.
  ASSERT_TRUE(store_->save_snapshot_base("registry1", std::vector<std::uint8_t>{'{', 'x'}));
  auto damaged = WorkspaceHost::open(store_, config(), deps());
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().message().starts_with("registry snapshot load failed: json: ")) << damaged.error().message();

  // A database that cannot be read fails it with the store's reason.
  sql("DROP TABLE row_deltas;");
  auto broken = WorkspaceHost::open(store_, config(), deps());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<core::EngineError::Store>()) << broken.error().message();
  EXPECT_TRUE(broken.error().message().starts_with("store: ")) << broken.error().message();
}

TEST_F(HostTest, DeltasThatStopEarlyAreFoldedIntoTheOpensWholeSave) {
  testing::CapturedLog log(kLogTarget);
  registry::RegistryDoc saved("dev-a");
  EXPECT_TRUE(saved.upsert_chat(chat("c1", "dev-a")));
  const std::string bytes = saved.to_bytes().value();
  auto token = store_->save_snapshot_base("registry1", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_TRUE(token);
  ASSERT_TRUE(store_->append_row_delta("registry1", *token, std::vector<std::uint8_t>{'{', '!'}).value());
  auto& host = open();
  EXPECT_EQ(log.with("registry deltas stop early; the next save is whole").size(), 1u);
  EXPECT_EQ(host.read_chats().value().size(), 1u);
  EXPECT_EQ(stored_deltas(), 0u);
}

TEST_F(HostTest, OpenGoesOnWhenItsWholeSaveFailsAndTheNextSaveIsWhole) {
  testing::CapturedLog log(kLogTarget);
  refuse_writes(true);
  auto& host = open();
  EXPECT_EQ(log.with("registry snapshot save failed").size(), 1u);
  EXPECT_FALSE(store_->load_row_deltas("registry1").value());
  allow_writes();
  edit(host, [](registry::RegistryDoc& doc) { doc.rename_device("dev-a", "Later"); });
  ASSERT_TRUE(host.save_registry(false));
  EXPECT_TRUE(stored_has("Later"));
  EXPECT_EQ(stored_deltas(), 0u);
  EXPECT_FALSE(host.row_deltas_outstanding());
}

TEST_F(HostTest, HostWithoutEdgeIsSyncedLocalAndNeverBeats) {
  auto& host = open();
  EXPECT_TRUE(host.registry_synced());
  EXPECT_FALSE(host.sync_status());
  EXPECT_FALSE(host.reconnect_state());
  EXPECT_TRUE(host.synced_watch().get());
  EXPECT_FALSE(room_);
  auto devices = host.devices_watch();
  clock_->advance(61s);
  EXPECT_EQ(clock_->armed(), 0u);
  EXPECT_FALSE(devices.has_changed());
}

TEST_F(HostTest, EdgeStartsTheRoomAndTheBeatRepublishesDevices) {
  auto& host = open(edge_config());
  ASSERT_TRUE(room_);
  EXPECT_EQ(room_->connector.url, "wss://edge.example/registry/org1/ws");
  EXPECT_EQ(room_->connector.connection, "conn");
  EXPECT_EQ(room_->org_id, "org1");
  EXPECT_EQ(room_->replica, host.replica());
  EXPECT_FALSE(host.read([](const registry::RegistryDoc& doc) { return doc.local_only(); }));
  EXPECT_FALSE(host.registry_synced());
  EXPECT_EQ(host.sidebar_preferences_snapshot(), proto::SidebarPreferencesState{});
  client_->synced = true;
  EXPECT_TRUE(host.registry_synced());
  auto sidebar = host.sidebar_preferences_snapshot();
  EXPECT_TRUE(sidebar.synced);
  EXPECT_EQ(sidebar.revision, 1u);
  EXPECT_EQ(host.reconnect_state(), (ReconnectState{3, "dropped"}));

  // The beat falls on the next wall-clock multiple of 15 s, 8 s away.
  auto devices = host.devices_watch();
  ASSERT_TRUE(clock_->wait_armed(1));
  clock_->advance(7900ms);
  EXPECT_FALSE(devices.has_changed());
  clock_->advance(100ms);
  EXPECT_TRUE(eventually([&] { return devices.has_changed(); }));
  EXPECT_TRUE(eventually([&] { return host.synced_watch().get(); }));

  // The room task clears only its own client.
  host.clear_registry_client(std::make_shared<FakeClient>().get());
  EXPECT_TRUE(host.sync_status());
  host.clear_registry_client(client_.get());
  EXPECT_FALSE(host.sync_status());
  host.set_registry_client(client_);
  host.disconnect_edge();
  EXPECT_FALSE(host.sync_status());
  EXPECT_FALSE(host.registry_synced());
}

TEST_F(HostTest, FirstBeatLessThanATenthAwayMovesOnePeriodOn) {
  wall_.set_ms(kStartMs + 7950);  // 50 ms before a multiple of 15 s
  open(edge_config());
  ASSERT_TRUE(eventually([&] { return clock_->next_deadline().has_value(); }));
  EXPECT_EQ(*clock_->next_deadline() - clock_->now(), 15050ms);
}

TEST(RoomConnector, UrlFromTheEdgeBase) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
      {"https://edge.example", std::nullopt, "wss://edge.example/registry/o/ws"},
      {"http://127.0.0.1:8080///", std::nullopt, "ws://127.0.0.1:8080/registry/o/ws"},
      {"https://edge.example/base/", "a=1", "wss://edge.example/base/registry/o/ws?a=1"},
  };
  for (const auto& [base, query, want] : cases) {
    auto c = room_connector(base, "second", nullptr, "/registry/o/ws", query);
    EXPECT_EQ(c.url, want);
    EXPECT_EQ(c.connection, "second");
  }
}

TEST_F(HostTest, CredentialsGoneOnlyWhenSignedOut) {
  auto& host = open(edge_config());
  const std::vector<std::pair<std::optional<core::TokenError>, bool>> cases = {
      {std::nullopt, false},
      {core::TokenError{core::TokenError::Kind::kTemporarilyUnavailable, "busy"}, false},
      {core::TokenError{core::TokenError::Kind::kSignedOut, ""}, true},
  };
  for (const auto& [answer, gone] : cases) {
    tokens_->answer = answer;
    EXPECT_EQ(rt::block_on(runtime_.handle(), host.credentials_gone()), gone);
  }
}

TEST_F(HostTest, IsHostAndMarkChanged) {
  auto& host = open(edge_config());
  host.change([](registry::RegistryDoc& doc) {
    EXPECT_TRUE(doc.upsert_chat(chat("mine", "dev-a")));
    EXPECT_TRUE(doc.upsert_chat(chat("theirs", "dev-b")));
  });
  EXPECT_TRUE(host.is_host("mine"));
  EXPECT_FALSE(host.is_host("theirs"));
  EXPECT_TRUE(host.is_host("unknown"));
  {
    // A row the registry holds but cannot read (another device's, here, with
    // a creation time that is no time): not this device's chat to run.
    testing::CapturedLog log(kLogTarget);
    edit(host, [](registry::RegistryDoc& doc) {
      registry::RegistryRow row;
      row.kind = "chats";
      row.id = "garbled";
      row.fields = {{"id", json::Value("garbled")},
                    {"deviceId", json::Value("dev-b")},
                    {"createdAt", json::Value("not a time")}};
      doc.put_row(row);
    });
    EXPECT_FALSE(host.chat("garbled").value().has_value());
    EXPECT_FALSE(host.is_host("garbled"));
    const auto failed = log.with("registry chat read failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("garbled"), std::string::npos) << failed[0];
  }

  // Every change flags a save, moves the counter and asks the client to push.
  const int pushes = client_->pushes;
  auto changes = host.changes_watch();
  host.inner()->save_soon = false;
  EXPECT_TRUE(host.change([](registry::RegistryDoc& doc) { return doc.rename_chat("mine", "New"); }));
  EXPECT_TRUE(host.inner()->save_soon.load());
  EXPECT_TRUE(changes.has_changed());
  EXPECT_EQ(client_->pushes, pushes + 1);
}

TEST_F(HostTest, RecordSessionSkipsDeletedChats) {
  auto& host = open();
  host.change([](registry::RegistryDoc& doc) {
    EXPECT_TRUE(doc.upsert_chat(chat("live", "dev-a")));
    EXPECT_TRUE(doc.upsert_chat(chat("gone", "dev-a")));
    doc.delete_chat("gone");
  });
  EXPECT_TRUE(host.chat_deleted("gone"));
  EXPECT_FALSE(host.chat_deleted("live"));
  EXPECT_FALSE(host.chat_deleted("never"));
  host.record_session(session("live", "dev-a", proto::SessionStatus::kWorking));
  host.record_session(session("gone", "dev-a", proto::SessionStatus::kWorking));
  auto sessions = host.read_sessions().value();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].chat_id, "live");
}

TEST_F(HostTest, PublishReadsOnlyChangedKindsAndWakesOnlyOnDifference) {
  auto& host = open();
  edit(host, [](registry::RegistryDoc& doc) {
    proto::Space s;
    s.id = "s1";
    s.device_id = "dev-a";
    s.path = "/w/app";
    s.repository_id = "github.com/o/app";
    s.created_at = at_ms(1000);
    doc.upsert_space(s);
  });
  // The first publish reads everything; the channels already hold the lists
  // read at open, so only the new space wakes anyone.
  auto chats = host.chats_watch();
  auto spaces = host.spaces_watch();
  auto devices = host.devices_watch();
  auto sessions = host.sessions_watch();
  EXPECT_EQ(host.publish_lists(false), (PublishReport{true, true, true, true}));
  EXPECT_FALSE(chats.has_changed());
  EXPECT_TRUE(spaces.get_and_update().size() == 1);
  EXPECT_FALSE(devices.has_changed());

  // Nothing changed: nothing read, nobody woken.
  EXPECT_EQ(host.publish_lists(false), PublishReport{});
  EXPECT_FALSE(chats.has_changed() || spaces.has_changed() || devices.has_changed() || sessions.has_changed());

  // A shared look alone re-reads and re-sends the spaces.
  edit(host, [](registry::RegistryDoc& doc) {
    doc.local_op("repositoryLooks", registry::repository_look_id("github.com/o/app"), registry::OpKind::kUpsert,
                 {{"name", json::Value("Shared name")}});
  });
  EXPECT_EQ(host.publish_lists(false), (PublishReport{false, false, false, true}));
  ASSERT_TRUE(spaces.has_changed());
  EXPECT_EQ(spaces.get_and_update()[0].name, "Shared name");

  // A forced publish re-sends the devices even when unchanged.
  EXPECT_EQ(host.publish_lists(true), (PublishReport{false, false, true, false}));
  EXPECT_TRUE(devices.has_changed());
  EXPECT_FALSE(chats.has_changed() || sessions.has_changed());

  // A changed chat wakes the chat watchers with the new list.
  edit(host, [](registry::RegistryDoc& doc) { EXPECT_TRUE(doc.upsert_chat(chat("c1", "dev-a"))); });
  EXPECT_EQ(host.publish_lists(false), (PublishReport{true, false, false, false}));
  EXPECT_EQ(chats.get_and_update().size(), 1u);
}

TEST_F(HostTest, PinCleanupRunsOnlyWhenSyncedOffCloud) {
  struct Case {
    std::string platform;
    bool synced;
    bool cleans;
  };
  for (const auto& c : std::vector<Case>{{"cloud", true, false}, {"darwin", false, false}, {"darwin", true, true}}) {
    SCOPED_TRACE(c.platform + (c.synced ? " synced" : ""));
    store_->delete_snapshot("registry1").value();
    client_->synced = c.synced;
    auto& host = open(edge_config(c.platform));
    EXPECT_EQ(host.sidebar_watch().get().revision, 0u);
    // A pin whose chat is gone (the pin write makes the preference row).
    edit(host, [](registry::RegistryDoc& doc) {
      EXPECT_TRUE(doc.upsert_chat(chat("ghost", "dev-a")));
      proto::SidebarPinChange pin;
      pin.session_id = "ghost";
      EXPECT_TRUE(doc.change_sidebar_pin(pin));
      doc.delete_chat("ghost");
    });
    host.publish_lists(false);
    auto state = host.sidebar_preferences_snapshot();
    EXPECT_EQ(state.synced, c.synced);
    EXPECT_EQ(state.pinned_session_ids.empty(), c.cleans);
    EXPECT_TRUE(state.initialized);
    host_.reset();
    room_.reset();
  }
}

TEST_F(HostTest, FirstSyncedPublishCreatesThePreferenceRow) {
  client_->synced = true;
  auto& host = open(edge_config());
  EXPECT_FALSE(host.read([](const registry::RegistryDoc& doc) { return doc.effective_row("preferences", "sidebarPins"); }));
  auto sidebar = host.sidebar_watch();
  auto changes = host.changes_watch();
  host.publish_lists(false);
  EXPECT_TRUE(changes.has_changed());
  auto row = host.read([](const registry::RegistryDoc& doc) { return doc.effective_row("preferences", "sidebarPins"); });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->fields.at("initialized"), json::Value(true));
  auto state = sidebar.get_and_update();
  EXPECT_TRUE(state.initialized);
  EXPECT_TRUE(state.synced);
  EXPECT_EQ(state.revision, 1u);

  // The same state again leaves the revision alone.
  changes.get_and_update();
  host.publish_lists(false);
  EXPECT_FALSE(sidebar.has_changed());
  EXPECT_FALSE(changes.has_changed());
  EXPECT_EQ(host.sidebar_preferences_snapshot().revision, 1u);

  // On a Cloud machine the row is never created.
  host_.reset();
  room_.reset();
  store_->delete_snapshot("registry1").value();
  auto& cloud = open(edge_config("cloud"));
  cloud.publish_lists(false);
  EXPECT_FALSE(cloud.read([](const registry::RegistryDoc& doc) { return doc.effective_row("preferences", "sidebarPins"); }));
  EXPECT_EQ(cloud.sidebar_preferences_snapshot().revision, 1u);  // synced turned true
}

TEST(MergeSessions, LocalWinsOwnStaleRowsDropAndOrderIsByteWise) {
  using S = proto::SessionStatus;
  const std::vector<proto::Session> reg = {
      session("b", "dev-b", S::kIdle),     session("a", "dev-a", S::kIdle),   // own row: dropped
      session("ab", "dev-c", S::kIdle),    session("ab", "dev-b", S::kErrored),  // later wins
      session("Z", "dev-b", S::kWorking),
  };
  const std::vector<proto::Session> local = {session("b", "dev-a", S::kWorking)};
  auto merged = merge_sessions("dev-a", reg, local);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].chat_id, "Z");
  EXPECT_EQ(merged[1].chat_id, "ab");
  EXPECT_EQ(merged[1].status, S::kErrored);
  EXPECT_EQ(merged[2].chat_id, "b");
  EXPECT_EQ(merged[2].device_id, "dev-a");
}

TEST_F(HostTest, MergedSessionsWatchFollowsBothSources) {
  auto& host = open();
  edit(host, [](registry::RegistryDoc& doc) {
    EXPECT_TRUE(doc.upsert_chat(chat("c1", "dev-b")));
    EXPECT_TRUE(doc.upsert_session(session("c1", "dev-b", proto::SessionStatus::kIdle)));
  });
  host.publish_lists(false);
  auto [local_tx, local_rx] = rt::watch(std::vector<proto::Session>{});
  auto merged = host.merged_sessions_watch(local_rx);
  ASSERT_EQ(merged.get().size(), 1u);
  EXPECT_EQ(merged.get()[0].device_id, "dev-b");

  local_tx.send({session("c1", "dev-a", proto::SessionStatus::kWorking)});
  ASSERT_TRUE(eventually([&] { return merged.has_changed(); }));
  auto list = merged.get_and_update();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].device_id, "dev-a");

  // A task ends with its local source, another once nobody holds its
  // receiver at its next send.
  auto [other_tx, other_rx] = rt::watch(std::vector<proto::Session>{});
  std::optional<rt::WatchReceiver<std::vector<proto::Session>>> dropped(host.merged_sessions_watch(other_rx));
  ASSERT_TRUE(eventually([&] { return runtime_.live_tasks() == 3; }));  // the worker and two merges
  local_tx.close();
  EXPECT_TRUE(eventually([&] { return runtime_.live_tasks() == 2; }));
  dropped.reset();
  other_tx.send({});
  EXPECT_TRUE(eventually([&] { return runtime_.live_tasks() == 1; }));
}

TEST_F(HostTest, LocalFoldersListsThisDevicesFoldersOnce) {
  auto& host = open();
  host.change([](registry::RegistryDoc& doc) {
    auto a = chat("c1", "dev-a");
    a.cwd = "/w/app";
    auto b = chat("c2", "dev-a");
    b.cwd = "/w/zeta";
    auto other = chat("c3", "dev-b");
    other.cwd = "/elsewhere";
    for (const auto& c : {a, b, other, chat("c4", "dev-a")}) EXPECT_TRUE(doc.upsert_chat(c));
    proto::Space s;
    s.id = "s1";
    s.device_id = "dev-a";
    s.path = "/w/app";
    s.created_at = at_ms(1000);
    doc.upsert_space(s);
    s.id = "s2";
    s.path = "/w/api";
    doc.upsert_space(s);
  });
  EXPECT_EQ(local_folders(host, "dev-a"), (std::vector<std::string>{"/w/api", "/w/app", "/w/zeta"}));
}

}  // namespace
}  // namespace quarn::engine::workspace_host::test
