#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "doc/registry/registry_doc.h"
#include "proto/entities.h"
#include "proto/sidebar_pins.h"
#include "proto/workspace_records.h"
#include "registry_support.h"

namespace quarn::doc::registry {
namespace {

// Reads the change as the app sends it (a malformed one never reaches the
// registry), then applies it.
std::string run(RegistryDoc& doc, std::string_view text) {
  auto change = json::from_value<proto::SidebarPinChange>(*json::parse_value(text));
  if (!change) return "json: " + change.error().text();
  auto r = doc.change_sidebar_pin(*change);
  return r ? std::string("ok") : r.error().message();
}

std::string section(RegistryDoc& doc, std::string_view change) {
  return run(doc, std::string(R"({"action":"section","change":)") + std::string(change) + "}");
}

void add_chat(RegistryDoc& doc, const std::string& id) {
  proto::Chat c;
  c.id = id;
  c.device_id = "dev-a";
  ASSERT_TRUE(doc.upsert_chat(c));
}

std::vector<std::string> pins(const RegistryDoc& doc) {
  auto p = doc.sidebar_preferences();
  return p ? p->pinned : std::vector<std::string>{};
}

TEST(RegistrySidebarTest, PinLimitIdsAndOrder) {
  RegistryDoc doc("dev-a");
  EXPECT_FALSE(doc.sidebar_preferences());
  for (int i = 0; i < 201; ++i) add_chat(doc, "c" + std::to_string(i));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(run(doc, R"({"action":"pin","sessionId":"c)" + std::to_string(i) + "\"}"), "ok");
  EXPECT_EQ(pins(doc).size(), 200u);
  EXPECT_EQ(pins(doc).front(), "c0");
  EXPECT_EQ(pins(doc).back(), "c199");
  EXPECT_EQ(run(doc, R"({"action":"pin","sessionId":"c200"})"), "schema: You can pin up to 200 sessions");
  EXPECT_EQ(run(doc, R"({"action":"pin","sessionId":"c5","before":"c0"})"), "ok");
  EXPECT_EQ(pins(doc).front(), "c5");
  EXPECT_EQ(run(doc, R"({"action":"move","sessionId":"c5","after":"c199"})"), "ok");
  EXPECT_EQ(pins(doc).back(), "c5");

  RegistryDoc fresh("dev-a");
  add_chat(fresh, std::string(256, 'a'));
  EXPECT_EQ(run(fresh, R"({"action":"pin","sessionId":")" + std::string(257, 'a') + "\"}"),
            "schema: Invalid pinned session ID");
  EXPECT_EQ(run(fresh, R"({"action":"pin","sessionId":")" + std::string(256, 'a') + "\"}"), "ok");
  for (const char* bad : {"", "a b", "a+b", "caf\u00e9"})
    EXPECT_EQ(run(fresh, std::string(R"({"action":"unpin","sessionId":")") + bad + "\"}"),
              "schema: Invalid pinned session ID");
  EXPECT_EQ(run(fresh, R"({"action":"pin","sessionId":"ghost"})"), "schema: Session no longer exists");
  add_chat(fresh, "gone");
  ASSERT_TRUE(fresh.delete_chat("gone"));
  EXPECT_EQ(run(fresh, R"({"action":"pin","sessionId":"gone"})"), "schema: Session no longer exists");

  // Unpinning a chat never pinned writes pinned:false and leaves its location alone.
  EXPECT_EQ(run(fresh, R"({"action":"unpin","sessionId":"never"})"), "ok");
  EXPECT_FALSE(fresh.effective_row("sidebarLocations", "never"));
  EXPECT_FALSE(fresh.effective_row("sidebarPins", "never")->fields.at("pinned").as_bool());
}

