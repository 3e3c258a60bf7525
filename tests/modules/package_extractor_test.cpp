/*
 * Checks that a package verified earlier can be written out, and that the extractor notices when
 * the bytes it reads now differ from the verified ones. A test builds an archive, verifies it into
 * a Package, then passes that Package with the same or altered bytes to extract, which returns ok
 * or the error text. Verification and extraction read the archive separately, so the Package is
 * what ties the two together. A failed extraction may leave files behind, so its target folder
 * must not be used.
 */
#include "modules/package_extractor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "modules/package_verifier.h"
#include "tests/modules/support/memory_reader.h"
#include "tests/modules/support/package_builder.h"
#include "tests/support/temp_dir.h"

namespace kel::modules {
namespace {

using kel::test::PackageFiles;
using kel::test::package_members;
using kel::test::signed_list;
using kel::test::ustar_archive;

// The order matters: tests address a/b/c.txt as index 3. The set covers nested folders, a program
// under bin and a file of zero bytes.
PackageFiles files() {
  return {{"module.json", kel::test::minimal_manifest_json()},
          {"parts/mix/schemas/eq.json", "{}"},
          {"parts/mix/bin/run", "#!/bin/sh\n"},
          {"a/b/c.txt", "deep"},
          {"empty", ""}};
}

// Builds the checksum list and signature from the files given, so an archive with altered files is
// consistent in itself and differs only from the Package verified before.
std::string archive_of(const PackageFiles& f) {
  const std::string list = signed_list(f);
  return ustar_archive(package_members(f, list, "signed:" + list));
}

// The signature check accepts anything and only names a signer, since these tests are about
// content. EXPECT is used because ASSERT cannot be used in a function that returns a value.
Package verified(const std::string& bytes) {
  const SignatureVerifier accept = [](const std::string&, const std::string&, std::string* signer, std::string*) {
    *signer = "t";
    return true;
  };
  Package p;
  std::string error;
  EXPECT_TRUE(verify_package(kel::test::memory_reader(bytes), accept, Limits{}, p, &error)) << error;
  return p;
}

const MemberFilter kAll = [](const std::string&) { return true; };
const MemberFilter kNone = [](const std::string&) { return false; };
// Serves in two roles: extract passes it as the rule for which files become executable, and one
// test also uses it to select members. The slash in front means a top-level bin folder does not
// match.
const MemberFilter kBin = [](const std::string& path) { return path.find("/bin/") != std::string::npos; };

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type but keeps setuid, setgid and sticky, so a stray special bit would fail the
  // comparison too.
  return st.st_mode & 07777;
}

std::string extract(const std::string& bytes, const Package& p, const MemberFilter& select, const std::string& dir) {
  // The marker proves that a successful extraction does not touch the error text.
  std::string error = "untouched";
  if (!extract_package(kel::test::memory_reader(bytes), p, select, kBin, dir, Limits{}, &error)) return error;
  EXPECT_EQ(error, "untouched");
  return "ok";
}

TEST(PackageExtractorTest, WritesSelectedMembersWithModesWhateverTheUmask) {
  const std::string bytes = archive_of(files());
  const Package p = verified(bytes);
  for (mode_t mask : {mode_t(0), mode_t(077)}) {
    kel::test::TempDir dir;
    const mode_t old = ::umask(mask);
    const std::string result = extract(bytes, p, kAll, dir.file("out"));
    ::umask(old);
    ASSERT_EQ(result, "ok");
    EXPECT_EQ(kel::test::read_file(dir.file("out/a/b/c.txt")), "deep");
    EXPECT_EQ(mode_of(dir.file("out/parts/mix/bin/run")), 0755u);
    EXPECT_EQ(mode_of(dir.file("out/a/b/c.txt")), 0644u);
    EXPECT_EQ(mode_of(dir.file("out/empty")), 0644u);
    EXPECT_EQ(kel::test::read_file(dir.file("out/module.json")), kel::test::minimal_manifest_json());
    // With everything selected the checksum list is written as well; leaving it out is up to the
    // caller's filter.
    EXPECT_EQ(kel::test::read_file(dir.file("out/MANIFEST.sha256")), signed_list(files()));
  }
}

// The target folder is made only when a member needs it, so an empty selection succeeds without
// leaving a trace.
TEST(PackageExtractorTest, SelectNoneCreatesNothing) {
  const std::string bytes = archive_of(files());
  const Package p = verified(bytes);
  kel::test::TempDir dir;
  EXPECT_EQ(extract(bytes, p, kNone, dir.file("out")), "ok");
  EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
}

// Each alteration is caught by its own check: other bytes of equal length by the checksum, an
// unknown or resized member by its entry, a missing one at the end of the archive.
TEST(PackageExtractorTest, PackageChangedAfterVerificationIsRefusedAtTheChangedMember) {
  const std::string bytes = archive_of(files());
  const Package p = verified(bytes);
  PackageFiles same_size = files();
  same_size[3].second = "DEEP";
  PackageFiles added = files();
  added.push_back({"extra", "x"});
  PackageFiles resized = files();
  // Six bytes where four were verified, so the size alone gives the change away and the message
  // does not mention a checksum.
  resized[3].second = "deeper";
  // The verified list and signature, without the member a/b/c.txt.
  const std::string list = signed_list(files());
  auto members = package_members(files(), list, "signed:" + list);
  members.erase(members.begin() + 3);
  const std::string missing = ustar_archive(members);
  struct Case {
    const char* what;
    std::string bytes;
    MemberFilter select;
    std::string message;
  };
  const Case cases[] = {
      {"same size, other bytes", archive_of(same_size), kAll, "пакет изменился после проверки: сумма «a/b/c.txt» другая"},
      {"member added", archive_of(added), kAll, "пакет изменился после проверки: «extra»"},
      {"member resized", archive_of(resized), kAll, "пакет изменился после проверки: «a/b/c.txt»"},
      {"selected member missing", missing, kAll, "пакет изменился после проверки: не все файлы на месте"},
  };
  for (const Case& c : cases) {
    kel::test::TempDir dir;
    EXPECT_EQ(extract(c.bytes, p, c.select, dir.file("out")), c.message) << c.what;
  }
  kel::test::TempDir dir;
  EXPECT_EQ(extract(archive_of(same_size), p, kAll, dir.file("out")), cases[0].message);
  // The checksum is known only once the content has been read, and by then the file is written.
  // The wrong bytes stay on disk after the error, so the caller has to discard the folder.
  EXPECT_EQ(kel::test::read_file(dir.file("out/a/b/c.txt")), "DEEP");
  // The same incomplete archive is accepted when the absent member is not selected: only selected
  // members must be present.
  EXPECT_EQ(extract(missing, p, kBin, dir.file("out2")), "ok");
}

// A regular file named a stands where the folder a is needed, so the nested file cannot be created
// and the error names that member.
TEST(PackageExtractorTest, FileInTheWayOfADirectoryFailsTheWrite) {
  const std::string bytes = archive_of(files());
  const Package p = verified(bytes);
  kel::test::TempDir dir;
  std::filesystem::create_directories(dir.file("out"));
  kel::test::write_file(dir.file("out/a"), "file");
  kel::test::write_file(dir.file("out/module.json"), std::string(5000, 'o'));
  EXPECT_EQ(extract(bytes, p, kAll, dir.file("out")), "не записать «a/b/c.txt»");
  // module.json comes earlier in the archive and was already written. Its 5000 old bytes are gone
  // completely, so an existing file is replaced, with no tail left behind the shorter new content.
  EXPECT_EQ(kel::test::read_file(dir.file("out/module.json")), kel::test::minimal_manifest_json());
}

}  // namespace
}  // namespace kel::modules
