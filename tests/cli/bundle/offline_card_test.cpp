// Mounted boot cards in the bundle: which folders are cards, what is taken from them, what is
// kept out (key material, links, FIFOs, devices), and the record of the check against the card's
// own release list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/bundle/offline_card_sources.h"
#include "cli/bundle/offline_manifest_verification.h"
#include "crypto/sha256.h"
#include "platform/paths.h"
#include "tests/support/temp_dir.h"

namespace kel::cli {
namespace {

namespace fs = std::filesystem;
using kel::test::ScopedEnv;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A fixed text and not a digest_of result, so the empty.bin line in the verification test compares
// the file's hash with a value that no code here computed.
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Hashes the exact bytes, line ends included, so the text has to be the same as the one given to
// put. The digits come out in lower case.
std::string digest_of(const std::string& text) {
  return kel::driver::flash::sha256_hex(std::vector<uint8_t>(text.begin(), text.end()));
}

class OfflineCardTest : public ::testing::Test {
 protected:
  // Writes base/rel with text, making the folders on the way.
  std::string put(const std::string& rel, const std::string& text = "x\n") {
    const std::string path = dir_.path() + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_TRUE(kel::test::write_file(path, text));
    return path;
  }
  std::string at(const std::string& rel) const { return dir_.path() + "/" + rel; }
  // Names root_rel as the card root for this one call. The root may be a card itself or a folder
  // of cards; the tests use both.
  Pairs collect(const std::string& root_rel) {
    ScopedEnv env("KEL_OFFLINE_FLASH_ROOT", at(root_rel).c_str());
    return collect_offline_flash(records_.path());
  }
  // Keeps the order of the pairs, because several tests check the order of the entries and not
  // just the set.
  static std::vector<std::string> names(const Pairs& pairs) {
    std::vector<std::string> out;
    for (const auto& [name, path] : pairs) out.push_back(name);
    return out;
  }
  // Gives the path of the first entry with this name, or an empty string when there is none.
  static std::string source(const Pairs& pairs, const std::string& name) {
    for (const auto& [n, path] : pairs)
      if (n == name) return path;
    return {};
  }
  kel::test::TempDir dir_;
  // Kept apart from dir_, so that a record written by the collector can be told from a file that
  // lies on a card.
  kel::test::TempDir records_;
};

TEST_F(OfflineCardTest, NamedCardIsTheOnlyCandidateAndGivesItsFilesInOrder) {
  put("cards/one/version.json", "{\"release\":\"1\"}");
  // The digest is that of the version.json written above, so the check matches one file of one and
  // the record says verified.
  put("cards/one/.kel-release/MANIFEST.sha256", digest_of("{\"release\":\"1\"}") + "  version.json\n");
  put("cards/one/stagebox/settings.conf", "rate=48000\n");
  put("cards/one/stagebox/calibration/in.json", "{}");
  // A second valid card right beside the first. None of its files may turn up, because naming a
  // card does not lead to a search of its neighbours.
  put("cards/two/.kel-flash/hashes", "");
  const Pairs pairs = collect("cards/one");
  // The record of the check comes after the settings and before the calibration files.
  EXPECT_EQ(names(pairs), (std::vector<std::string>{"offline_flash/one/version.json",
                                                    "offline_flash/one/MANIFEST.sha256",
                                                    "offline_flash/one/stagebox/settings.conf",
                                                    "offline_flash/one/manifest_verification.json",
                                                    "offline_flash/one/stagebox/calibration/in.json"}));
  // The entry points at the file on the card itself, not at a copy.
  EXPECT_EQ(source(pairs, "offline_flash/one/version.json"), at("cards/one") + "/version.json");
  const std::string record = kel::test::read_file(source(pairs, "offline_flash/one/manifest_verification.json"));
  EXPECT_NE(record.find("\"verified\": true"), std::string::npos) << record;
  EXPECT_EQ(fs::path(source(pairs, "offline_flash/one/manifest_verification.json")).parent_path(),
            fs::path(records_.path()));
}

TEST_F(OfflineCardTest, FolderOfCardsGivesEveryCardInListingOrder) {
  put("cards/alpha/.kel-flash/hashes", "");
  put("cards/beta/version.json", "{}");
  // Without this folder version.json alone would not make beta a card.
  fs::create_directories(at("cards/beta/stagebox"));
  put("cards/not-a-card/readme.txt");
  std::vector<OfflineCardCandidate> listed;
  // The file system decides the order of the listing, so the expected order is read from the same
  // function and not written out.
  list_subfolders(at("cards"), &listed);
  ASSERT_EQ(listed.size(), 3u);
  std::vector<std::string> expected;
  for (const auto& c : listed)
    if (c.path.find("not-a-card") == std::string::npos) expected.push_back(fs::path(c.path).filename().string());
  std::vector<std::string> got;
  for (const std::string& name : names(collect("cards"))) {
    // The prefix "offline_flash/" is 14 characters long, so the folder name runs from there to the
    // next slash: "offline_flash/alpha/flash_hashes.txt" gives "alpha".
    const std::string folder = name.substr(14, name.find('/', 14) - 14);
    // Only neighbours are merged. If the entries of one card were split by another card's, its
    // folder would show up twice and the comparison would fail.
    if (got.empty() || got.back() != folder) got.push_back(folder);
  }
  EXPECT_EQ(got, expected);
}

TEST_F(OfflineCardTest, CardRootTests) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    bool card;
  };
  // A release list, a list of flash hashes or one boot report is enough by itself, while
  // version.json also needs the stagebox folder. The marks must be regular files, so a folder with
  // the right name does not count. A report needs some text between "boot-" and ".txt".
  const std::vector<Case> cases = {
      {"release list", {".kel-release/MANIFEST.sha256"}, {}, true},
      {"flash hashes", {".kel-flash/hashes"}, {}, true},
      {"version with stagebox folder", {"version.json"}, {"stagebox"}, true},
      {"version alone", {"version.json"}, {}, false},
      {"boot report", {"stagebox/reports/boot-1.txt"}, {}, true},
      {"too short a report name", {"stagebox/reports/boot-.txt"}, {}, false},
      {"report folder of folders", {}, {"stagebox/reports/boot-dir.txt"}, false},
      {"list that is a folder", {}, {".kel-release/MANIFEST.sha256"}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string base = "root" + std::to_string(i);
    fs::create_directories(at(base));
    for (const std::string& f : cases[i].files) put(base + "/" + f);
    for (const std::string& d : cases[i].folders) fs::create_directories(at(base + "/" + d));
    kel::fs::CardRoot card;
    ASSERT_TRUE(card.open(at(base), false));
    EXPECT_EQ(is_offline_flash_root(card), cases[i].card) << cases[i].what;
  }
}

TEST_F(OfflineCardTest, FolderNames) {
  // Letters, digits, underscore and dash are kept and other bytes are dropped, so the space goes.
  EXPECT_EQ(offline_flash_folder_name("/media/u/STAGEBOX 1", 0), "STAGEBOX1");
  // Nothing is left of a name in another script, so the name becomes "vol" plus the index passed
  // in.
  EXPECT_EQ(offline_flash_folder_name("/media/u/\xd0\x9a\xd0\xb0\xd1\x80\xd1\x82\xd0\xb0", 0), "vol0");
  EXPECT_EQ(offline_flash_folder_name("/media/u/...", 2), "vol2");
  // The part after the trailing slash is empty, so the index names this one too and "card" is not
  // used.
  EXPECT_EQ(offline_flash_folder_name("/media/u/card/", 1), "vol1");
  EXPECT_EQ(offline_flash_folder_name("/media/u/a_b-C.9", 0), "a_b-C9");
}

TEST_F(OfflineCardTest, CardsWithEqualFolderNamesKeepTheFirstCardsEntries) {
  // Once the space and the dot are dropped, both folders are called card1 and their entries clash.
  put("cards/card 1/.kel-flash/hashes", "# first\n");
  put("cards/card.1/.kel-flash/hashes", "# second\n");
  ScopedEnv env("KEL_OFFLINE_FLASH_ROOT", at("cards").c_str());
  BundleCollection c;
  c.temp_dir = records_.path();
  add_offline_flash(c);
  std::map<std::string, int> seen;
  for (const auto& [name, path] : c.sources) ++seen[name];
  // Two entries with one name would collide in the bundle, so the second card's entry is dropped,
  // not renamed.
  EXPECT_EQ(seen["offline_flash/card1/flash_hashes.txt"], 1);
  // The list of hashes is the first entry a card of this kind gives, so the front of sources holds
  // the text that was kept.
  const std::string kept = kel::test::read_file(c.sources.front().second);
  std::vector<OfflineCardCandidate> listed;
  list_subfolders(at("cards"), &listed);
  // Which card comes first depends on the listing, so the text is compared with the first listed
  // folder and not with a fixed one.
  EXPECT_EQ(kept, kel::test::read_file(listed.front().path + "/.kel-flash/hashes"));
}

TEST_F(OfflineCardTest, LastTenBootReportsAreTakenAndAnOversizedOneIsNotReplaced) {
  for (int i = 1; i <= 12; ++i) {
    char name[32];
    // The zeros in front make the order by name equal to the order by number, so the last ten of
    // twelve are 003 to 012.
    std::snprintf(name, sizeof name, "boot-%03d.txt", i);
    put(std::string("card/stagebox/reports/") + name, "boot\n");
  }
  put("card/stagebox/reports/notes.txt");
  std::vector<std::string> reports;
  // The reports alone make this folder a card, and it has neither a version nor a list, so the
  // names collected are just the reports.
  for (const std::string& n : names(collect("card"))) reports.push_back(n.substr(n.rfind('/') + 1));
  std::vector<std::string> expected;
  for (int i = 3; i <= 12; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "boot-%03d.txt", i);
    expected.push_back(name);
  }
  EXPECT_EQ(reports, expected);