TEST(RegistrySidebarTest, SectionsAndAssignment) {
  RegistryDoc doc("dev-a");
  add_chat(doc, "a");
  add_chat(doc, "b");
  EXPECT_EQ(section(doc, R"({"action":"create","id":"s1","name":")" + std::string(121, 'x') + "\"}"),
            "schema: Invalid section name or ID");
  EXPECT_EQ(section(doc, R"({"action":"create","id":"s1","name":")" + std::string(120, 'x') + "\"}"), "ok");
  EXPECT_EQ(section(doc, R"({"action":"create","id":"pinned","name":"P"})"), "schema: Invalid section name or ID");
  EXPECT_EQ(section(doc, R"({"action":"create","id":"s2","name":"   "})"), "schema: Invalid section name or ID");
  EXPECT_EQ(section(doc, R"({"action":"delete","id":"pinned"})"), "schema: Invalid section ID");
  EXPECT_EQ(section(doc, R"({"action":"create","id":"x"})"), "json: missing field `name`");
  EXPECT_TRUE(section(doc, R"({"action":"explode","id":"x"})").starts_with("json: unknown variant `explode`"));

  // Creating an existing section, even a deleted one, writes nothing.
  ASSERT_EQ(section(doc, R"({"action":"create","id":"old","name":"Old"})"), "ok");
  ASSERT_EQ(section(doc, R"({"action":"delete","id":"old"})"), "ok");
  auto count = doc.change_count();
  EXPECT_EQ(section(doc, R"({"action":"create","id":"old","name":"Again"})"), "ok");
  EXPECT_EQ(section(doc, R"({"action":"create","id":"s1","name":"Again"})"), "ok");
  EXPECT_EQ(doc.change_count(), count);
  EXPECT_EQ(section(doc, R"({"action":"assign","sessionId":"a","sectionId":"old"})"),
            "schema: Section no longer exists");

  // Assigning a pinned chat takes it off the pins, lists it there, expands the section.
  ASSERT_EQ(run(doc, R"({"action":"pin","sessionId":"a"})"), "ok");
  ASSERT_EQ(section(doc, R"({"action":"collapse","id":"s1","collapsed":true})"), "ok");
  ASSERT_EQ(section(doc, R"({"action":"assign","sessionId":"a","sectionId":"s1"})"), "ok");
  ASSERT_EQ(section(doc, R"({"action":"assign","sessionId":"b","sectionId":"s1","before":"a"})"), "ok");
  auto prefs = doc.sidebar_preferences();
  ASSERT_TRUE(prefs);
  EXPECT_TRUE(prefs->pinned.empty());
  ASSERT_EQ(prefs->sections.size(), 1u);
  EXPECT_EQ(prefs->sections[0].id, "s1");
  EXPECT_FALSE(prefs->sections[0].collapsed);
  EXPECT_EQ(prefs->sections[0].session_ids, (std::vector<std::string>{"b", "a"}));

  // Importing the same sections twice changes nothing the second time.
  const char* import = R"({"action":"import","sections":[{"id":"s3","name":"Three","session_ids":["b","zz"],)"
                       R"("collapsed":true},{"id":"s4","name":"Four","session_ids":[],"collapsed":false}]})";
  ASSERT_EQ(section(doc, import), "ok");
  count = doc.change_count();
  ASSERT_EQ(section(doc, import), "ok");
  EXPECT_EQ(doc.change_count(), count);
  prefs = doc.sidebar_preferences();
  ASSERT_EQ(prefs->sections.size(), 3u);
  EXPECT_EQ(prefs->sections[1].id, "s3");
  EXPECT_TRUE(prefs->sections[1].session_ids.empty());  // b was placed before
  EXPECT_TRUE(prefs->sections[1].collapsed);

  // Moving keys every section; the moved one goes first.
  ASSERT_EQ(section(doc, R"({"action":"move","id":"s4","before":"s1"})"), "ok");
  prefs = doc.sidebar_preferences();
  EXPECT_EQ(prefs->sections[0].id, "s4");
  EXPECT_EQ(prefs->sections[1].id, "s1");

  // Pins whose chat is gone are withdrawn after sync.
  ASSERT_EQ(run(doc, R"({"action":"pin","sessionId":"b"})"), "ok");
  ASSERT_TRUE(doc.delete_chat("b"));
  EXPECT_FALSE(*doc.reconcile_sidebar_pins(false));
  EXPECT_TRUE(*doc.reconcile_sidebar_pins(true));
  EXPECT_TRUE(doc.sidebar_preferences()->pinned.empty());
  EXPECT_FALSE(*doc.reconcile_sidebar_pins(true));
}

TEST(RegistrySidebarTest, ClocksAndLocations) {
  RegistryDoc doc("dev-a");
  // observe_row_clocks raises the clock to the newest stamp on a row.
  RegistryRow row;
  row.kind = "sidebarPins";
  row.id = "x";
  row.fields = testing::fields_of(R"({"pinned":true})");
  row.clocks = {{"pinned", "9999999999999-000007-dev-z"}};
  doc.apply_rows(1, {row});
  doc.observe_row_clocks("sidebarPins", "x");
  EXPECT_EQ(doc.clock(), (HlcClock{9999999999999, 7}));
  EXPECT_EQ(doc.tick(), "9999999999999-000008-dev-a");
  EXPECT_EQ(doc.sidebar_location("x", &row), "pinned");
  // Equal clocks: the location row decides.
  RegistryRow loc;
  loc.kind = "sidebarLocations";
  loc.id = "x";
  loc.fields = testing::fields_of(R"({"location":"s9"})");
  loc.clocks = {{"location", "9999999999999-000007-dev-z"}};
  doc.apply_rows(2, {loc});
  EXPECT_EQ(doc.sidebar_location("x", &row), "s9");
}

}  // namespace
}  // namespace quarn::doc::registry
