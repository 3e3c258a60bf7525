/*
 * Checks the JSON document that clients get from stored scan results, run results and the platform
 * table. Most tests fill a ScanResult by hand, store it with set_scan and read the document back,
 * so no package or box is needed. Each module's state, reason and consistency follow from
 * comparing its version across mixer and boxes. The last test stores no scan and looks only at
 * what the platform table contributes.
 */
#include "panel/modules/status_document.h"

#include <gtest/gtest.h>

#include "tests/panel/modules/modules_fixture.h"

namespace kel::driver::modules {
namespace {

using nlohmann::json;

class StatusDocument : public ModulesFixture {};

// The defaults describe a valid, enabled module with mixer parts only. The flags go valid,
// enabled, box parts, mixer parts, so "true, true, true, false" is a module with box parts only.
// An invalid one also gets an error text, which the document shows as its reason.
kel::modules::InstalledModule mixer_module(const std::string& id, const std::string& version, bool valid = true,
                                           bool enabled = true, bool box_parts = false, bool mixer_parts = true) {
  kel::modules::InstalledModule m;
  m.id = id;
  m.version = version;
  m.valid = valid;
  m.enabled = enabled;
  m.has_box_parts = box_parts;
  m.has_mixer_parts = mixer_parts;
  if (!valid) m.error = "битый пакет";
  return m;
}

BoxInventory ready_box(const std::string& ip, std::map<std::string, BoxModule> modules = {}) {
  BoxInventory b;
  b.ip = ip;
  // "ok" makes the box ready for comparison; the modules of a box in another state are not counted
  // as present.
  b.state = "ok";
  b.sdk = "1.2.0";
  b.platform = "linux-arm64";
  b.modules = std::move(modules);
  return b;
}

BoxModule box_module(const std::string& version, bool ok = true, bool enabled = true, bool mixer_parts = false) {
  BoxModule m;
  m.version = version;
  m.ok = ok;
  m.enabled = enabled;
  m.has_mixer_parts = mixer_parts;
  m.reason = ok ? "" : "нет файла";
  // Set for healthy modules too, so the table can show when the document leaves the code out.
  m.reason_code = "code_x";
  return m;
}

// Stands for a package that puts a part on the mixer, which makes the mixer side expected for this
// id even if nothing is installed there.
PackageEntry mixer_side_package(const std::string& id) {
  PackageEntry e;
  e.file = id + ".kelmod";
  e.ok = true;
  e.package.manifest.id = id;
  kel::modules::Part part;
  part.node = kel::modules::Node::mixer;
  e.package.manifest.parts = {part};
  return e;
}

TEST_F(StatusDocument, BoxModuleRules) {
  struct Case {
    const char* name;
    BoxModule module;
    std::vector<kel::modules::InstalledModule> mixer;
    bool mixer_enabled;
    bool package_on_mixer;
    json expect;  // state, reason (null: absent), consistent, reason_code (null: absent)
  };
  // Invalid comes before disabled, and disabled before a mismatch. With 1.0.0 on the box and 2.0.0
  // on the mixer, a disabled module keeps "disabled_by_user" but is not consistent, while an
  // invalid one is not compared and counts as consistent. A missing mixer module matters only if
  // the box module or a scanned package calls for one, and with the mixer off nothing is compared.
  // The reason code is dropped exactly where consistent is false.
  const Case cases[] = {
      {"same version", box_module("1.0.0"), {mixer_module("a.b", "1.0.0")}, true, false,
       {"active", nullptr, true, "code_x"}},
      {"other version", box_module("1.0.0"), {mixer_module("a.b", "1.1.0")}, true, false,
       {"inactive", "version_mismatch", false, nullptr}},
      {"no mixer module", box_module("1.0.0"), {}, true, false, {"active", nullptr, true, "code_x"}},
      {"needs mixer, has none", box_module("1.0.0", true, true, true), {}, true, false,
       {"inactive", "version_mismatch", false, nullptr}},
      {"package puts a part on the mixer", box_module("1.0.0"), {}, true, true,
       {"inactive", "version_mismatch", false, nullptr}},
      {"disabled", box_module("1.0.0", true, false), {mixer_module("a.b", "2.0.0")}, true, false,
       {"disabled", "disabled_by_user", false, nullptr}},
      {"disabled, in step", box_module("1.0.0", true, false), {}, true, false,
       {"disabled", "disabled_by_user", true, "code_x"}},
      {"invalid", box_module("1.0.0", false), {mixer_module("a.b", "2.0.0")}, true, false,
       {"invalid", "нет файла", true, "code_x"}},
      {"mixer off", box_module("1.0.0", true, true, true), {}, false, false, {"active", nullptr, true, "code_x"}},
      {"mixer module invalid counts as absent", box_module("1.0.0"), {mixer_module("a.b", "9.0.0", false)}, true,
       false, {"active", nullptr, true, "code_x"}},
  };
  for (const Case& c : cases) {
    ScanResult scan;
    scan.mixer_enabled = c.mixer_enabled;
    scan.mixer_modules = c.mixer;
    scan.boxes = {ready_box("10.77.0.2", {{"a.b", c.module}})};
    if (c.package_on_mixer) scan.packages = {mixer_side_package("a.b")};
    // Replaces the whole stored scan, so no package or mixer module of an earlier case leaks into
    // this one.
    set_scan(scan);
    const json m = status()["boxes"][0]["modules"][0];
    EXPECT_EQ(m["state"], c.expect[0]) << c.name;
    // On a const json, operator[] with a missing key is undefined, hence the contains check. An
    // absent member becomes null and so equals the nullptr in the table.
    EXPECT_EQ(m.contains("reason") ? m["reason"] : json(), c.expect[1]) << c.name;
    EXPECT_EQ(m["consistent"], c.expect[2]) << c.name;
    EXPECT_EQ(m.contains("reason_code") ? m["reason_code"] : json(), c.expect[3]) << c.name;
  }
}

TEST_F(StatusDocument, MixerModuleRules) {
  struct Case {
    const char* name;
    kel::modules::InstalledModule module;
    std::vector<BoxInventory> boxes;
    json expect;  // state, reason, consistent
  };
  BoxInventory down;
  // This box lists no modules and is not "ok", so it cannot supply the other half of a two-sided
  // module.
  down.ip = "10.77.0.3";
  down.state = "unreachable";
  down.detail = "нет связи";
  // A module with both kinds of parts needs a ready box holding the same version; with only an
  // unreachable box, or a ready one lacking it, it is "inactive". A mixer-only module may be
  // missing from a box, but if the box does have it, version and validity must fit: 0.9.0 against
  // 1.0.0 is a mismatch, and so is an invalid 1.0.0.
  const Case cases[] = {
      {"both kinds, no box ready", mixer_module("a.b", "1.0.0", true, true, true, true), {down},
       {"inactive", "version_mismatch", false}},
      {"box parts only, no box ready", mixer_module("a.b", "1.0.0", true, true, true, false), {down},
       {"active", "", true}},
      {"box has the same version", mixer_module("a.b", "1.0.0", true, true, true, true),
       {ready_box("10.77.0.2", {{"a.b", box_module("1.0.0")}})}, {"active", "", true}},
      {"box has another version", mixer_module("a.b", "1.0.0"),
       {ready_box("10.77.0.2", {{"a.b", box_module("0.9.0")}})}, {"inactive", "version_mismatch", false}},
      {"box module invalid", mixer_module("a.b", "1.0.0"),
       {ready_box("10.77.0.2", {{"a.b", box_module("1.0.0", false)}})}, {"inactive", "version_mismatch", false}},
      {"box lacks a mixer-only module", mixer_module("a.b", "1.0.0"), {ready_box("10.77.0.2")}, {"active", "", true}},
      {"box lacks a two-sided module", mixer_module("a.b", "1.0.0", true, true, true, true), {ready_box("10.77.0.2")},
       {"inactive", "version_mismatch", false}},
      {"disabled", mixer_module("a.b", "1.0.0", true, false), {}, {"disabled", "disabled_by_user", true}},
      {"invalid", mixer_module("a.b", "1.0.0", false), {}, {"invalid", "битый пакет", true}},
  };
  for (const Case& c : cases) {
    ScanResult scan;
    scan.mixer_enabled = true;
    scan.mixer_modules = {c.module};
    scan.boxes = c.boxes;
    set_scan(scan);
    const json m = status()["mixer"]["modules"][0];
    EXPECT_EQ(m["state"], c.expect[0]) << c.name;
    // Mixer modules carry a reason even when there is none to give, as an empty string; box
    // modules leave the member out.
    EXPECT_EQ(m["reason"], c.expect[1]) << c.name;
    EXPECT_EQ(m["consistent"], c.expect[2]) << c.name;
  }
}

TEST_F(StatusDocument, MixerStateWordFromTheServerAndItsReasonCode) {
  ScanResult scan;
  scan.mixer_enabled = true;
  kel::modules::InstalledModule m = mixer_module("a.b", "1.0.0", false);
  m.reason_code = "missing_file";
  scan.mixer_modules = {m};
  // The module is invalid and would be shown as such, but a state word recorded for its id takes
  // precedence. The reason code still comes from the module and the config from its own map.
  scan.mixer_states["a.b"] = "quarantined";
  scan.mixer_configs["a.b"] = {{"gain", 3}};
  set_scan(scan);
  const json doc = status()["mixer"]["modules"][0];
  EXPECT_EQ(doc["state"], "quarantined");
  EXPECT_EQ(doc["reason_code"], "missing_file");
  EXPECT_EQ(doc["config"], json({{"gain", 3}}));
}

// The text is the compact form with members in byte order: what json::dump writes of it.
void expect_canonical(const std::string& text) {
  // nlohmann::json keeps object members sorted, so parsing and dumping again gives the reference
  // form. Indent -1 puts it on one line, false keeps UTF-8 unescaped, and strict throws on broken
  // UTF-8. A stray space, an unsorted key or a doubled key would make the texts differ.
  EXPECT_EQ(text, json::parse(text).dump(-1, ' ', false, json::error_handler_t::strict));
}

TEST_F(StatusDocument, WrittenInCanonicalCompactForm) {
  // The empty state is checked first, where the lists have no elements.
  expect_canonical(build_status_json());
  ScanResult scan;
  scan.mixer_enabled = true;
  PackageEntry e = mixer_side_package("a.b");
  e.package.manifest.default_mode = "live";
  // Quotes, newline, tab, a control character and Cyrillic in one label cover the different ways a
  // string is escaped or passed through.
  e.package.manifest.modes = {{"live", "Живой \"зал\"\n\t\x01"}};
  e.plan = {{"mixer", "install"}, {"10.77.0.2", "same"}, {"10.77.0.3", "unreachable"}};
  // The same entry twice, so the separator between array elements is covered as well.
  scan.packages = {e, e};
  BoxModule bm = box_module("1.0.0");
  bm.name = "Эквалайзер";
  bm.default_mode = "live";
  bm.modes = json::array({{{"id", "live"}, {"label", "Живой"}}});
  bm.runtime = json::array();
  bm.config = {{"gain", 1.5}, {"b", {1, 2}}};
  scan.boxes = {ready_box("10.77.0.2", {{"a.b", bm}, {"a.c", box_module("2.0.0", false)}})};
  kel::modules::InstalledModule mm = mixer_module("a.b", "1.0.0");
  mm.modes = {{"x", "y"}};
  mm.default_mode = "x";
  mm.name = "n";
  mm.reason_code = "rc";
  scan.mixer_modules = {mm, mixer_module("a.c", "3.0.0", false, false)};
  // A null inside a config is a value of its own and has to be written, not skipped.
  scan.mixer_configs["a.b"] = {{"q", nullptr}};
  set_scan(scan);
  set_results({{"target", "mixer"}, {"ok", true}});
  expect_canonical(build_status_json());
}

TEST_F(StatusDocument, PackagesAndBoxesAsScanned) {
  ScanResult scan;
  PackageEntry bad;
  bad.file = "bad.kelmod";
  bad.error = "подпись не сходится";
  bad.plan = {{"mixer", "invalid"}};
  PackageEntry good = mixer_side_package("a.b");
  good.package.manifest.version_text = "1.0.0";
  // The standard vector allows pushing back a copy of its own element. The copy then becomes the
  // box part, so the two differ in node and platform.
  good.package.manifest.parts.push_back(good.package.manifest.parts[0]);
  good.package.manifest.parts[1].node = kel::modules::Node::box;
  good.package.manifest.parts[1].platform = "linux-arm64";
  good.package.manifest.modes = {{"x", "Икс"}};
  scan.packages = {bad, good};
  BoxInventory down;
  down.ip = "10.77.0.3";
  down.state = "unreachable";
  // Two bytes that cannot occur in UTF-8, as a remote command's output might contain.
  down.detail = std::string("ssh: \xff\xfe broken");
  scan.boxes = {down};
  set_scan(scan);
  const std::string text = build_status_json();
  const json doc = json::parse(text);  // valid UTF-8 although the detail was not
  // A package that failed shows just these four members; nothing from its manifest is published.
  EXPECT_EQ(doc["packages"][0],
            json({{"file", "bad.kelmod"}, {"ok", false}, {"error", "подпись не сходится"}, {"plan", {{"mixer", "invalid"}}}}));
  // The mixer part has no platform set, and the member is left out instead of being written empty.
  EXPECT_EQ(doc["packages"][1]["parts"], json::parse(R"([{"kind":"protocol","node":"mixer"},
      {"kind":"protocol","node":"box","platform":"linux-arm64"}])"));
  EXPECT_EQ(doc["packages"][1]["modes"], json::parse(R"([{"id":"x","label":"Икс"}])"));
  EXPECT_FALSE(doc["packages"][1].contains("default_mode"));
  // An unreachable box still has a modules array, so a reader can loop over it without a check.
  EXPECT_EQ(doc["boxes"][0]["modules"], json::array());
  // Each bad byte becomes its own replacement character, U+FFFD, and the text around them stays.
  EXPECT_EQ(doc["boxes"][0]["detail"], "ssh: \xEF\xBF\xBD\xEF\xBF\xBD broken");
  EXPECT_NE(text.find("\"label\":\"Икс\""), std::string::npos);  // UTF-8 as is, compact
}

TEST_F(StatusDocument, EachModuleCarriesTheSettingsSchemaOfItsVersion) {
  const json schema = json::parse(R"({"properties":{"gain":{"type":"number","minimum":-6}}})");
  ScanResult scan;
  scan.mixer_enabled = true;
  PackageEntry next = mixer_side_package("a.b");
  next.package.manifest.version_text = "1.1.0";
  PackageEntry other = mixer_side_package("a.c");
  other.package.manifest.version_text = "1.0.0";
  scan.packages = {next, other};
  scan.boxes = {ready_box("10.77.0.2", {{"a.b", box_module("1.0.0")}, {"a.c", box_module("1.0.0")}})};
  scan.mixer_modules = {mixer_module("a.b", "1.1.0")};
  // The key is id plus version. a.b is 1.1.0 as package and on the mixer, so both get this schema,
  // while the box still runs 1.0.0 and gets the other one. a.c has no entry, so its member is
  // absent.
  scan.settings_schemas[{"a.b", "1.1.0"}] = schema;
  scan.settings_schemas[{"a.b", "1.0.0"}] = json::parse(R"({"properties":{}})");
  set_scan(scan);
  const json doc = status();
  EXPECT_EQ(doc["packages"][0]["settings_schema"], schema);
  EXPECT_FALSE(doc["packages"][1].contains("settings_schema"));
  EXPECT_EQ(doc["mixer"]["modules"][0]["settings_schema"], schema);
  EXPECT_EQ(doc["boxes"][0]["modules"][0]["settings_schema"], json::parse(R"({"properties":{}})"));
  EXPECT_FALSE(doc["boxes"][0]["modules"][1].contains("settings_schema"));
}

TEST_F(StatusDocument, TellsWhetherSignersAreTrustedAndAnUpdateKeyIsSetBeforeAnyScan) {
  struct Case {
    const char* name;
    bool signers;
    int key;  // -1: no hook, 0: hook says none, 1: hook says present
  };
  const Case cases[] = {
      {"neither", false, -1},
      {"signers, key hook says none", true, 0},
      {"key only", false, 1},
  };
  for (const Case& c : cases) {
    // Clears the table of the previous round, so each case starts with no scan and no leftover
    // hook.
    reset_for_test();
    Platform p = platform();
    p.signers_trusted = c.signers;
    // With -1 the hook stays unset, which must read the same as a hook answering false. The lambda
    // stores the computed bool and does not refer to the loop variable.
    if (c.key >= 0) p.update_key_present = [present = c.key == 1] { return present; };
    set_platform(std::move(p));
    EXPECT_EQ(status()["trust"], json({{"signers", c.signers}, {"update_key", c.key == 1}})) << c.name;
  }
}

}  // namespace
}  // namespace kel::driver::modules
