/*
 * Builds small module packages in memory, changes one thing at a time and checks the exact message
 * that verify_package gives. good_files supplies the contents, signed_list turns them into digest
 * lines, and package joins files, list and a signature made by the fake verifier's own rule.
 * verify_error runs the check and returns the message, or "ok". Because package signs whatever
 * list it is given, a damaged list gets past the signature step and fails on its own defect. The
 * last test repeats the path with a real ed25519 key and a file on disk.
 */
#include "modules/package_verifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "modules/sshsig.h"
#include "tests/modules/support/gzip_writer.h"
#include "tests/modules/support/memory_reader.h"
#include "tests/modules/support/package_builder.h"
#include "tests/modules/support/ssh_keygen_fixture.h"
#include "tests/support/temp_dir.h"

namespace kel::modules {
namespace {

using kel::test::PackageFiles;
using kel::test::package_members;
using kel::test::signed_list;
using kel::test::ustar_archive;
using kel::test::ustar_file;
using kel::test::UstarMember;

// The two entries exercise two rules: one ending in a slash is met by a file below that directory,
// one without it needs a file of exactly that name. good_files must satisfy both.
const char kManifest[] =
    "{\"id\":\"org.example.eq\",\"version\":\"1.2.0\",\"sdk\":\">=1.0.0\",\"parts\":["
    "{\"node\":\"mixer\",\"kind\":\"schemas\",\"entry\":\"parts/mix/schemas/\"},"
    "{\"node\":\"box\",\"kind\":\"protocol\",\"platform\":\"linux-arm64\",\"entry\":\"parts/box/bin/run\"}]}";

// The order matters. Tests edit members by index (0 manifest, 1 schema, 2 run script), and several
// list edits rely on the first line being the one for module.json.
PackageFiles good_files() {
  return {{"module.json", kManifest},
          {"parts/mix/schemas/eq.json", "{\"bands\":8}"},
          {"parts/box/bin/run", "#!/bin/sh\nexec eq\n"},
          {"README", std::string(3000, 'r')}};
}

// Accepts exactly the signature "signed:" + data, as a real verifier covers the list's bytes.
SignatureVerifier fake_verifier() {
  return [](const std::string& data, const std::string& signature, std::string* signer, std::string* error) {
    // The signature contains the whole list, so a single changed list byte makes the comparison
    // fail.
    if (signature != "signed:" + data) {
      *error = "fake: mismatch";
      return false;
    }
    *signer = "builder";
    return true;
  };
}

// An empty signature text leaves the signature member out, which the "no signature" case depends
// on. Members in extra are appended last and do not appear in the list.
std::string package(const PackageFiles& files, const std::string& list, const std::vector<UstarMember>& extra = {},
                    bool with_signature = true) {
  auto members = package_members(files, list, with_signature ? "signed:" + list : "");
  members.insert(members.end(), extra.begin(), extra.end());
  return ustar_archive(members);
}

// Callers pass plain tar bytes here while GoodPackageIsAccepted passes gzip, so both forms are
// covered.
std::string verify_error(const std::string& bytes, const SignatureVerifier& verifier = fake_verifier(),
                         const Limits& limits = {}) {
  Package out;
  // A marker value: a refused package must leave the caller's result as it was.
  out.signer = "unchanged";
  std::string error;
  if (verify_package(kel::test::memory_reader(bytes), verifier, limits, out, &error)) return "ok";
  EXPECT_EQ(out.signer, "unchanged");
  return error;
}

// If the text is absent the expectation fails and replace then throws std::out_of_range, so a case
// cannot go on with an unedited list.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(PackageVerifierTest, GoodPackageIsAccepted) {
  const PackageFiles files = good_files();
  const std::string list = signed_list(files);
  Package out;
  // Success must not write to the error string either.
  std::string error = "untouched";
  ASSERT_TRUE(verify_package(kel::test::memory_reader(kel::test::gzip_member(package(files, list))), fake_verifier(),
                             Limits{}, out, &error))
      << error;
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(out.signer, "builder");
  EXPECT_EQ(out.manifest.id, "org.example.eq");
  // Four files plus the list and its signature, reported in archive order, which is why the
  // signature is at index 5.
  ASSERT_EQ(out.files.size(), 6u);
  EXPECT_EQ(out.files[1].path, "parts/mix/schemas/eq.json");
  EXPECT_EQ(out.files[1].size, 11u);
  EXPECT_EQ(out.files[1].sha256, kel::test::sha256_text("{\"bands\":8}"));
  EXPECT_EQ(out.files[5].path, "MANIFEST.sha256.sig");
}

TEST(PackageVerifierTest, EachSingleChangeGivesItsMessage) {
  const PackageFiles files = good_files();
  const std::string list = signed_list(files);
  const std::string run_digest = kel::test::sha256_text("#!/bin/sh\nexec eq\n");
  // The same digest value in capitals: only lowercase digits are accepted in the list.
  std::string upper = run_digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string reversed;
  {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < list.size()) {
      const size_t end = list.find('\n', at);
      lines.push_back(list.substr(at, end - at + 1));
      at = end + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) reversed += *it;
  }
  PackageFiles changed = files;
  // Turns the 'b' of "/bin" into 'c'. The length stays the same, so only the digest can reveal the
  // change.
  changed[2].second[3] ^= 1;
  PackageFiles no_manifest = files;
  // The list is built from the renamed files, so digests agree and the case-sensitive search for
  // module.json is what fails.
  no_manifest[0].first = "Module.json";
  PackageFiles wrong_case_entry = files;
  wrong_case_entry[2].first = "Parts/box/bin/run";
  PackageFiles bad_manifest = files;
  bad_manifest[0].second = "{\"id\":\"a.b\"}";
  PackageFiles only_dir = files;
  // Removes eq.json. The case then adds a bare directory member, which does not count as content
  // for the entry.
  only_dir.erase(only_dir.begin() + 1);
  PackageFiles with_a = files;
  with_a.push_back({"a.txt", "x"});
  PackageFiles with_both = with_a;
  // Only the list is built from with_both; the archive holds a.txt alone. The list must therefore
  // be seen as naming a second, absent file, not a repeat of a.txt.
  with_both.push_back({"A.txt", "x"});
  // Drops the module.json line while the file stays in the archive, since a file outside the
  // signed list is refused.
  const std::string omit_manifest = list.substr(list.find('\n') + 1);
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // Digest lines are 64 digits, two spaces and a path. With five spaces the extra three belong to
  // the path, so «   README» is quoted; with 66 bytes the path is empty and the line is malformed.
  // When list and signature are both absent, the list is reported first.
  const Case cases[] = {
      {"member byte", package(changed, list),
       "сумма «parts/box/bin/run» не совпала с подписанным списком — файл изменён или повреждён"},
      {"no signature", package(files, list, {}, false), "в пакете нет MANIFEST.sha256.sig"},
      {"no list, no signature", ustar_archive(package_members(files, "", "")), "в пакете нет MANIFEST.sha256"},
      {"uppercase digest", package(files, replace_once(list, run_digest, upper)),
       "MANIFEST.sha256: недопустимая или повторная строка для «parts/box/bin/run»"},
      {"path after three spaces", package(files, replace_once(list, "  README", "     README")),
       "MANIFEST.sha256: недопустимая или повторная строка для «   README»"},
      {"line ending in CR", package(files, replace_once(list, "README\n", "README\r\n")),
       "MANIFEST.sha256: недопустимая или повторная строка для «README\r»"},
      {"66-byte line", package(files, list + run_digest + "  \n"), "MANIFEST.sha256: строка не вида «<sha256>  <путь>»"},
      {"repeated line", package(files, list + list.substr(0, list.find('\n') + 1)),
       "MANIFEST.sha256: недопустимая или повторная строка для «module.json»"},
      {"list names itself", package(files, list + run_digest + "  MANIFEST.sha256\n"),
       "в подписанном списке есть файлы, которых нет в пакете"},
      {"list omits module.json", package(files, omit_manifest), "файла «module.json» нет в подписанном списке"},
      {"a.txt and A.txt", package(with_a, signed_list(with_both)), "в подписанном списке есть файлы, которых нет в пакете"},
      {"Module.json", package(no_manifest, signed_list(no_manifest)), "в пакете нет module.json"},
      {"bad manifest", package(bad_manifest, signed_list(bad_manifest)), "в манифесте нет поля «version»"},
      {"entry differs in case", package(wrong_case_entry, signed_list(wrong_case_entry)),
       "часть box/protocol: входной точки «parts/box/bin/run» нет в пакете"},
      {"directory entry only",
       package(only_dir, signed_list(only_dir), {[] { UstarMember d = ustar_file("parts/mix/schemas/", ""); d.typeflag = '5'; return d; }()}),
       "часть mixer/schemas: входной точки «parts/mix/schemas/» нет в пакете"},
  };
  for (const Case& c : cases) EXPECT_EQ(verify_error(c.bytes), c.message) << c.what;
}