  put("card/stagebox/reports/boot-011.txt", std::string(2097152, 'r'));  // exactly the limit: taken
  put("card/stagebox/reports/boot-012.txt", std::string(2097153, 'r'));  // one byte over: refused
  reports.clear();
  for (const std::string& n : names(collect("card"))) reports.push_back(n.substr(n.rfind('/') + 1));
  // The ten are chosen before the size is checked. Refusing 012 therefore leaves nine, 003 to 011,
  // and 002 does not move up.
  expected.pop_back();
  EXPECT_EQ(reports, expected);
}

TEST_F(OfflineCardTest, SensitiveNamesAndCalibrationNamesAreFiltered) {
  put("card/version.json", "{}");
  // The name fits the pattern for boot reports, but "token" in it keeps the file out.
  put("card/stagebox/reports/boot-token.txt");
  put("card/stagebox/reports/boot-002.txt");
  // Kept out because "keymap" contains "key"; the match is on any part of the name, not on whole
  // words.
  put("card/stagebox/calibration/keymap.json", "{}");
  put("card/stagebox/calibration/x.json", "{}");
  // There is nothing in front of the extension, so this is not taken as a calibration file.
  put("card/stagebox/calibration/.json", "{}");
  put("card/stagebox/calibration/notes.txt");
  std::vector<std::string> got = names(collect("card"));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"offline_flash/card/stagebox/calibration/x.json",
                                           "offline_flash/card/stagebox/reports/boot-002.txt",
                                           "offline_flash/card/version.json"}));
  // Case does not matter, and a whole path may be passed, as with "a/Key.json".
  for (const char* name : {"SSH_host", "a/Key.json", "SECRET", "token", "x.PEM", "id_rsa.pub", "ID_ED25519"})
    EXPECT_TRUE(is_sensitive_name(name)) << name;
  EXPECT_FALSE(is_sensitive_name("stagebox/calibration/x.json"));
}

