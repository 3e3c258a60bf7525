/*
 * Checks how the output of a module list command becomes an inventory of one box. Raw text and an
 * exit status go through read_box_reply and then inventory_from_result, so both steps are tested
 * as a chain without ssh. The tests cover how list elements are merged, typed and split, and how
 * refusals and failed commands end up as a state and a detail.
 */
#include <gtest/gtest.h>

#include "panel/modules/box_inventory.h"
#include "panel/modules/box_reply.h"

namespace box_inventory_test {

using kel::driver::modules::BoxInventory;
using kel::driver::modules::BoxModule;
using kel::driver::modules::inventory_from_result;
using kel::driver::modules::read_box_reply;
using nlohmann::json;

// The address is fixed here because the reply text does not carry it; status is the command's exit
// code.
BoxInventory inventory(const std::string& output, int status = 0) {
  return inventory_from_result("10.77.0.2", read_box_reply(output, status));
}

TEST(BoxInventory, LaterDuplicatesWinAndElementsWithoutATextIdAreSkipped) {
  // Five elements leave one entry: the second has no id, the third has a number, the fourth is not
  // an object, and the last replaces the first.
  const BoxInventory inv = inventory(
      R"({"ok":true,"sdk":"1.2.0","platform":"linux-arm64","modules":[{"id":"a.b"},{"version":"9.9.9"},{"id":7},)"
      R"("x",{"id":"a.b","version":"2.0.0"}]})");
  EXPECT_EQ(inv.ip, "10.77.0.2");
  EXPECT_EQ(inv.state, "ok");
  EXPECT_EQ(inv.detail, "");
  EXPECT_EQ(inv.sdk, "1.2.0");
  EXPECT_EQ(inv.platform, "linux-arm64");
  ASSERT_EQ(inv.modules.size(), 1u);
  const BoxModule& m = inv.modules.at("a.b");
  EXPECT_EQ(m.version, "2.0.0");
  // Absent enabled and ok read as true, while an absent has_mixer_parts reads as false.
  EXPECT_TRUE(m.enabled);
  EXPECT_TRUE(m.ok);
  EXPECT_FALSE(m.has_mixer_parts);
  EXPECT_TRUE(m.modes.is_null());
  EXPECT_TRUE(m.config.is_null());
}

TEST(BoxInventory, PrivateConfigKeysAreSplitOff) {
  const BoxInventory inv = inventory(
      R"({"ok":true,"modules":[{"id":"a.b","config":{"_user_disabled":true}},)"
      R"({"id":"c.d","enabled":false,"config":{"gain":3,"_disabled_reason":"version_mismatch"}},)"
      R"({"id":"e.f","config":{"_user_disabled":"yes","x":1}}]})");
  const BoxModule& a = inv.modules.at("a.b");
  EXPECT_FALSE(a.enabled);
  // Once its only key is split off, config is null and not an empty object. The same key turns
  // enabled off although the element has no enabled member.
  EXPECT_TRUE(a.config.is_null());
  EXPECT_EQ(a.raw_config, json({{"_user_disabled", true}}));
  const BoxModule& c = inv.modules.at("c.d");
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.config, json({{"gain", 3}}));
  EXPECT_EQ(c.raw_config["_disabled_reason"], "version_mismatch");
  EXPECT_TRUE(inv.modules.at("e.f").enabled);  // a text _user_disabled reads as absent
}

TEST(BoxInventory, RuntimeAndModesAreTakenOnlyAsArrays) {
  const BoxInventory inv = inventory(
      R"({"ok":true,"modules":[{"id":"a.b","runtime":{"pid":1},"modes":[]},)"
      R"({"id":"c.d","runtime":[],"modes":[{"id":"m"}]}]})");
  EXPECT_TRUE(inv.modules.at("a.b").runtime.is_null());
  // An empty modes array becomes null, but an empty runtime array below stays an array.
  EXPECT_TRUE(inv.modules.at("a.b").modes.is_null());
  EXPECT_EQ(inv.modules.at("c.d").runtime, json::array());
  EXPECT_EQ(inv.modules.at("c.d").modes, json::parse(R"([{"id":"m"}])"));
}

TEST(BoxInventory, MembersOfTheWrongTypeTakeTheirDefaults) {
  const BoxInventory inv = inventory(
      R"({"ok":true,"sdk":5,"platform":null,"modules":[{"id":"a.b","version":2,"ok":"no","enabled":0,)"
      R"("has_mixer_parts":"yes","name":["n"],"config":"text","reason":{}}]})");
  EXPECT_EQ(inv.state, "ok");
  EXPECT_EQ(inv.sdk, "");
  const BoxModule& m = inv.modules.at("a.b");
  EXPECT_EQ(m.version, "");
  EXPECT_TRUE(m.ok);
  EXPECT_TRUE(m.enabled);
  EXPECT_FALSE(m.has_mixer_parts);
  EXPECT_TRUE(m.raw_config.is_null());
  EXPECT_TRUE(inventory(R"({"ok":true,"modules":{"id":"a.b"}})").modules.empty());
}

TEST(BoxInventory, RefusalsAndFailedCommands) {
  const BoxInventory refused = inventory(R"({"ok":false,"error":"нет места"})");
  EXPECT_EQ(refused.state, "unreachable");
  EXPECT_EQ(refused.detail, "нет места");
  // The text "true" is not the boolean, so this is a refusal; without a text error the fixed
  // detail is used.
  EXPECT_EQ(inventory(R"({"ok":"true"})").detail, "коробка отказала");
  EXPECT_EQ(inventory(R"({"error":3})").detail, "коробка отказала");
  const BoxInventory unsupported = inventory("stagebox-shell: без поддержки модулей\n", 1);
  EXPECT_EQ(unsupported.state, "unsupported");
  EXPECT_EQ(unsupported.detail, "stagebox-shell: без поддержки модулей");
  EXPECT_TRUE(unsupported.modules.empty());
  const BoxInventory bad_bytes = inventory("{\"ok\":true,\"modules\":[{\"id\":\"a.b\",\"name\":\"\xc0\"}]}\n");
  // The byte 0xC0 is never valid UTF-8; it comes back as U+FFFD and the module is kept.
  EXPECT_EQ(bad_bytes.modules.at("a.b").name, "\xEF\xBF\xBD");
}

}  // namespace box_inventory_test
