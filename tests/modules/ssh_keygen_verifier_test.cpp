/*
 * Checks a verifier that settles ed25519 signatures in process and hands other key types to
 * ssh-keygen. For those it runs find-principals to learn the signer, then verify under one
 * namespace and, if that fails, under the second. ScriptedRunner takes the place of the process
 * runner, recording each call and answering from a list, so arguments and temporary files can be
 * checked without starting a program. The fixture shares one key of each type across the suite,
 * while each test has its own temporary directory, which must hold no verifier files afterwards.
 */
#include "modules/ssh_keygen_verifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "modules/run_process_posix.h"
#include "modules/sshsig.h"
#include "tests/modules/support/ssh_keygen_fixture.h"
#include "tests/support/temp_dir.h"

namespace kel::modules {
namespace {

using kel::test::SshKeygenFixture;

// An absolute path, because run_process_posix does not search PATH.
const std::string kKeygen = "/usr/bin/ssh-keygen";

// A runner that answers from a script: each call gets the next result and output text.
struct ScriptedRunner {
  // input keeps the file's content as read during the call, since the verifier has deleted the
  // file by the time a test looks.
  struct Call {
    std::vector<std::string> argv;
    std::string input_path;
    std::string input;
    std::string output_path;
  };
  struct Step {
    int result;
    std::string output;
  };
  std::vector<Step> script;
  std::vector<Call> calls;

  // The returned function holds a pointer to this object, so the object must stay alive and in
  // place while a verifier uses it.
  ProcessRunner runner() {
    return [this](const std::vector<std::string>& argv, const std::string& in, const std::string& out) {
      calls.push_back({argv, in, in.empty() ? "" : kel::test::read_file(in), out});
      // The current call is already recorded, so its step is at size - 1. Calls beyond the script
      // get status 1 and no output, which reads as a failed run.
      const Step step = calls.size() <= script.size() ? script[calls.size() - 1] : Step{1, ""};
      kel::test::write_file(out, step.output);
      return step.result;
    };
  }
};

class SshKeygenVerifierTest : public ::testing::Test {
 protected:
  // Both signatures cover kData under kModuleNamespace, so a test that expects a mismatch only has
  // to change the data. signers_ is the path of a file with one line per principal.
  static void SetUpTestSuite() {
    keys_ = std::make_unique<SshKeygenFixture>();
    ASSERT_TRUE(keys_->make_key("alice", "ed25519"));
    ASSERT_TRUE(keys_->make_key("builder", "rsa"));
    ed_sig_ = keys_->sign("alice", kData, kModuleNamespace);
    rsa_sig_ = keys_->sign("builder", kData, kModuleNamespace);
    signers_ = keys_->put("allowed", "alice " + keys_->key_fields("alice") + "\nbuilder " + keys_->key_fields("builder") + "\n");
  }
  static void TearDownTestSuite() { keys_.reset(); }

  // Returns bare names in whatever order the directory gives, so compare it with at most one
  // expected name.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) names.push_back(entry.path().filename());
    return names;
  }
  // The counter value in a temporary file name of the call.
  static std::string base_of(const ScriptedRunner::Call& call) {
    // Index 4 is the value of -s in a find-principals call; in a verify call it is the signers
    // path, so pass only the former. Removing ".sig" leaves the full path up to and including the
    // counter.
    const std::string& sig = call.argv[4];
    return sig.substr(0, sig.size() - 4);
  }