TEST_F(OfflineCardTest, ReleaseListLines) {
  const std::string d(64, 'a');
  const std::string upper(64, 'A');
  struct Case {
    std::string line;
    bool usable;
    std::string path;
  };
  // Space or tab may follow the digest, and a star before the path is dropped, as is a leading
  // "./". A trailing space and carriage return are cut, but a trailing tab stays part of the name.
  // Paths that are absolute, contain "..", start with a backslash or end up empty are refused, so
  // a list cannot point off the card.
  const std::vector<Case> cases = {
      {d + "  boot/vmlinuz", true, "boot/vmlinuz"},
      {d + " *boot/vmlinuz", true, "boot/vmlinuz"},
      {upper + " *x", true, "x"},
      {"  \t" + d + "  ./boot/vmlinuz-lts \r", true, "boot/vmlinuz-lts"},
      {d + "\tname with space", true, "name with space"},
      {d + "  x\t", true, "x\t"},
      {d + "  ../etc/passwd", false, ""},
      {d + "  a/../../b", false, ""},
      {d + "  /etc/passwd", false, ""},
      {d + "  \\x", false, ""},
      {d + "  ./", false, ""},
      {d + "   ", false, ""},
      {d, false, ""},
      {std::string(63, 'a') + "g  x", false, ""},
      {"# " + d + "  x", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_release_list_line(c.line);
    ASSERT_EQ(parsed.has_value(), c.usable) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->path, c.path) << c.line;
    // The digest is compared with the lower-case text in each usable case, the upper-case one
    // included, so the parser has to lower it.
    EXPECT_EQ(parsed->digest, d) << c.line;
  }
}

