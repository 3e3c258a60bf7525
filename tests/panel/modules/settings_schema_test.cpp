/*
 * Checks how a module's settings schema is located from its manifest and then read out of a
 * package file. Reading takes three steps in a fixed order: write the package, verify it, read the
 * schema with the Package that verification filled in. That Package ties the read to the verified
 * content, so a file exchanged in between is refused. On refusal the caller's schema keeps its old
 * value.
 */
#include "panel/modules/settings_schema.h"

#include <gtest/gtest.h>

#include "modules/package_verifier.h"
#include "tests/modules/support/module_package_writer.h"
#include "tests/support/temp_dir.h"

namespace kel::driver::modules {
namespace {

using nlohmann::json;
using test::TestModule;
using test::TestPart;

constexpr char kSchema[] =
    R"({"properties":{"gain":{"type":"number","default":0,"minimum":-24,"maximum":12},"on":{"type":"boolean"}}})";

kel::modules::Manifest manifest_with(std::vector<std::string> schema_entries) {
  kel::modules::Manifest m;
  kel::modules::Part dsp;
  // A decoy ahead of the schemas parts: a search by file name alone would return this part's
  // settings.json in each case.
  dsp.kind = kel::modules::Kind::dsp;
  dsp.entry = "parts/mix/settings.json";
  m.parts.push_back(dsp);
  for (const std::string& entry : schema_entries) {
    kel::modules::Part p;
    p.kind = kel::modules::Kind::schemas;
    p.entry = entry;
    m.parts.push_back(p);
  }
  return m;
}

TEST(SettingsSchemaMember, TheFirstSchemasPartNamesIt) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::string want;
  };
  // A folder entry gets "settings.json" appended; a file entry counts only if it already has that
  // name. The first schemas part decides, so "parts/b/" is not looked at.
  const Case cases[] = {
      {"folder entry", {"parts/ui/schemas/"}, "parts/ui/schemas/settings.json"},
      {"file entry named settings.json", {"parts/ui/settings.json"}, "parts/ui/settings.json"},
      {"file entry of another name", {"parts/ui/eq.json"}, ""},
      {"first of two schemas parts", {"parts/a/", "parts/b/"}, "parts/a/settings.json"},
      {"no schemas part (a dsp part's settings.json does not count)", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(settings_schema_member(manifest_with(c.entries)), c.want) << c.name;
}

class SettingsSchemaRead : public ::testing::Test {
 protected:
  // Writes the module's package, verifies it and reads its schema.
  bool read(const TestModule& m, json& schema, std::string& error, const std::string& name = "m.kelmod") {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(test::write_module_package(path, m));
    kel::modules::Package package;
    std::string verify_error;
    // Packages with a broken schema must verify too, so that a later refusal comes from the schema
    // read and not from the signature.
    EXPECT_TRUE(kel::modules::verify_package_file(path, test::test_signers_verifier(), {}, package, &verify_error))
        << verify_error;
    // Kept so a test can pair an earlier verification with a file written later.
    package_ = package;
    return read_settings_schema(path, package, schema, &error);
  }

  static TestModule with_schema(const std::string& text) {
    TestModule m;
    m.extra = {{"parts/mix/schemas/settings.json", text}};
    return m;
  }

  test::TempDir dir_;
  kel::modules::Package package_;
};

TEST_F(SettingsSchemaRead, AVerifiedSchemaIsReadWhole) {
  json schema;
  std::string error;
  ASSERT_TRUE(read(with_schema(kSchema), schema, error)) << error;
  EXPECT_EQ(schema, json::parse(kSchema));
}

TEST_F(SettingsSchemaRead, RefusedSchemasLeaveTheOutputAlone) {
  struct Case {
    const char* name;
    TestModule module;
    std::string error_part;
  };
  // The last text is valid JSON and fails on size alone: 22 bytes before the filler, 16400 of
  // filler and 2 after it make 16424, which is 40 over the limit.
  const Case cases[] = {
      {"no settings.json in the schemas folder", TestModule{}, "no settings schema"},
      {"not JSON", with_schema("{\"properties\":"), "not a settings schema"},
      {"an array", with_schema("[1]"), "not a settings schema"},
      {"properties not an object", with_schema(R"({"properties":[]})"), "not a settings schema"},
      {"over 16384 bytes", with_schema(R"({"properties":{},"x":")" + std::string(16400, 'a') + "\"}"),
       "larger than 16384"},
  };
  for (const Case& c : cases) {
    // A marker value no schema could have, so any write to the output on a failed read shows up.
    json schema = "untouched";
    std::string error;
    EXPECT_FALSE(read(c.module, schema, error)) << c.name;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(schema, "untouched") << c.name;
  }
}

TEST_F(SettingsSchemaRead, AFileThatIsNotTheVerifiedPackageIsRefused) {
  json schema;
  std::string error;
  ASSERT_TRUE(read(with_schema(kSchema), schema, error)) << error;
  // A copy is needed because the next read() overwrites package_.
  const kel::modules::Package verified = package_;
  // The same path now holds another package whose schema differs in content but not in size.
  std::string other = kSchema;
  // Both numbers have three characters, so the size stays equal and only a comparison of the
  // content can tell the files apart.
  other.replace(other.find("-24"), 3, "-12");
  // The new file verifies and reads well with its own Package; the refusal below is due to the
  // stale one.
  ASSERT_TRUE(read(with_schema(other), schema, error));
  json stale = "untouched";
  EXPECT_FALSE(read_settings_schema(dir_.file("m.kelmod"), verified, stale, &error));
  EXPECT_NE(error.find("differs from the verified package"), std::string::npos) << error;
  EXPECT_EQ(stale, "untouched");
}

}  // namespace
}  // namespace kel::driver::modules
