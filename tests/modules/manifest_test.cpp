/*
 * Tests the module manifest parser and the small grammars it relies on. Most cases start from one
 * valid manifest, change a single thing, serialise it and compare the parser's message word for
 * word, so each row pins one rule together with its text. parse_error() is the common path: it
 * turns a parse into a string and also checks that a refused manifest leaves the caller's object
 * alone. The remaining tests call the checks for capabilities, ABI names, audio port counts,
 * version requirements and part directories directly, mostly at the edges of their ranges.
 */
#include "modules/manifest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "modules/capability.h"

namespace kel::modules {
namespace {

using Json = nlohmann::json;

// A small manifest that passes as it stands. The cases depend on its details: the edits of
// parts[0] expect a mixer/schemas part without platform or abi, and the self-dependency case
// repeats its id.
Json base() {
  return Json{{"id", "org.example.eq"},
              {"version", "1.0.0"},
              {"sdk", ">=1.0.0"},
              {"parts", Json::array({Json{{"node", "mixer"}, {"kind", "schemas"}, {"entry", "parts/ui/schemas/"}}})}};
}

// A null platform or abi leaves the key out entirely, which is not the same as an empty string.
// All parameters have the same type, so swapped arguments compile without a word; platform comes
// before entry.
Json part(const char* node, const char* kind, const char* platform, const char* entry, const char* abi = nullptr) {
  Json p{{"node", node}, {"kind", kind}, {"entry", entry}};
  if (platform) p["platform"] = platform;
  if (abi) p["abi"] = abi;
  return p;
}

// Returns "ok" on success and the parser's message otherwise, so accepted and refused manifests
// can be compared in the same way.
std::string parse_error(const std::string& text) {
  Manifest m;
  // The marker must survive a refusal: the parser may not store a new id in the caller's object
  // and then fail on a later field.
  m.id = "unchanged";
  std::string error;
  if (parse_manifest(text, m, &error)) return "ok";
  EXPECT_EQ(m.id, "unchanged");
  EXPECT_FALSE(error.empty());
  return error;
}

TEST(ManifestTest, MinimalManifestParses) {
  Manifest m;
  std::string error = "untouched";
  // The three leading bytes are a UTF-8 byte order mark, which the parser has to skip before
  // reading the JSON.
  ASSERT_TRUE(parse_manifest("\xEF\xBB\xBF" + base().dump(), m, &error));
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(m.id, "org.example.eq");
  EXPECT_EQ(m.version_text, "1.0.0");
  EXPECT_TRUE(m.default_mode.empty());
  EXPECT_TRUE(m.modes.empty());
  EXPECT_TRUE(m.requirements.empty());
  ASSERT_EQ(m.parts.size(), 1u);
  EXPECT_EQ(m.parts[0].node, Node::mixer);
  EXPECT_EQ(m.parts[0].kind, Kind::schemas);
  EXPECT_EQ(m.parts[0].entry, "parts/ui/schemas/");
  // The directory of a part is parts/<name>, so the schemas/ folder inside it is dropped.
  EXPECT_EQ(part_dir(m.parts[0]), "parts/ui");
}

TEST(ManifestTest, EachBrokenRuleGivesItsMessage) {
  using Edit = std::function<void(Json&)>;
  struct Case {
    const char* what;
    Edit edit;
    std::string message;
  };
  // The message prints the platform between the kind and the verb. A schemas part has none, which
  // leaves two spaces; the box case shows the same text with linux-arm64 in that place.
  const std::string two_spaces_dup = "часть mixer/schemas  объявлена дважды";
  // Lengths are counted in bytes and sit one above a round limit where possible: "a." plus 127
  // letters makes an id of 129. With two unknown fields "author" is reported although "zeta" was
  // added first, because Json keeps its keys sorted and dump() writes them in that order.
  const Case cases[] = {
      {"extra member", [](Json& j) { j["author"] = "x"; }, "манифест: неизвестное поле «author»"},
      {"two extra members", [](Json& j) { j["zeta"] = 1; j["author"] = "x"; }, "манифест: неизвестное поле «author»"},
      {"id not a string", [](Json& j) { j["id"] = 5; }, "поле «id» должно быть строкой"},
      {"id of 129 bytes", [](Json& j) { j["id"] = "a." + std::string(127, 'b'); }, "поле «id» слишком длинное или не в UTF-8"},
      {"bad id", [](Json& j) { j["id"] = "Fx.reverb"; },
       "идентификатор модуля «Fx.reverb» не вида org.example.name (строчные, цифры, «-»)"},
      {"missing version", [](Json& j) { j.erase("version"); }, "в манифесте нет поля «version»"},
      {"bad version", [](Json& j) { j["version"] = "1.0"; }, "версия «1.0» — не SemVer (1.2.3)"},
      {"empty sdk", [](Json& j) { j["sdk"] = ""; }, "sdk: диапазон версий пуст"},
      {"bad sdk", [](Json& j) { j["sdk"] = "^1.0.0"; }, "sdk: диапазон версий: не понимаю «^1.0.0»"},
      {"missing sdk", [](Json& j) { j.erase("sdk"); }, "в манифесте нет поля «sdk»"},
      {"long name", [](Json& j) { j["name"] = std::string(201, 'n'); }, "поле «name» слишком длинное или не в UTF-8"},
      {"empty modes", [](Json& j) { j["modes"] = Json::array(); }, "modes — нужен непустой список режимов (не больше 16)"},
      {"mode not object", [](Json& j) { j["modes"] = Json::array({1}); }, "modes: элемент не объект"},
      {"mode extra key", [](Json& j) { j["modes"] = Json::array({Json{{"id", "a"}, {"label", "A"}, {"x", 1}}}); },
       "режим: неизвестное поле «x»"},
      {"mode missing label", [](Json& j) { j["modes"] = Json::array({Json{{"id", "a"}}}); },
       "в манифесте нет поля «label»"},
      {"repeated mode", [](Json& j) { j["modes"] = Json::array({Json{{"id", "a"}, {"label", "A"}}, Json{{"id", "a"}, {"label", "B"}}}); },
       "режим: недопустимый или повторный id «a»"},
      {"mode label with tab", [](Json& j) { j["modes"] = Json::array({Json{{"id", "a"}, {"label", "A\tB"}}}); },
       "режим: недопустимая подпись «A\tB»"},
      {"mode label of 65 bytes", [](Json& j) { j["modes"] = Json::array({Json{{"id", "a"}, {"label", std::string(65, 'l')}}}); },
       "поле «label» слишком длинное или не в UTF-8"},
      {"default mode missing", [](Json& j) {
         // The list itself is valid, so the refusal can come only from the default that names none
         // of its modes.
         j["modes"] = Json::array({Json{{"id", "a"}, {"label", "A"}}, Json{{"id", "b"}, {"label", "B"}}});
         j["default_mode"] = "c";
       }, "default_mode «c» отсутствует в modes"},
      {"default mode without modes", [](Json& j) { j["default_mode"] = "a"; }, "default_mode задан без списка modes"},
      {"requires not list", [](Json& j) { j["requires"] = Json::object(); }, "requires — не список (или длиннее 32)"},
      {"requires own id", [](Json& j) { j["requires"] = Json::array({Json{{"id", "org.example.eq"}, {"version", "1"}}}); },
       "requires: недопустимая или повторная зависимость «org.example.eq»"},
      {"requires twice", [](Json& j) {
         // The versions differ on purpose: a dependency is a repeat by its id alone.
         j["requires"] = Json::array({Json{{"id", "a.b"}, {"version", "1"}}, Json{{"id", "a.b"}, {"version", "2"}}});
       }, "requires: недопустимая или повторная зависимость «a.b»"},
      {"requires bad range", [](Json& j) { j["requires"] = Json::array({Json{{"id", "a.b"}, {"version", "~1"}}}); },
       "requires a.b: диапазон версий: не понимаю «~1»"},
      {"requires element", [](Json& j) { j["requires"] = Json::array({"a.b"}); }, "requires: элемент не объект"},
      {"empty parts", [](Json& j) { j["parts"] = Json::array(); }, "parts — нужен непустой список частей (не больше 64)"},
      {"missing parts", [](Json& j) { j.erase("parts"); }, "parts — нужен непустой список частей (не больше 64)"},
      {"part not object", [](Json& j) { j["parts"] = Json::array({"x"}); }, "parts: элемент не объект"},
      {"part extra key", [](Json& j) { j["parts"][0]["size"] = 1; }, "часть: неизвестное поле «size»"},
      {"unknown node", [](Json& j) { j["parts"][0]["node"] = "cloud"; }, "часть: неизвестный узел «cloud»"},
      {"unknown kind", [](Json& j) { j["parts"][0]["kind"] = "Skin"; }, "часть: неизвестный вид «Skin»"},
      {"pair not allowed", [](Json& j) { j["parts"][0]["node"] = "ui"; }, "часть: вид «schemas» не ставится на узел «ui»"},
      {"platform on schemas", [](Json& j) { j["parts"][0]["platform"] = "linux-arm64"; },
       "часть mixer/schemas не зависит от платформы — поле platform лишнее"},
      {"dsp without platform", [](Json& j) { j["parts"] = Json::array({part("mixer", "dsp", nullptr, "parts/d/x.so", "kel_dsp_v1")}); },
       "часть mixer/dsp: неизвестная платформа «»"},
      {"box on macos", [](Json& j) { j["parts"] = Json::array({part("box", "protocol", "macos-arm64", "parts/b/run")}); },
       "часть коробки должна быть для Linux, а не «macos-arm64»"},
      {"box on linux-mips", [](Json& j) { j["parts"] = Json::array({part("box", "protocol", "linux-mips", "parts/b/run")}); },
       "часть box/protocol: неизвестная платформа «linux-mips»"},
      {"entry parts/a", [](Json& j) { j["parts"] = Json::array({part("box", "protocol", "linux-arm64", "parts/a")}); },
       "часть box/protocol: входная точка должна лежать в каталоге части parts/<имя>/, а не «parts/a»"},
      {"entry bin/a/run", [](Json& j) { j["parts"] = Json::array({part("box", "protocol", "linux-arm64", "bin/a/run")}); },
       "часть box/protocol: входная точка должна лежать в каталоге части parts/<имя>/, а не «bin/a/run»"},
      {"directory entry on dsp", [](Json& j) {
         // A trailing slash is fine for the schemas part in base() but not for a dsp part. The abi
         // is given so that its absence cannot be what fails.
         j["parts"] = Json::array({part("mixer", "dsp", "macos-arm64", "parts/a/schemas/", "kel_dsp_v1")});
       }, "часть mixer/dsp: недопустимая входная точка «parts/a/schemas/»"},
      {"entry with ..", [](Json& j) { j["parts"][0]["entry"] = "parts/../x"; },
       "часть mixer/schemas: недопустимая входная точка «parts/../x»"},
      {"dsp without abi", [](Json& j) { j["parts"] = Json::array({part("mixer", "dsp", "macos-arm64", "parts/d/x.so")}); },
       "часть dsp обязана объявить abi (например kel_dsp_v1)"},
      {"transport without abi", [](Json& j) { j["parts"] = Json::array({part("mixer", "transport", "macos-arm64", "parts/d/x.so")}); },
       "часть transport обязана объявить abi (например kel_transport_v1)"},
      {"bad abi", [](Json& j) { j["parts"] = Json::array({part("mixer", "dsp", "macos-arm64", "parts/d/x.so", "dsp_v01")}); },
       "abi «dsp_v01» не вида имя_vN"},
      {"capabilities null", [](Json& j) { j["parts"][0]["capabilities"] = nullptr; }, "capabilities — не список"},
      {"capability number", [](Json& j) {
         j["parts"] = Json::array({part("box", "protocol", "linux-arm64", "parts/b/run")});
         // The message shows the offending value as JSON: the number appears bare here, the
         // repeated string in the next case in quotes.
         j["parts"][0]["capabilities"] = Json::array({5});
       }, "часть box/protocol: недопустимая или повторная возможность 5"},
      {"capability repeated", [](Json& j) {
         j["parts"] = Json::array({part("box", "protocol", "linux-arm64", "parts/b/run")});
         j["parts"][0]["capabilities"] = Json::array({"audio.in:2", "audio.in:2"});
       }, "часть box/protocol: недопустимая или повторная возможность \"audio.in:2\""},
      {"audio.in twice", [](Json& j) {
         j["parts"] = Json::array({part("box", "protocol", "linux-arm64", "parts/b/run")});
         // The two strings differ, so the check for repeats does not catch them; a separate rule
         // allows one audio.in per part.
         j["parts"][0]["capabilities"] = Json::array({"audio.in:2", "audio.in:4"});
       }, "часть box/protocol: audio.in задан дважды"},
      {"audio on dsp", [](Json& j) {
         j["parts"] = Json::array({part("mixer", "dsp", "macos-arm64", "parts/d/x.so", "kel_dsp_v1")});
         // The capability is well-formed, and a mixer transport part may declare audio ports; it
         // is the combination with dsp that is refused.
         j["parts"][0]["capabilities"] = Json::array({"audio.out:2"});
       }, "часть mixer/dsp: аудиопорт не поддерживается для этого узла/вида"},
      {"box part twice", [](Json& j) {
         // Different entries do not make the parts distinct. Node, kind and platform do, which is
         // why arm64 next to armv7 is accepted further down.
         j["parts"] = Json::array({part("box", "protocol", "linux-arm64", "parts/b/run"), part("box", "protocol", "linux-arm64", "parts/b/run2")});
       }, "часть box/protocol linux-arm64 объявлена дважды"},
      {"schemas twice", [](Json& j) { j["parts"].push_back(part("mixer", "schemas", nullptr, "parts/ui/other/")); }, two_spaces_dup},
      {"shared directory", [](Json& j) {
         // Parts of different nodes may not share a directory, whereas two box parts in parts/a/
         // pass in AcceptedVariants.
         j["parts"] = Json::array({part("box", "protocol", "linux-arm64", "parts/a/run"),
                                   part("mixer", "dsp", "macos-arm64", "parts/a/x.so", "kel_dsp_v1")});
       }, "части узлов box и mixer лежат в одном каталоге parts/a/"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps edits from piling up. dump() throws on strings that are not
    // UTF-8, so a case for such input has to be written as raw text.
    Json j = base();
    c.edit(j);
    EXPECT_EQ(parse_error(j.dump()), c.message) << c.what;
  }
  // Broken syntax cannot be held in a Json value, so these inputs are text: a trailing comma,
  // characters after the document and a comment. The last one is valid JSON of the wrong type and
  // gets its own message.
  EXPECT_EQ(parse_error("{\"id\":1,}"), "module.json — не JSON");
  EXPECT_EQ(parse_error(base().dump() + " x"), "module.json — не JSON");
  EXPECT_EQ(parse_error("/* c */" + base().dump()), "module.json — не JSON");
  EXPECT_EQ(parse_error("[1]"), "module.json — не объект");
}

TEST(ManifestTest, AcceptedVariants) {
  using Edit = std::function<void(Json&)>;
  // Neighbours of refused cases, which keep the rules from growing too strict. An empty requires
  // list passes, for example, while empty modes or parts do not.
  const Edit ok[] = {
      [](Json& j) { j["requires"] = Json::array(); },
      [](Json& j) { j["parts"] = Json::array({part("mixer", "dsp", "macos-arm64", "parts/d/x.so", "kel_dsp_v1")}); },
      [](Json& j) {
        j["parts"] = Json::array({part("mixer", "transport", "linux-x86_64", "parts/t/x.so", "kel_transport_v1")});
        // Different directions may be declared together, one audio.in and one audio.out.
        j["parts"][0]["capabilities"] = Json::array({"audio.in:2", "audio.out:4"});
      },
      [](Json& j) {
        // Same node and kind in one directory: the differing platform is enough to keep the two
        // parts apart.
        j["parts"] = Json::array({part("box", "protocol", "linux-arm64", "parts/a/run"), part("box", "protocol", "linux-armv7", "parts/a/run7")});
      },
      [](Json& j) { j["modes"] = Json::array({Json{{"id", "a"}, {"label", "Режим"}}}); j["default_mode"] = "a"; },
  };
  for (const Edit& edit : ok) {
    Json j = base();
    edit(j);
    EXPECT_EQ(parse_error(j.dump()), "ok") << j.dump();
  }
  Json j = base();
  j["modes"] = Json::array({Json{{"id", "a"}, {"label", "A"}}, Json{{"id", "b"}, {"label", "B"}}});
  Manifest m;
  std::string error;
  ASSERT_TRUE(parse_manifest(j.dump(), m, &error)) << error;
  // Without default_mode the first mode of the list becomes the default; without modes it stays
  // empty.
  EXPECT_EQ(m.default_mode, "a");
}

TEST(CapabilityTest, Grammar) {
  // Mostly upper and lower ends of the ranges. Hex digits and the x in 0x may be in either case.
  for (const char* c : {"audio.in:256", "audio.out:1", "rt.cpu:8", "net.udp:1024", "net.tcp:65535", "net.raw:0x0800",
                        "net.raw:0X86DD", "usb.device:0x1234:0xABcd", "usb.device:0X0000:0xffff", "audio.clock",
                        "preamp.control"})
    EXPECT_TRUE(is_valid_capability(c)) << c;
  // Some values are in range but written wrongly: 08 and 04096 have a leading zero, and 0x800 has
  // three hex digits where 0x0800 is accepted. A name without an argument may not be followed by a
  // colon either.
  for (const char* c : {"audio.in:0", "audio.in:257", "audio.in:08", "rt.cpu:9", "rt.cpu:0", "net.udp:1023",
                        "net.udp:65536", "net.raw:0x05ff", "net.raw:0x800", "usb.device:1234:abcd", "usb.device:0x1234",
                        "audio.clock:1", "preamp.control:", "gpu", "", "audio.in:", "net.tcp:04096"})
    EXPECT_FALSE(is_valid_capability(c)) << c;
}

TEST(CapabilityTest, AbiNames) {
  // The version must fit 32 bits: 4294967295 is the largest, and one more is refused below. In
  // a_v2_v3 the last suffix is the version, and the name before it may itself look versioned.
  for (const char* a : {"kel_dsp_v1", "my_video_v2", "x_v4294967295", "a_v2_v3"}) EXPECT_TRUE(is_valid_abi_name(a)) << a;
  for (const char* a : {"_v1", "Dsp_v1", "dsp_v0", "dsp_v01", "dsp_v", "dsp_v1a", "dsp_v4294967296", ""})
    EXPECT_FALSE(is_valid_abi_name(a)) << a;
}

TEST(CapabilityTest, AudioPortCountsTakeTheLastOfEach) {
  // Starting from 9 shows that both counts are overwritten: without an audio.in entry the first
  // becomes 0 instead of keeping its old value.
  uint32_t in = 9;
  uint32_t out = 9;
  EXPECT_TRUE(parse_audio_port_caps({"audio.out:8", "net.udp:5000"}, in, out));
  EXPECT_EQ(in, 0u);
  EXPECT_EQ(out, 8u);
  EXPECT_FALSE(parse_audio_port_caps({}, in, out));
  EXPECT_EQ(in + out, 0u);
  // The last valid entry counts: 6 replaces 2, and audio.in:0, which is not a valid capability,
  // does not replace 6.
  EXPECT_TRUE(parse_audio_port_caps({"audio.in:2", "audio.in:6", "audio.in:0"}, in, out));
  EXPECT_EQ(in, 6u);
}

TEST(RequirementsTest, InstalledVersionsMustSatisfyRanges) {
  std::map<std::string, SemVer> installed;
  SemVer rc;
  // In SemVer a pre-release ranks below its release, so 1.4.0-rc.1 fails >=1.4.0 but still
  // satisfies >=1.3.0.
  ASSERT_TRUE(parse_semver("1.4.0-rc.1", rc));
  installed["a.b"] = rc;
  std::string error;
  EXPECT_TRUE(satisfies_requirements(std::vector<Requirement>{}, installed, &error));
  EXPECT_FALSE(satisfies_requirements(std::vector<Requirement>{{"c.d", ">=1.0.0"}}, installed, &error));
  EXPECT_EQ(error, "не установлена требуемая зависимость «c.d» (>=1.0.0)");
  EXPECT_FALSE(satisfies_requirements(std::vector<Requirement>{{"a.b", ">=1.4.0"}}, installed, &error));
  EXPECT_EQ(error, "зависимость «a.b» версии 1.4.0-rc.1 не удовлетворяет требованию «>=1.4.0»");
  EXPECT_TRUE(satisfies_requirements(std::vector<Requirement>{{"a.b", ">=1.3.0"}}, installed, &error));
}

TEST(ManifestTest, NamesAndPartDirectories) {
  EXPECT_STREQ(node_name(Node::mcp), "mcp");
  // A value outside the enumeration gives a printable placeholder, so the result can go into a
  // message without a check.
  EXPECT_STREQ(node_name(static_cast<Node>(7)), "?");
  // The text form uses a hyphen where the enumerator has an underscore, so one cannot be derived
  // from the other by copying the identifier.
  EXPECT_STREQ(kind_name(Kind::mcp_tools), "mcp-tools");
  EXPECT_STREQ(kind_name(static_cast<Kind>(70)), "?");
  Part p;
  // The first two path segments are taken, however deep the entry lies and whether or not it ends
  // in a slash. A bare parts/x comes back whole, although the parser refuses such an entry.
  p.entry = "parts/a/b/c";
  EXPECT_EQ(part_dir(p), "parts/a");
  p.entry = "parts/x/schemas/";
  EXPECT_EQ(part_dir(p), "parts/x");
  p.entry = "parts/x";
  EXPECT_EQ(part_dir(p), "parts/x");
}

}  // namespace
}  // namespace kel::modules