TEST_F(OfflineCardTest, VerificationCountsMatchedMissingAndMismatchedFiles) {
  put("card/boot/vmlinuz-lts", "kernel");
  put("card/empty.bin", "");
  put("card/changed.bin", "new");
  // A folder under a listed name is not a regular file and is counted as missing, not as
  // mismatched.
  fs::create_directories(at("card/folder"));
  std::string upper = digest_of("kernel");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Six lines count: vmlinuz-lts twice and empty.bin match, changed.bin differs, gone.bin and
  // folder are missing, so 3 + 1 + 2 = 6. The comment, the blank line and the two paths off the
  // card are not counted at all. The last line has no line end and is still read, and a file
  // listed twice is checked twice.
  put("card/.kel-release/MANIFEST.sha256",
      "# release 1\n\n" + upper + " *boot/vmlinuz-lts\n" + std::string(kEmptyDigest) + "  ./empty.bin\n" +
          digest_of("old") + "  changed.bin\n" + digest_of("x") + "  gone.bin\n" + digest_of("x") + "  folder\n" +
          digest_of("x") + "  ../outside\n" + digest_of("x") + "  /etc/passwd\n" + digest_of("kernel") +
          "  boot/vmlinuz-lts");
  // The release list wins when both are present. This one is still collected as a file, as the end
  // of the test shows.
  put("card/.kel-flash/hashes", "# not used when the release list is there\n");
  kel::fs::CardRoot card;
  ASSERT_TRUE(card.open(at("card"), false));
  const auto check = check_offline_manifest(card);
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->manifest, ".kel-release/MANIFEST.sha256");
  EXPECT_EQ(manifest_verification_text(*check),
            "{\n"
            "  \"present\": true,\n"
            "  \"manifest\": \".kel-release/MANIFEST.sha256\",\n"
            "  \"verified\": false,\n"
            "  \"checked_count\": 6,\n"
            "  \"matched_count\": 3,\n"
            "  \"missing_count\": 2,\n"
            "  \"mismatched_count\": 1,\n"
            "  \"missing_files\": [\"gone.bin\", \"folder\"],\n"
            "  \"mismatched_files\": [\"changed.bin\"]\n"
            "}\n");
  const Pairs pairs = collect("card");
  EXPECT_FALSE(source(pairs, "offline_flash/card/MANIFEST.sha256").empty());
  EXPECT_FALSE(source(pairs, "offline_flash/card/flash_hashes.txt").empty());
}

