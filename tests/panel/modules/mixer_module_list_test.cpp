/*
 * Checks how the mixer's module list document is merged with the local module records. The tests
 * go through parse, which hands a JSON text and the records to parse_mixer_modules and returns the
 * modules and their states by id. Members of the right type in the document win; the rest comes
 * from the local record with the same id, or from defaults if there is none.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "panel/modules/mixer_module_list.h"

namespace mixer_module_list_test {

using kel::driver::modules::parse_mixer_modules;
using kel::modules::InstalledModule;
using nlohmann::json;

// Name and version differ from those the documents send, so a test can tell which side a value
// came from.
InstalledModule local_eq() {
  InstalledModule m;
  m.id = "org.example.eq";
  m.name = "Local EQ";
  m.version = "1.0.0";
  m.signer = "builder";
  m.previous_signer = "old-builder";
  m.default_mode = "local";
  m.modes = {{"local", "Local"}};
  m.requirements = {{"org.example.core", ">=1.0.0"}};
  m.has_box_parts = true;
  m.valid = true;
  return m;
}

struct Parsed {
  std::vector<InstalledModule> modules;
  std::map<std::string, std::string> states;
};

Parsed parse(const std::string& text, const std::vector<InstalledModule>& local = {local_eq()}) {
  Parsed p;
  // Both outputs are filled beforehand: the parser must replace them, and a leftover would show up
  // in the size and map checks.
  p.modules.resize(3);
  p.states["stale"] = "x";
  parse_mixer_modules(json::parse(text), local, p.modules, p.states);
  return p;
}

TEST(MixerModuleList, ServerValuesOverrideTheLocalRecordAndTheRestIsKept) {
  const Parsed p = parse(R"({"ok":true,"modules":[{"id":"org.example.eq","version":"1.1.0","name":"EQ",
      "ok":false,"enabled":false,"reason":"bad","reason_code":"sig","state":"failed"}]})");
  ASSERT_EQ(p.modules.size(), 1u);
  const InstalledModule& m = p.modules[0];
  EXPECT_EQ(m.version, "1.1.0");
  EXPECT_EQ(m.name, "EQ");
  EXPECT_FALSE(m.valid);
  EXPECT_FALSE(m.enabled);
  // The document's reason lands in error, just as its ok lands in valid.
  EXPECT_EQ(m.error, "bad");
  EXPECT_EQ(m.reason_code, "sig");
  // The document does not mention the fields from here on, so they keep their local values.
  EXPECT_EQ(m.signer, "builder");
  EXPECT_EQ(m.previous_signer, "old-builder");
  ASSERT_EQ(m.requirements.size(), 1u);
  EXPECT_TRUE(m.has_box_parts);
  EXPECT_EQ(m.default_mode, "local");
  ASSERT_EQ(m.modes.size(), 1u);
  // Comparing the whole map also proves that the stale entry is gone.
  EXPECT_EQ(p.states, (std::map<std::string, std::string>{{"org.example.eq", "failed"}}));
}

TEST(MixerModuleList, PreviousVersionPrefersTheCamelCaseText) {
  // A null previousVersion counts as absent and lets previous_version through; a number with no
  // second member gives an empty text.
  struct Case {
    const char* members;
    const char* previous;
  } cases[] = {
      {R"("previousVersion":"1.0.0","previous_version":"0.9.0")", "1.0.0"},
      {R"("previousVersion":null,"previous_version":"0.9.0")", "0.9.0"},
      {R"("previous_version":"0.9.0")", "0.9.0"},
      {R"("previousVersion":7)", ""},
  };
  for (const Case& c : cases) {
    // a.b has no local record, so the previous version can come only from the pasted members.
    const Parsed p = parse(std::string(R"({"modules":[{"id":"a.b",)") + c.members + "}]}");
    ASSERT_EQ(p.modules.size(), 1u) << c.members;
    EXPECT_EQ(p.modules[0].previous_version, c.previous) << c.members;
  }
}

TEST(MixerModuleList, UnknownIdWithoutOkIsInvalid) {
  const Parsed p = parse(R"({"modules":[{"id":"org.example.new","version":"2.0.0"}]})");
  ASSERT_EQ(p.modules.size(), 1u);
  EXPECT_FALSE(p.modules[0].valid);
  EXPECT_TRUE(p.modules[0].enabled);
  // With no state member the state follows from validity: invalid here, active for the known
  // module below, whose local record is valid.
  EXPECT_EQ(p.states.at("org.example.new"), "invalid");
  const Parsed known = parse(R"({"modules":[{"id":"org.example.eq"}]})");
  EXPECT_EQ(known.states.at("org.example.eq"), "active");
}

TEST(MixerModuleList, MembersOfTheWrongTypeReadAsAbsent) {
  const Parsed p = parse(R"({"modules":[{"id":"org.example.eq","hasBoxParts":"yes","hasMixerParts":1,
      "defaultMode":3,"ok":"true","enabled":0,"version":1.2,"name":null,"state":5,"modes":{"id":"x"}}]})");
  ASSERT_EQ(p.modules.size(), 1u);
  const InstalledModule& m = p.modules[0];
  // The text "yes" is not a boolean, so the local true stays. The number 1 is ignored too, and the
  // local record does not set has_mixer_parts.
  EXPECT_TRUE(m.has_box_parts);
  EXPECT_FALSE(m.has_mixer_parts);
  EXPECT_EQ(m.default_mode, "local");
  EXPECT_TRUE(m.valid);
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.version, "1.0.0");
  EXPECT_EQ(m.name, "Local EQ");
  // An object is not a mode list, so the local list with its one mode is kept.
  EXPECT_EQ(m.modes.size(), 1u);
  EXPECT_EQ(p.states.at("org.example.eq"), "active");
}

TEST(MixerModuleList, ModesAreReplacedByTheObjectsWithATextId) {
  const Parsed p = parse(R"({"modules":[{"id":"org.example.eq","modes":[{"id":"a","label":"A"},{"label":"no id"},
      "text",{"id":"b"},{"id":2}]}]})");
  ASSERT_EQ(p.modules.size(), 1u);
  // Two of five elements have a text id. They replace the local list and are not added to it, so
  // the mode "local" is gone.
  ASSERT_EQ(p.modules[0].modes.size(), 2u);
  EXPECT_EQ(p.modules[0].modes[0].id, "a");
  EXPECT_EQ(p.modules[0].modes[0].label, "A");
  EXPECT_EQ(p.modules[0].modes[1].id, "b");
  EXPECT_EQ(p.modules[0].modes[1].label, "");
}

TEST(MixerModuleList, ElementsWithoutATextIdAreSkippedAndRepeatsAppended) {
  const Parsed p = parse(R"({"modules":[{"id":3},"x",null,{"name":"n"},{"id":"a.b","state":"one"},
      {"id":"a.b","state":"two"}]})");
  // Four elements are dropped. Both a.b entries stay in the vector, unlike in the box inventory,
  // while the state map holds only the last one.
  ASSERT_EQ(p.modules.size(), 2u);
  EXPECT_EQ(p.states, (std::map<std::string, std::string>{{"a.b", "two"}}));
}

TEST(MixerModuleList, DocumentsWithoutAModulesArrayGiveNothing) {
  // Even a document with nothing to read must clear the prefilled outputs.
  for (const char* text : {R"([])", R"("x")", R"({"ok":true})", R"({"modules":{}})", R"({"modules":"a"})"}) {
    const Parsed p = parse(text);
    EXPECT_TRUE(p.modules.empty()) << text;
    EXPECT_TRUE(p.states.empty()) << text;
  }
}

}  // namespace mixer_module_list_test