TEST(PackageVerifierTest, TheSignatureCoversTheListBytes) {
  const PackageFiles files = good_files();
  const std::string list = signed_list(files);
  // Ships new_list with the signature of the original list, unlike package, which would sign the
  // new one.
  auto resigned = [&](const std::string& new_list) {
    return ustar_archive(package_members(files, new_list, "signed:" + list));
  };
  // Moves the first line to the end. The digests are the same, but the signature covers bytes, not
  // the set of lines.
  std::string reordered = list.substr(list.find('\n') + 1) + list.substr(0, list.find('\n') + 1);
  EXPECT_EQ(verify_error(resigned(reordered)), "подпись пакета не принята: fake: mismatch");
  EXPECT_EQ(verify_error(resigned(replace_once(list, "\n", "\n\n"))), "подпись пакета не принята: fake: mismatch");
  // A verifier that was never set counts as a refusal, with no reason to append.
  EXPECT_EQ(verify_error(package(files, list), SignatureVerifier()), "подпись пакета не принята");
  const SignatureVerifier silent = [](const std::string&, const std::string&, std::string*, std::string*) { return false; };
  EXPECT_EQ(verify_error(package(files, list), silent), "подпись пакета не принята");
}

TEST(PackageVerifierTest, MetadataMembersAreCapped) {
  const PackageFiles files = good_files();
  Limits limits;
  // One byte less than the manifest needs, so the limit itself is still an allowed size.
  limits.max_meta_bytes = std::string(kManifest).size() - 1;
  EXPECT_EQ(verify_error(package(files, signed_list(files)), fake_verifier(), limits), "«module.json» слишком велик");
  // The manifest is 216 bytes, giving a limit of 616. The 327-byte list and its signature fit,
  // while the 3000-byte README passes because the cap does not apply to ordinary files.
  limits.max_meta_bytes = std::string(kManifest).size() + 400;
  EXPECT_EQ(verify_error(package(files, signed_list(files)), fake_verifier(), limits), "ok");
}