TEST_F(OfflineCardTest, VerificationRecordTexts) {
  // A fresh check has no failures but has checked nothing either, and that alone makes verified
  // false.
  OfflineManifestCheck check;
  check.manifest = ".kel-flash/hashes";
  EXPECT_EQ(manifest_verification_text(check),
            "{\n  \"present\": true,\n  \"manifest\": \".kel-flash/hashes\",\n  \"verified\": false,\n"
            "  \"checked_count\": 0,\n  \"matched_count\": 0,\n  \"missing_count\": 0,\n"
            "  \"mismatched_count\": 0,\n  \"missing_files\": [],\n  \"mismatched_files\": []\n}\n");
  // Two checked and two matched, with nothing missing or mismatched, turns verified to true.
  check.checked = 2;
  check.matched = 2;
  EXPECT_NE(manifest_verification_text(check).find("\"verified\": true,"), std::string::npos);
  check.missing = {"a \"b\"\\c\td\x01"};
  EXPECT_NE(manifest_verification_text(check).find("[\"a \\\"b\\\"\\\\c\\td\\u0001\"]"), std::string::npos);
}

TEST_F(OfflineCardTest, CommentOnlyListIsUnverifiedWithNothingChecked) {
  // Lines of white space only and a comment behind a tab are skipped as well, so the list is
  // present but holds nothing to check.
  put("card/.kel-flash/hashes", "# nothing\n\n   \n\t# still nothing");
  const Pairs pairs = collect("card");
  const std::string record = kel::test::read_file(source(pairs, "offline_flash/card/manifest_verification.json"));
  EXPECT_NE(record.find("\"manifest\": \".kel-flash/hashes\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"verified\": false"), std::string::npos) << record;
  EXPECT_NE(record.find("\"checked_count\": 0"), std::string::npos) << record;
}

TEST_F(OfflineCardTest, CardWithoutListHasNoRecord) {
  put("card/version.json", "{}");
  // Makes the folder a card without giving it any list, so the missing record is due to the list
  // and not to a card that was passed over.
  fs::create_directories(at("card/stagebox"));
  EXPECT_EQ(names(collect("card")), (std::vector<std::string>{"offline_flash/card/version.json"}));
}

// Links and special files: nothing outside the card is read and nothing blocks.
TEST_F(OfflineCardTest, LinksLeadNowhereOffTheCard) {
  put("outside/id_ed25519", "PRIVATE KEY");
  put("outside/version.json", "{\"from\":\"outside\"}");
  put("outside/reports/boot-001.txt", "outside report");
  // A complete card, so only the link in front of it can keep it out of the search below.
  put("outside/card/.kel-flash/hashes", "");
  // A card folder that is a link is no card.
  fs::create_directories(at("cards"));
  fs::create_directory_symlink(at("outside/card"), at("cards/linked"));
  // A real card whose files link out.
  put("cards/real/.kel-release/MANIFEST.sha256",
      digest_of("") + "  zero\n" + digest_of("") + "  fifo\n" + digest_of("PRIVATE KEY") + "  key-link\n");
  // The link has the name of a file that is taken from cards, so following it would bring the
  // outside text into the bundle.
  fs::create_symlink(at("outside/version.json"), at("cards/real/version.json"));
  fs::create_directories(at("cards/real/stagebox"));
  fs::create_directory_symlink(at("outside/reports"), at("cards/real/stagebox/reports"));
  // Reading this device never comes to an end, so the check must refuse the link before it starts
  // to hash.
  fs::create_symlink("/dev/zero", at("cards/real/zero"));
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo(at("cards/real/fifo").c_str(), 0600), 0);
  // The list gives the right digest for the key, so following this link would show up as a match.
  fs::create_symlink(at("outside/id_ed25519"), at("cards/real/key-link"));

  const Pairs pairs = collect("cards");
  for (const auto& [name, path] : pairs) {
    EXPECT_EQ(name.rfind("offline_flash/real/", 0), 0u) << name;
    EXPECT_EQ(path.find("/outside/"), std::string::npos) << path;
  }
  // The release list alone makes this folder a card; the linked version.json and the linked report
  // folder add nothing.
  EXPECT_EQ(names(pairs), (std::vector<std::string>{"offline_flash/real/MANIFEST.sha256",
                                                    "offline_flash/real/manifest_verification.json"}));
  // All three are reported as missing, as if nothing were there, and none as mismatched.
  const std::string record = kel::test::read_file(source(pairs, "offline_flash/real/manifest_verification.json"));
  EXPECT_NE(record.find("\"missing_files\": [\"zero\", \"fifo\", \"key-link\"]"), std::string::npos) << record;
  EXPECT_NE(record.find("\"matched_count\": 0"), std::string::npos) << record;

  // A named card root that is itself a link is followed: it is the user's own choice.
  ScopedEnv env("KEL_OFFLINE_FLASH_ROOT", at("cards/linked").c_str());
  // The two entries are the list of hashes and the record of its check.
  EXPECT_EQ(names(collect_offline_flash(records_.path())).size(), 2u);
}

