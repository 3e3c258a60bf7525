/*
 * Checks the ssh argument list for a box command and the texts shown when such a command fails.
 * The argument tests first install a platform with set_platform and point HOME at a temporary
 * directory, because box_ssh_argv takes the client, the key and the place of the known-hosts file
 * from there; a refusal gives an empty list and a text in error. The other tests follow a failed
 * command's output: its end is cut to at most 600 bytes of well-formed text, from a file or from a
 * string, and then joined to the exit status.
 */
#include "panel/flash/box_ssh_argv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "panel/flash/flash_platform.h"
#include "panel/flash/process_runner.h"
#include "tests/support/temp_dir.h"

namespace kel::driver::flash {
namespace {

// An empty key leaves update_key_path unset, which is a different case from a function that
// returns an empty path; the tests below cover both.
Platform ssh_platform(const std::string& ssh, const std::string& key) {
  Platform p;
  p.ssh_path = ssh;
  if (!key.empty()) p.update_key_path = [key] { return key; };
  return p;
}

TEST(BoxSshArgv, NineteenWordsWithTheKnownHostsFileQuotedInsideItsOptionWord) {
  test::TempDir dir;
  const std::string home = dir.file("home with space");
  test::ScopedEnv env_home("HOME", home.c_str());
  // The expected path lies under HOME/.config, the default when XDG_CONFIG_HOME is not set.
  test::ScopedEnv env_xdg("XDG_CONFIG_HOME", nullptr);
  set_platform(ssh_platform("/usr/bin/ssh", "/keys/panel_update_key"));
  std::string error;
  const std::vector<std::string> argv = box_ssh_argv("10.77.0.2", "manifest", &error);
  const std::string known = home + "/.config/KelvaneAudio/box_known_hosts";
  // ssh splits the value of UserKnownHostsFile into several names at spaces, so the inner quotes
  // are needed even though the option is already a single word.
  const std::vector<std::string> expected = {"/usr/bin/ssh",
                                             "-i",
                                             "/keys/panel_update_key",
                                             "-o",
                                             "BatchMode=yes",
                                             "-o",
                                             "IdentitiesOnly=yes",
                                             "-o",
                                             "PreferredAuthentications=publickey",
                                             "-o",
                                             "StrictHostKeyChecking=accept-new",
                                             "-o",
                                             "UserKnownHostsFile=\"" + known + "\"",
                                             "-o",
                                             "ConnectTimeout=6",
                                             "-o",
                                             "LogLevel=ERROR",
                                             "root@10.77.0.2",
                                             "manifest"};
  EXPECT_EQ(argv, expected) << error;
  EXPECT_EQ(box_known_hosts_path(), known);
  // Made on first use, private.
  struct stat st {};
  // The test itself creates neither the home folder nor .config nor the file, so the calls above
  // must have made the whole chain.
  ASSERT_EQ(::stat(known.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file already there keeps its keys.
  ASSERT_TRUE(test::write_file(known, "10.77.0.2 ssh-ed25519 AAAA\n"));
  EXPECT_EQ(box_ssh_argv("10.77.0.2", "reboot", &error).size(), 19u);
  EXPECT_EQ(test::read_file(known), "10.77.0.2 ssh-ed25519 AAAA\n");
}

TEST(BoxSshArgv, NoClientOrNoKeyGivesTheTextsAndNoList) {
  test::TempDir dir;
  test::ScopedEnv env_home("HOME", dir.path().c_str());
  struct Case {
    Platform platform;
    std::string error;
  };
  const std::string no_ssh =
      "в системе нет клиента ssh (Windows: «Параметры → Приложения → Дополнительные компоненты → Клиент OpenSSH»)";
  const std::string no_key = "в установке панели нет ключа обновления коробки — переустановите драйвер";
  Platform empty_key = ssh_platform("/usr/bin/ssh", "");
  empty_key.update_key_path = [] { return std::string(); };
  std::vector<Case> cases = {{ssh_platform("", "/k"), no_ssh},
                                   {ssh_platform("/usr/bin/ssh", ""), no_key},
                                   {empty_key, no_key}};
  // ssh expands percent tokens in an identity file name, so %d here would turn into another path.
  // The key's path is refused, while a percent sign in the known-hosts path is doubled.
  Platform percent_key = ssh_platform("/usr/bin/ssh", "/home/a%d/panel_update_key");
  cases.push_back({percent_key, "путь ключа обновления коробки «/home/a%d/panel_update_key» содержит знак %, клиент ssh его не примет"});
  for (const Case& c : cases) {
    set_platform(c.platform);
    std::string error;
    EXPECT_TRUE(box_ssh_argv("10.77.0.2", "reboot", &error).empty());
    EXPECT_EQ(error, c.error);
  }
}

TEST(BoxSshArgv, AKnownHostsPathThatIsALinkIsRefused) {
  test::TempDir dir;
  test::ScopedEnv env_home("HOME", dir.path().c_str());
  test::ScopedEnv env_xdg("XDG_CONFIG_HOME", nullptr);
  set_platform(ssh_platform("/usr/bin/ssh", "/k"));
  ASSERT_EQ(::mkdir(dir.file(".config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file(".config/KelvaneAudio").c_str(), 0700), 0);
  // The link points at an existing regular file, so a check that follows links would find nothing
  // unusual; only a look at the path itself tells them apart.
  ASSERT_TRUE(test::write_file(dir.file("elsewhere"), "x"));
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file(".config/KelvaneAudio/box_known_hosts").c_str()), 0);
  std::string error;
  EXPECT_TRUE(box_ssh_argv("10.77.0.2", "reboot", &error).empty());
  EXPECT_NE(error.find("box_known_hosts"), std::string::npos) << error;
}

// Quotes and backslashes get a backslash and a percent sign is doubled, so that ssh reads the path
// back as it was. A path with ${ or a line break gives an empty string instead of a quoted one.
TEST(SshQuotedFileOption, EscapesQuotingAndTokens) {
  EXPECT_EQ(ssh_quoted_file_option("/home/a b/f"), "\"/home/a b/f\"");
  EXPECT_EQ(ssh_quoted_file_option("/home/a\"b\\c/f"), "\"/home/a\\\"b\\\\c/f\"");
  EXPECT_EQ(ssh_quoted_file_option("/home/100%d/f"), "\"/home/100%%d/f\"");
  EXPECT_EQ(ssh_quoted_file_option("/home/${USER}/f"), "");
  EXPECT_EQ(ssh_quoted_file_option("/home/a\nb/f"), "");
}

TEST(ReadOutputTail, LastSixHundredBytesBeforeTheLineBreaksCutAtACharacter) {
  test::TempDir dir;
  std::string body(1000, 'a');
  for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 26);
  ASSERT_TRUE(test::write_file(dir.file("out"), body + "\n"));
  // Line breaks at the end are dropped before counting: 1000 letters remain and the last 600 start
  // at 400. Counting the newline would start the tail at 401.
  EXPECT_EQ(read_output_tail(dir.file("out")), body.substr(400));
  ASSERT_TRUE(test::write_file(dir.file("crlf"), "short\r\n\r\n"));
  EXPECT_EQ(read_output_tail(dir.file("crlf")), "short");
  EXPECT_EQ(read_output_tail(dir.file("missing")), "");
  // "ж" is two bytes: a cut that would fall on its second byte starts after it.
  std::string russian;
  for (int i = 0; i < 301; ++i) russian += "ж";
  russian += "y";  // 603 bytes: the 600-byte cut falls on the second byte of a letter
  ASSERT_TRUE(test::write_file(dir.file("ru"), russian));
  const std::string tail = read_output_tail(dir.file("ru"));
  // The cut lands at offset 3, inside the second letter, so the tail starts at 4 and has 599
  // bytes.
  EXPECT_EQ(tail.size(), 600u - 1);
  EXPECT_EQ(tail.substr(0, 2), "ж");
}

TEST(ReadOutputTail, IllFormedBytesBecomeReplacementCharacters) {
  test::TempDir dir;
  const std::string fffd = "\xEF\xBF\xBD";
  // FF and FE never occur in UTF-8, and C0 AF is an overlong form of a slash; each of the four
  // bytes is replaced on its own.
  ASSERT_TRUE(test::write_file(dir.file("bad"), "ssh: \xFF\xFE and \xC0\xAF\n"));
  EXPECT_EQ(read_output_tail(dir.file("bad")), "ssh: " + fffd + fffd + " and " + fffd + fffd);
}

TEST(BoxCommandFailure, ExitStatusThenTheOutputsLastWords) {
  test::TempDir dir;
  ASSERT_TRUE(test::write_file(dir.file("said"), "kel-box-shell: payload refused: cut short\n"));
  ASSERT_TRUE(test::write_file(dir.file("silent"), ""));
  EXPECT_EQ(box_command_failure("коробка не приняла образ", 1, dir.file("said")),
            "коробка не приняла образ (код 1): kel-box-shell: payload refused: cut short");
  EXPECT_EQ(box_command_failure("коробка не приняла образ", 255, dir.file("silent")),
            "коробка не приняла образ (код 255)");
  // A missing file reads as an empty one: the text ends after the status, with no colon.
  EXPECT_EQ(box_command_failure("коробка не ответила по сети", -1, dir.file("missing")),
            "коробка не ответила по сети (код -1)");
}

TEST(BoxOutputTail, TextOfTheOutputsEnd) {
  const std::string fffd = "\xEF\xBF\xBD";
  std::string long_ascii(700, 'x');
  // The first 100 bytes differ from the last 600, so a tail that reaches too far back would show a
  // y.
  long_ascii.replace(0, 100, std::string(100, 'y'));
  std::string russian;
  for (int i = 0; i < 301; ++i) russian += "ж";
  // The case with a NUL passes its length of 10 explicitly, since a string built from the bare
  // literal would stop at the NUL.
  const struct {
    std::string output;
    std::string tail;
  } cases[] = {
      {"", ""},
      {"\n\r\n", ""},
      {"ok\n", "ok"},
      {"line one\nline two\r\n\r\n", "line one\nline two"},
      {long_ascii + "\n", std::string(600, 'x')},
      {russian + "y", russian.substr(4) + "y"},  // the cut falls inside a letter: starts after it
      {"bad \xFF tail\n", "bad " + fffd + " tail"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(box_output_tail(c.output), c.tail) << c.output.size();
    EXPECT_LE(box_output_tail(c.output).size(), 600u);
  }
}

TEST(BoxCommandFailureText, StatusThenTheTailWhenItSaysAnything) {
  const struct {
    int status;
    std::string tail;
    std::string text;
  } cases[] = {
      {1, "payload refused", "коробка не приняла образ (код 1): payload refused"},
      {255, "", "коробка не приняла образ (код 255)"},
      {-1, "", "коробка не приняла образ (код -1)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(box_command_failure_text("коробка не приняла образ", c.status, c.tail), c.text);
}

}  // namespace
}  // namespace kel::driver::flash