  static constexpr const char* kData = "signed list\n";
  static std::unique_ptr<SshKeygenFixture> keys_;
  static std::string ed_sig_;
  static std::string rsa_sig_;
  static std::string signers_;
  kel::test::TempDir tmp_;
  ScriptedRunner script_;
};

std::unique_ptr<SshKeygenFixture> SshKeygenVerifierTest::keys_;
std::string SshKeygenVerifierTest::ed_sig_;
std::string SshKeygenVerifierTest::rsa_sig_;
std::string SshKeygenVerifierTest::signers_;

TEST_F(SshKeygenVerifierTest, Ed25519IsDecidedInProcess) {
  const SignatureVerifier verify = make_ssh_keygen_verifier(script_.runner(), kKeygen, signers_, tmp_.path());
  std::string signer;
  std::string error;
  EXPECT_TRUE(verify(kData, ed_sig_, &signer, &error)) << error;
  EXPECT_EQ(signer, "alice");
  EXPECT_FALSE(verify("other data", ed_sig_, &signer, &error));
  EXPECT_EQ(error, "подпись не сошлась (не тот ключ, не то пространство или файл изменён)");
  // No recorded call proves that the decision was made without the runner.
  EXPECT_TRUE(script_.calls.empty());
  EXPECT_TRUE(leftovers().empty());
}

// The calls column shows where each path stops: one when no usable principal is found, two when
// the first namespace verifies, three when the second is tried.
TEST_F(SshKeygenVerifierTest, OtherKeyTypesGoToSshKeygen) {
  struct Case {
    const char* what;
    std::vector<ScriptedRunner::Step> script;
    bool ok;
    std::string signer_or_error;
    size_t calls;
  };
  const std::string no_signer = "подписант не найден в списке разрешённых";
  // Only the first output line counts, with a trailing CR removed. An empty name, or one with a
  // space or comma, ends the check as if no signer had been found.
  const Case cases[] = {
      {"find and verify", {{0, "builder\n"}, {0, ""}}, true, "builder", 2},
      {"inproc namespace", {{0, "builder\n"}, {1, ""}, {0, ""}}, true, "builder", 3},
      {"CR LF and a second line", {{0, "builder\r\nother\n"}, {0, ""}}, true, "builder", 2},
      {"both namespaces fail", {{0, "builder\n"}, {1, ""}, {255, ""}}, false,
       "подпись не сошлась (не тот ключ, не то пространство или файл изменён)", 3},
      {"find-principals fails", {{-1, ""}}, false, no_signer, 1},
      {"empty first line", {{0, "\nbuilder\n"}}, false, no_signer, 1},
      {"principal with a space", {{0, "build er\n"}}, false, no_signer, 1},
      {"principal with a comma", {{0, "a,b\n"}}, false, no_signer, 1},
  };
  for (const Case& c : cases) {
    // A new script for each case keeps the call count and step index starting from zero.
    ScriptedRunner script;
    script.script = c.script;
    const SignatureVerifier verify = make_ssh_keygen_verifier(script.runner(), kKeygen, signers_, tmp_.path());
    std::string signer = "unset";
    std::string error = "unset";
    EXPECT_EQ(verify(kData, rsa_sig_, &signer, &error), c.ok) << c.what;
    EXPECT_EQ(c.ok ? signer : error, c.signer_or_error) << c.what;
    // Only one of the two strings may be written: the signer on success, the error on failure.
    EXPECT_EQ(c.ok ? error : signer, "unset") << c.what;
    ASSERT_EQ(script.calls.size(), c.calls) << c.what;
    const std::string base = base_of(script.calls[0]);
    EXPECT_EQ(script.calls[0].argv,
              (std::vector<std::string>{kKeygen, "-Y", "find-principals", "-s", base + ".sig", "-f", signers_}))
        << c.what;
    EXPECT_EQ(script.calls[0].input_path, "");
    EXPECT_EQ(script.calls[0].output_path, base + ".out");
    // The process id separates processes that share a temporary directory, and the counter after
    // it separates calls within one process.
    const std::string prefix = tmp_.path() + "/kelmod-verify-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(base.substr(0, prefix.size()), prefix) << c.what;
    // Every later call is a verify run that reuses the stem of the first, with the signed data as
    // its standard input.
    for (size_t i = 1; i < script.calls.size(); ++i) {
      const char* ns = i == 1 ? kModuleNamespace : kModuleInprocNamespace;
      EXPECT_EQ(script.calls[i].argv, (std::vector<std::string>{kKeygen, "-Y", "verify", "-f", signers_, "-I", "builder",
                                                                "-n", ns, "-s", base + ".sig"}))
          << c.what;
      EXPECT_EQ(script.calls[i].input_path, base + ".data");
      EXPECT_EQ(script.calls[i].input, kData);
      EXPECT_EQ(script.calls[i].output_path, base + ".out");
    }
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

TEST_F(SshKeygenVerifierTest, FailuresBeforeAnyRun) {
  std::string signer;
  std::string error;
  // The allowed list is needed for both key types, so its absence is reported the same way for
  // each.
  const SignatureVerifier missing_list =
      make_ssh_keygen_verifier(script_.runner(), kKeygen, tmp_.file("no-such-list"), tmp_.path());
  EXPECT_FALSE(missing_list(kData, ed_sig_, &signer, &error));
  EXPECT_EQ(error, "не открыть список разрешённых подписантов");
  EXPECT_FALSE(missing_list(kData, rsa_sig_, &signer, &error));
  EXPECT_EQ(error, "не открыть список разрешённых подписантов");
  // Without a runner or a program path there is nothing to hand an RSA signature to, so only
  // ed25519 remains supported.
  for (const SignatureVerifier& v : {make_ssh_keygen_verifier(ProcessRunner(), kKeygen, signers_, tmp_.path()),
                                     make_ssh_keygen_verifier(script_.runner(), "", signers_, tmp_.path())}) {
    EXPECT_FALSE(v(kData, rsa_sig_, &signer, &error));
    EXPECT_EQ(error, "поддерживаются только подписи ssh-ed25519");
  }
  EXPECT_FALSE(make_ssh_keygen_verifier(script_.runner(), kKeygen, signers_, tmp_.path())("x", "garbage", &signer, &error));
  EXPECT_EQ(error, "подпись повреждена или не в формате SSHSIG");
  EXPECT_TRUE(script_.calls.empty());
}

TEST_F(SshKeygenVerifierTest, CountsUpAndRefusesAPlantedLink) {
  // Both steps fail find-principals, so each verification makes exactly one run and calls[0] and
  // calls[1] belong to different verifications.
  script_.script = {{1, ""}, {1, ""}};
  const SignatureVerifier verify = make_ssh_keygen_verifier(script_.runner(), kKeygen, signers_, tmp_.path());
  std::string signer;
  std::string error;
  EXPECT_FALSE(verify(kData, rsa_sig_, &signer, &error));
  EXPECT_FALSE(verify(kData, rsa_sig_, &signer, &error));
  ASSERT_EQ(script_.calls.size(), 2u);
  const std::string first = base_of(script_.calls[0]);
  const std::string second = base_of(script_.calls[1]);
  // The counter follows the last dash. It need not start at zero here, as only the step of one
  // between calls is checked.
  const uint64_t n = std::stoull(first.substr(first.rfind('-') + 1));
  EXPECT_EQ(second, first.substr(0, first.rfind('-') + 1) + std::to_string(n + 1));

  // Another user plants a link where the next verification will write: at its .data, then at the
  // .sig of the one after, then at the .out of the third.
  const std::string stem = first.substr(0, first.rfind('-') + 1);
  const std::string victim = tmp_.file("victim");
  kel::test::write_file(victim, "precious");
  const char* suffixes[] = {".data", ".sig", ".out"};
  // A refused attempt still uses up its number. If n is 7, the second call had 8, and the links go
  // to 9.data, 10.sig and 11.out.
  for (uint64_t i = 0; i < 3; ++i) {
    const std::string link = stem + std::to_string(n + 2 + i) + suffixes[i];
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_FALSE(verify(kData, rsa_sig_, &signer, &error)) << suffixes[i];
    EXPECT_EQ(error, "не записать временные файлы проверки подписи") << suffixes[i];
    // The file behind the link keeps its text, so the write did not follow the link.
    EXPECT_EQ(kel::test::read_file(victim), "precious");
    ::unlink(link.c_str());
    // Files created before the blocked one must be gone too, for example the .data file when .sig
    // is taken.
    EXPECT_EQ(leftovers(), std::vector<std::string>{"victim"}) << suffixes[i];
  }
  EXPECT_EQ(script_.calls.size(), 2u);
}

TEST_F(SshKeygenVerifierTest, VerifierCalledFromThreadsGivesEachCallItsOwnFiles) {
  std::mutex lock;
  std::set<std::string> bases;
  int calls = 0;
  // Runs on four threads at once. The lock guards only the set and the counter; the output write
  // needs none as long as each verification has its own path.
  const ProcessRunner runner = [&](const std::vector<std::string>& argv, const std::string& in, const std::string& out) {
    kel::test::write_file(out, "builder\n");
    std::lock_guard<std::mutex> hold(lock);
    ++calls;
    // An empty input path marks the find-principals call, the only kind whose argv[4] is the
    // signature file.
    if (in.empty()) bases.insert(argv[4]);
    return 0;
  };
  const SignatureVerifier verify = make_ssh_keygen_verifier(runner, kKeygen, signers_, tmp_.path());
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::string signer;
        std::string error;
        if (verify(kData, rsa_sig_, &signer, &error) && signer == "builder") ++accepted;
      }
    });
  // Joining first makes it valid to read calls and bases below without the lock.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 100);
  // 4 threads times 25 rounds is 100 verifications, with two runs each. 100 distinct signature
  // paths show that no two shared files.
  EXPECT_EQ(calls, 200);
  EXPECT_EQ(bases.size(), 100u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SshKeygenVerifierTest, RealSshKeygenVerifiesAnRsaSignature) {
  const SignatureVerifier verify = make_ssh_keygen_verifier(run_process_posix, kKeygen, signers_, tmp_.path());
  std::string signer;
  std::string error;
  EXPECT_TRUE(verify(kData, rsa_sig_, &signer, &error)) << error;
  EXPECT_EQ(signer, "builder");
  // The signer is still found for the changed data, so the message speaks of a mismatch and not of
  // an unknown signer.
  EXPECT_FALSE(verify("changed", rsa_sig_, &signer, &error));
  EXPECT_EQ(error, "подпись не сошлась (не тот ключ, не то пространство или файл изменён)");
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace kel::modules