TEST_F(OfflineCardTest, CardFilesAreReachedOnlyBelowTheRoot) {
  put("card/a/b.txt", "b");
  put("card/.kel-flash/hashes", "");
  fs::create_directory_symlink(at("card/a"), at("card/link"));
  kel::fs::CardRoot card;
  ASSERT_TRUE(card.open(at("card"), false));
  EXPECT_EQ(card.regular_file_size("a/b.txt"), 1);
  // A single dot and an empty part between two slashes are passed over, so this reaches the same
  // file of one byte.
  EXPECT_EQ(card.regular_file_size("./a//b.txt"), 1);
  // The link leads to a folder on the same card and is refused all the same: no part of a path may
  // be a link, wherever it points.
  EXPECT_EQ(card.regular_file_size("link/b.txt"), -1);
  // Refused although the path would stay on the card, because ".." is not followed at all.
  EXPECT_EQ(card.regular_file_size("a/../a/b.txt"), -1);
  EXPECT_EQ(card.regular_file_size("a"), -1);
  EXPECT_TRUE(card.is_directory("a"));
  EXPECT_FALSE(card.is_directory("link"));
  kel::fs::CardRoot linked;
  // With false as the second argument a root that is itself a link is not opened.
  EXPECT_FALSE(linked.open(at("card/link"), false));
}

TEST_F(OfflineCardTest, VolumeRootsAreSearchedWithoutTheVariable) {
  // The test makes and deletes a CARD folder under a volume root, so it stops here unless a system
  // root is set.
  ASSERT_FALSE(kel::platform::paths::system_root().empty()) << "run through tests/netns-run";
  ScopedEnv env("KEL_OFFLINE_FLASH_ROOT", nullptr);
  const std::vector<std::string> roots = kel::platform::paths::volume_roots();
  ASSERT_FALSE(roots.empty());
  const std::string card = roots.back() + "/CARD";
  fs::create_directories(card + "/.kel-flash");
  ASSERT_TRUE(kel::test::write_file(card + "/.kel-flash/hashes", ""));
  const Pairs pairs = collect_offline_flash(records_.path());
  // This folder lies outside the temp directories and has to be removed by hand. It goes before
  // the comparison, which needs only the names already collected.
  fs::remove_all(card);
  // An empty list of hashes is still taken from the card and still gives a record.
  EXPECT_EQ(names(pairs), (std::vector<std::string>{"offline_flash/CARD/flash_hashes.txt",
                                                    "offline_flash/CARD/manifest_verification.json"}));
}

}  // namespace
}  // namespace kel::cli