TEST(PackageVerifierTest, FileWithRealSignatureVerifies) {
  kel::test::SshKeygenFixture keys;
  ASSERT_TRUE(keys.make_key("alice", "ed25519"));
  const PackageFiles files = good_files();
  const std::string list = signed_list(files);
  const std::string sig = keys.sign("alice", list, kModuleNamespace);
  ASSERT_FALSE(sig.empty());
  kel::test::TempDir dir;
  kel::test::write_file(dir.file("eq.kelmod"), kel::test::gzip_member(ustar_archive(package_members(files, list, sig))));
  Package out;
  std::string error;
  // The first field of the allowed line is the name later returned as signer.
  const SignatureVerifier verifier = make_ed25519_verifier("alice " + keys.key_fields("alice") + "\n");
  ASSERT_TRUE(verify_package_file(dir.file("eq.kelmod"), verifier, Limits{}, out, &error)) << error;
  EXPECT_EQ(out.signer, "alice");
  EXPECT_FALSE(verify_package_file(dir.file("none.kelmod"), verifier, Limits{}, out, &error));
  EXPECT_EQ(error, "не открыть пакет «" + dir.file("none.kelmod") + "»");
  // The package has not changed. Acceptance also depends on the verifier's own list of signers,
  // and its reason follows the package prefix.
  const SignatureVerifier stranger = make_ed25519_verifier("");
  EXPECT_FALSE(verify_package_file(dir.file("eq.kelmod"), stranger, Limits{}, out, &error));
  EXPECT_EQ(error, "подпись пакета не принята: подписант не найден в списке разрешённых");
}

}  // namespace
}  // namespace kel::modules
