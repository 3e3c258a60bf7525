/*
 * Tests SSHSIG verification of a signed list against an allowed-signers text, with keys and
 * signatures made by the system's ssh-keygen. One key set and one signature by alice are made for
 * the whole suite, and tests pass them, or variants of them, through run(), which also checks what
 * verify() leaves in its outputs. For damaged signatures, blob_of() and fields_of() take an
 * armoured signature apart, the test edits a field, and blob_from() and armour() put it together
 * again. A final table compares the verdicts with ssh-keygen's own.
 */
#include "modules/sshsig.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/modules/support/ssh_keygen_fixture.h"

namespace kel::modules {
namespace {

using kel::test::SshKeygenFixture;

// Exact texts the verifier reports. They are compared with EXPECT_EQ, so rewording a message in
// the verifier means changing it here too.
const std::string kNoSigner = "подписант не найден в списке разрешённых";
const std::string kMismatch = "подпись не сошлась (не тот ключ, не то пространство или файл изменён)";
const std::string kMalformed = "подпись повреждена или не в формате SSHSIG";
const std::string kOnlyEd25519 = "поддерживаются только подписи ssh-ed25519";

// Packs three bytes into a 24-bit number and emits it as four 6-bit digits. The casts through
// uint8_t matter: where char is signed, a byte such as 0xFE would otherwise sign-extend and spoil
// the higher bits of v.
std::string base64_encode(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around on inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += std::string{alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += std::string{alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Leaves the whole body on one line, so signatures built here also need a decoder that sets no
// line width.
std::string armour(const std::string& blob) {
  return "-----BEGIN SSH SIGNATURE-----\n" + base64_encode(blob) + "\n-----END SSH SIGNATURE-----\n";
}

// Line feeds inside the body stay in the cut text, and base64_decode() has to skip them.
std::string blob_of(const std::string& armoured) {
  const size_t begin = armoured.find('\n') + 1;
  const size_t end = armoured.find("-----END");
  std::string blob;
  EXPECT_TRUE(sshsig::base64_decode(armoured.substr(begin, end - begin), blob));
  return blob;
}

// The blob's fields: magic+version, then the five strings.
struct BlobFields {
  // Ten bytes: the six of "SSHSIG" and a four-byte big-endian version, whose low byte is head[9].
  std::string head;
  // In order: public key, namespace, reserved, hash name, signature. Their length prefixes are not
  // kept.
  std::string fields[5];
};

// Each field is a four-byte big-endian length and then that many bytes: a prefix of 00 00 00 33
// moves at by 4 + 51. The lengths are taken as given, so the blob must be well formed.
BlobFields fields_of(const std::string& blob) {
  BlobFields f;
  f.head = blob.substr(0, 10);
  size_t at = 10;
  for (std::string& field : f.fields) {
    const uint32_t n = (uint32_t(uint8_t(blob[at])) << 24) | (uint32_t(uint8_t(blob[at + 1])) << 16) |
                       (uint32_t(uint8_t(blob[at + 2])) << 8) | uint8_t(blob[at + 3]);
    field = blob.substr(at + 4, n);
    at += 4 + n;
  }
  return f;
}

// Leaves the length prefixes to put_string(), so an edited field gets a matching outer length and
// a bad blob fails for its own defect, not for a stale length.
std::string blob_from(const BlobFields& f) {
  std::string blob = f.head;
  for (const std::string& field : f.fields) sshsig::put_string(blob, field);
  return blob;
}

class SshSigTest : public ::testing::Test {
 protected:
  // Runs once for the suite, as each key and signature costs a run of ssh-keygen. Tests must not
  // change data_ or signature_, because later tests use the same values.
  static void SetUpTestSuite() {
    keys_ = std::make_unique<SshKeygenFixture>();
    ASSERT_TRUE(keys_->make_key("alice", "ed25519"));
    ASSERT_TRUE(keys_->make_key("bob", "ed25519"));
    ASSERT_TRUE(keys_->make_key("rsa", "rsa"));
    ASSERT_TRUE(keys_->make_key("ecdsa", "ecdsa"));
    data_ = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef  module.json\n";
    signature_ = keys_->sign("alice", data_, kModuleNamespace);
    ASSERT_FALSE(signature_.empty());
  }
  static void TearDownTestSuite() { keys_.reset(); }

  // Options go between the principal and the key, the place the allowed-signers format gives them.
  static std::string signers(const std::string& options = "") {
    return "alice " + (options.empty() ? "" : options + " ") + keys_->key_fields("alice") + "\n";
  }
  // Returns verify()'s code: 0 accepted, 1 a key type other than ed25519, 2 rejected. The signer
  // starts as "none" to prove that a failed verify() leaves it untouched, and a successful one
  // must leave the error empty.
  static int run(const std::string& sig, const std::string& list, const std::string& ns = kModuleNamespace,
                 std::string* message = nullptr, std::string* who = nullptr) {
    std::string signer = "none";
    std::string error;
    const int code = sshsig::verify(data_, sig, list, ns, signer, &error);
    if (message) *message = error;
    if (who) *who = signer;
    if (code == 0) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(signer, "none");
    }
    return code;
  }

  // Held by pointer so that the keys are made in SetUpTestSuite() and dropped in
  // TearDownTestSuite(), not at static initialisation and exit.
  static std::unique_ptr<SshKeygenFixture> keys_;
  static std::string data_;
  static std::string signature_;
};

std::unique_ptr<SshKeygenFixture> SshSigTest::keys_;
std::string SshSigTest::data_;
std::string SshSigTest::signature_;

TEST_F(SshSigTest, SignatureOfAnAllowedSignerVerifies) {
  std::string who;
  EXPECT_EQ(run(signature_, signers(), kModuleNamespace, nullptr, &who), 0);
  EXPECT_EQ(who, "alice");
  // Blank space around the armour is accepted, while one other character before or after it makes
  // the signature malformed.
  EXPECT_EQ(run("\r\n\n \t" + signature_ + "\r\n\r\n", signers()), 0);
  std::string message;
  EXPECT_EQ(run("x" + signature_, signers(), kModuleNamespace, &message), 2);
  EXPECT_EQ(message, kMalformed);
  EXPECT_EQ(run(signature_ + ".", signers(), kModuleNamespace, &message), 2);
  EXPECT_EQ(message, kMalformed);
  std::string tampered = data_;
  // Turns the '3' (0x33) into '2' (0x32), a one-bit change in the signed data.
  tampered[3] ^= 1;
  std::string signer;
  EXPECT_FALSE(verify_sshsig_ed25519(tampered, signature_, signers(), kModuleNamespace, signer, &message));
  EXPECT_EQ(message, kMismatch);
}

TEST_F(SshSigTest, Base64BodyRules) {
  std::string unpadded = signature_;
  std::string blob = blob_of(signature_);
  // An armour without "=" padding, and one whose last character leaves spare bits set.
  std::string body = base64_encode(blob);
  while (!body.empty() && body.back() == '=') body.pop_back();
  const std::string head = "-----BEGIN SSH SIGNATURE-----\n";
  const std::string tail = "\n-----END SSH SIGNATURE-----\n";
  EXPECT_EQ(run(head + body + tail, signers()), 0);
  // A length divisible by three fills its last digit completely, so there would be no spare bits
  // to set.
  if (blob.size() % 3 != 0) {
    std::string spare = body;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // In a valid encoding the spare low bits are zero, so the last digit's index is even and ^ 1
    // sets its lowest bit, as from 'Q' (16) to 'R' (17).
    spare.back() = alphabet[alphabet.find(spare.back()) ^ 1];
    std::string decoded;
    EXPECT_FALSE(sshsig::base64_decode(spare, decoded));
  }
  std::string out;
  EXPECT_FALSE(sshsig::base64_decode("QUJD=A", out));
  // The second Q Q is 010000 010000: eight bits make 0x41, 'A', and the four left over are zero. R
  // is 010001, which leaves a one among them.
  EXPECT_TRUE(sshsig::base64_decode("QUJD\r\n QQ", out));
  EXPECT_EQ(out, "ABCA");
  EXPECT_FALSE(sshsig::base64_decode("QR", out));  // spare bits not zero
  EXPECT_FALSE(sshsig::base64_decode("QUJ*", out));
}

TEST_F(SshSigTest, OtherKeyTypesGiveCodeOne) {
  for (const char* key : {"rsa", "ecdsa"}) {
    const std::string sig = keys_->sign(key, data_, kModuleNamespace);
    ASSERT_FALSE(sig.empty());
    std::string message;
    // The list holds only alice's key, yet the result is 1 and not "no signer": the key type
    // decides first. verify() gives no text for this case; the two wrappers below supply it.
    EXPECT_EQ(run(sig, signers(), kModuleNamespace, &message), 1) << key;
    EXPECT_EQ(message, "") << key;
    std::string signer;
    EXPECT_FALSE(verify_sshsig_ed25519(data_, sig, signers(), kModuleNamespace, signer, &message));
    EXPECT_EQ(message, kOnlyEd25519);
    const SignatureVerifier verifier = make_ed25519_verifier(signers());
    std::string error;
    EXPECT_FALSE(verifier(data_, sig, &signer, &error));
    EXPECT_EQ(error, kOnlyEd25519);
  }
}

TEST_F(SshSigTest, MalformedBlobsAreRejected) {
  const BlobFields good = fields_of(blob_of(signature_));
  // Shows that taking apart and rebuilding alone keeps the signature valid, so the failures below
  // come from the edits.
  ASSERT_EQ(run(armour(blob_from(good)), signers()), 0);
  std::vector<std::string> bad;
  bad.push_back(blob_from(good) + "x");
  BlobFields empty_ns = good;
  empty_ns.fields[1] = "";
  bad.push_back(blob_from(empty_ns));
  BlobFields v2 = good;
  v2.head[9] = 2;
  bad.push_back(blob_from(v2));
  BlobFields long_key = good;
  // A consistent key blob whose key is 33 (0x21) bytes instead of 32. The explicit count of 19 (4
  // + 11 + 4) is needed because the literal contains zero bytes.
  long_key.fields[0] = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x21", 19) + std::string(33, 'k');
  bad.push_back(blob_from(long_key));
  BlobFields short_sig = good;
  // The outer length is rebuilt to fit, but the inner one still promises 64 signature bytes where
  // 63 remain.
  short_sig.fields[4].pop_back();
  bad.push_back(blob_from(short_sig));
  for (const std::string& blob : bad) {
    std::string message;
    EXPECT_EQ(run(armour(blob), signers(), kModuleNamespace, &message), 2);
    EXPECT_EQ(message, kMalformed);
  }
  BlobFields sha384 = good;
  sha384.fields[3] = "sha384";
  std::string message;
  EXPECT_EQ(run(armour(blob_from(sha384)), signers(), kModuleNamespace, &message), 2);
  EXPECT_EQ(message, "подпись использует неподдерживаемый хэш «sha384»");
  BlobFields s_is_l = good;
  const auto& l = sshsig::detail::ed_constants().l;
  std::string& sig_field = s_is_l.fields[4];
  // The last 32 bytes are the scalar S, which Ed25519 requires to be below the group order. S
  // equal to the order is the smallest value out of range; the blob is still well formed, so the
  // message is a mismatch.
  sig_field.replace(sig_field.size() - 32, 32, reinterpret_cast<const char*>(l.data()), 32);
  EXPECT_EQ(run(armour(blob_from(s_is_l)), signers(), kModuleNamespace, &message), 2);
  EXPECT_EQ(message, kMismatch);
}

TEST_F(SshSigTest, NamespaceRules) {
  const std::string inproc = keys_->sign("alice", data_, kModuleInprocNamespace);
  const std::string other = keys_->sign("alice", data_, "file");
  std::string message;
  // Asking for the module namespace also accepts an in-process signature; the next check shows
  // that the reverse does not hold.
  EXPECT_EQ(run(inproc, signers()), 0);
  EXPECT_EQ(run(signature_, signers(), kModuleInprocNamespace, &message), 2);
  EXPECT_EQ(message, kMismatch);
  EXPECT_EQ(run(other, signers(), kModuleNamespace, &message), 2);
  EXPECT_EQ(message, kMismatch);
  // The option is matched against the namespace asked for, not the one in the signature, and the
  // signer is looked up before the signature is checked. Hence "no signer" here and a mismatch
  // above.
  EXPECT_EQ(run(other, signers("namespaces=\"file\""), kModuleNamespace, &message), 2);
  EXPECT_EQ(message, kNoSigner);
}

TEST_F(SshSigTest, AllowedSignersLines) {
  const std::string key = keys_->key_fields("alice");
  const std::string bob = keys_->key_fields("bob");
  struct Case {
    // The signer is compared only when code is 0.
    std::string list;
    int code;
    std::string signer;
  };
  // A line that cannot be used is skipped and the first usable line wins, reporting its first
  // principal. An unquoted comma ends the namespaces value, so "other" becomes an unknown option
  // and spoils the line. A negated pattern beats a matching "*". key.substr(12) drops "ssh-ed25519
  // ", leaving a type that contradicts the key.
  const Case cases[] = {
      {"alice namespaces=\"kelvane-module\" " + key, 0, "alice"},
      {"alice namespaces=\"*-module\" " + key, 0, "alice"},
      {"alice namespaces=kelvane-?odule " + key, 0, "alice"},
      {"alice namespaces=kelvane-module,other " + key, 2, ""},
      {"alice namespaces=\"!kelvane-*,*\" " + key, 2, ""},
      {"alice cert-authority " + key, 2, ""},
      {"alice cert-authority,namespaces=\"kelvane-module\" " + key, 2, ""},
      {"a,b " + key, 0, "a"},
      {"\"a b\" " + key + "\nlater " + key, 0, "later"},
      {"\"alice " + key, 2, ""},
      {"first " + key + "\r\nsecond " + key + "\r\n", 0, "first"},
      {"alice #" + key + "\nbob " + key, 0, "bob"},
      {"bob " + bob + "\nalice " + key, 0, "alice"},
      {"# comment\n\n   \talice\t" + key + " trailing comment", 0, "alice"},
      {"alice ssh-rsa " + key.substr(12), 2, ""},
      {",x " + key, 2, ""},
      {"", 2, ""},
  };
  for (const Case& c : cases) {
    std::string message;
    std::string who;
    EXPECT_EQ(run(signature_, c.list, kModuleNamespace, &message, &who), c.code) << c.list;
    if (c.code == 0) {
      EXPECT_EQ(who, c.signer) << c.list;
    } else {
      EXPECT_EQ(message, kNoSigner) << c.list;
    }
  }
}

TEST(SshSigPatternTest, PatternListsAndOptions) {
  EXPECT_TRUE(sshsig::match_pattern_list("*", ""));
  EXPECT_TRUE(sshsig::match_pattern_list("**", ""));
  EXPECT_FALSE(sshsig::match_pattern_list("?", ""));
  // The second star has to stretch over "Yb" before the final c fits.
  EXPECT_TRUE(sshsig::match_pattern_list("a*b*c", "aXbYbc"));
  EXPECT_FALSE(sshsig::match_pattern_list("a*b", "aXbY"));
  EXPECT_FALSE(sshsig::match_pattern_list("Kelvane-module", "kelvane-module"));
  // A negated pattern that does not match grants nothing by itself; some positive pattern must
  // match.
  EXPECT_FALSE(sshsig::match_pattern_list("!x", "y"));
  EXPECT_TRUE(sshsig::match_pattern_list(",,y,", "y"));
  EXPECT_TRUE(sshsig::options_allow_namespace("", "n"));
  EXPECT_TRUE(sshsig::options_allow_namespace(",namespaces=n,", "n"));
  // An option the verifier does not support refuses the line even though the namespace matches.
  EXPECT_FALSE(sshsig::options_allow_namespace("namespaces=n,valid-after=1", "n"));
  std::vector<std::string> tokens;
  EXPECT_TRUE(sshsig::split_signer_fields("a \"b \\\" c\" d", tokens));
  ASSERT_EQ(tokens.size(), 3u);
  // Tokens keep their quotes and backslashes, and an escaped quote does not end the quoted part.
  EXPECT_EQ(tokens[1], "\"b \\\" c\"");
  EXPECT_FALSE(sshsig::split_signer_fields("a \"b", tokens));
}

// ssh-keygen's own verdict by the verifier's procedure: find-principals, then verify under the module
// namespace and then under the in-process one.
bool ssh_keygen_verdict(SshKeygenFixture& keys, const std::string& data, const std::string& sig,
                        const std::string& list) {
  using kel::test::run_tool;
  // The same four files are overwritten on each call.
  const std::string sig_path = keys.put("diff.sig", sig);
  const std::string list_path = keys.put("diff.signers", list);
  const std::string data_path = keys.put("diff.data", data);
  const std::string out_path = keys.dir() + "/diff.out";
  if (run_tool({kel::test::kSshKeygen, "-Y", "find-principals", "-s", sig_path, "-f", list_path}, {}, out_path) != 0)
    return false;
  // Takes the first principal printed. It must be read before the verify runs below, which reuse
  // out_path.
  std::string principal = kel::test::read_file(out_path);
  principal = principal.substr(0, principal.find('\n'));
  if (!principal.empty() && principal.back() == '\r') principal.pop_back();
  // ssh-keygen can return a quoted name such as "al ice", which the verifier refuses, so it counts
  // as a rejection here too.
  if (principal.empty() || principal.find_first_of(" \t\r,") != std::string::npos) return false;
  for (const char* ns : {kModuleNamespace, kModuleInprocNamespace})
    if (run_tool({kel::test::kSshKeygen, "-Y", "verify", "-f", list_path, "-I", principal, "-n", ns, "-s", sig_path},
                 data_path, out_path) == 0)
      return true;
  return false;
}

TEST_F(SshSigTest, VerdictsMatchSshKeygenRowByRow) {
  const std::string key = keys_->key_fields("alice");
  const std::string other_key = keys_->key_fields("bob");
  // Covers ordinary, empty and long input, the last with the high bit set in each byte.
  const std::vector<std::string> datas = {data_, std::string(), std::string(5000, '\xfe')};
  const std::vector<std::string> lists = {
      "alice " + key + "\n",
      "alice namespaces=\"kelvane-module\" " + key + "\n",
      "alice namespaces=\"kelvane-module-inproc\" " + key + "\n",
      "alice namespaces=\"*-module*\" " + key + "\n",
      "alice cert-authority " + key + "\n",
      "\"alice\" " + key + "\n",
      "\"al ice\" " + key + "\n",
      "alice " + key + "\r\n",
      "bob " + other_key + "\n",
  };
  int rows = 0;
  for (size_t d = 0; d < datas.size(); ++d) {
    for (const char* ns : {kModuleNamespace, kModuleInprocNamespace, "file"}) {
      const std::string sig = keys_->sign("alice", datas[d], ns);
      ASSERT_FALSE(sig.empty());
      for (bool tamper : {false, true}) {
        std::string data = datas[d];
        if (tamper) data += "!";
        for (const std::string& list : lists) {
          // Each row can start three ssh-keygen processes, so the further data sets use just the
          // first two lists.
          if (d > 0 && list != lists[0] && list != lists[1]) continue;
          std::string signer;
          std::string error;
          // Only acceptance is compared, since ssh-keygen has no counterpart to codes 1 and 2.
          const bool ours = sshsig::verify(data, sig, list, kModuleNamespace, signer, &error) == 0;
          EXPECT_EQ(ours, ssh_keygen_verdict(*keys_, data, sig, list))
              << "data " << d << " ns " << ns << " tamper " << tamper << " list " << list << " ours: " << error;
          ++rows;
        }
      }
    }
  }
  // The full table has 78 rows: 3 * 2 * 9 for the first data set and 3 * 2 * 2 for each of the
  // other two. The bound catches loops that skip their work.
  EXPECT_GT(rows, 50);
}

}  // namespace
}  // namespace kel::modules
