/*
 * Checks ed25519_verify against the published RFC 8032 signatures and against encodings that a
 * strict verifier has to refuse. Keys, signatures and messages are stored as hex, decoded into
 * byte strings by unhex and passed on through check. The first test takes each vector as it
 * stands, then with one signature bit flipped and with a longer message. The second starts from
 * the first vector and swaps in a scalar or point whose encoding is out of range or has an
 * impossible sign bit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/sshsig.h"

namespace kel::modules {
namespace {

// Reads two digits at a time, so "af82" gives the bytes AF 82 and an empty string gives an empty
// result. Writing the bound as i + 1 avoids unsigned wrap-around on empty input; an odd last digit
// is dropped.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// One known-good signature, all in hex: a 32-byte key, a message that may be empty, and a 64-byte
// signature made of R (bytes 0 to 31) followed by the scalar S (bytes 32 to 63).
struct Vector {
  const char* name;
  const char* public_key;
  std::string message_hex;
  const char* signature;
};

const std::vector<Vector>& rfc8032_vectors() {
  static const std::vector<Vector> vectors = {
      {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST 1024", "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
      "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1"
      "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
      "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a"
      "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
      "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
      "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
      "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
      "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
      "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089b"
      "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
      "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
      "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
      "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988d"
      "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
      "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
      "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
      "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac09"
      "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
      "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f161"
      "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
      "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
      "c60c905c15fc910840b94c00a0b9d0",
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
      {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
  return vectors;
}

// Only the message carries its length into the verifier. The other two go in as bare pointers, so
// key must hold 32 bytes and sig 64.
bool check(const std::string& key, const std::string& sig, const std::string& message) {
  return sshsig::detail::ed25519_verify(reinterpret_cast<const uint8_t*>(key.data()),
                                        reinterpret_cast<const uint8_t*>(sig.data()), message);
}

// Adds the little-endian 32-byte b to a in place (mod 2^256).
void add_le(std::string& a, size_t at, const std::array<uint8_t, 32>& b) {
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    // The uint8_t cast matters where char is signed: byte 0xED would otherwise add -19. The sum is
    // at most 255 + 255 + 1 = 511, so the carry is 0 or 1.
    carry += uint8_t(a[at + i]) + b[i];
    a[at + i] = char(carry & 0xFF);
    carry >>= 8;
  }
}

TEST(Ed25519VerifyTest, Rfc8032VectorsVerifyAndAnyChangeFails) {
  for (const Vector& v : rfc8032_vectors()) {
    const std::string key = unhex(v.public_key);
    const std::string sig = unhex(v.signature);
    const std::string message = unhex(v.message_hex);
    EXPECT_TRUE(check(key, sig, message)) << v.name;
    std::string bad_sig = sig;
    // Byte 5 lies in the R half, so S stays in range and the refusal doesn't come from the
    // scalar's range check.
    bad_sig[5] ^= 1;
    EXPECT_FALSE(check(key, bad_sig, message)) << v.name;
    EXPECT_FALSE(check(key, sig, message + "x")) << v.name;
  }
}

TEST(Ed25519VerifyTest, RefusesNonCanonicalScalarsAndPoints) {
  const Vector& v = rfc8032_vectors()[0];
  const std::string key = unhex(v.public_key);
  const std::string sig = unhex(v.signature);
  const std::string message = unhex(v.message_hex);
  const auto& k = sshsig::detail::ed_constants();
  // S must be strictly below L, so L itself is the smallest value to refuse.
  std::string s_equals_l = sig;
  for (size_t i = 0; i < 32; ++i) s_equals_l[32 + i] = char(k.l[i]);
  EXPECT_FALSE(check(key, s_equals_l, message));
  std::string s_plus_l = sig;  // the same scalar modulo L, written non-canonically
  // L times the base point is the identity, so S + L satisfies the same curve equation as S; only
  // the range check can tell them apart. S + L stays below 2^256, so no carry is lost.
  add_le(s_plus_l, 32, k.l);
  EXPECT_FALSE(check(key, s_plus_l, message));
  // A y coordinate must be below p; y = p would be a second spelling of y = 0. It is tried as the
  // key, then as R.
  const std::string y_is_p(reinterpret_cast<const char*>(k.p.data()), 32);
  EXPECT_FALSE(check(y_is_p, sig, message));
  std::string r_is_p = sig;
  r_is_p.replace(0, 32, y_is_p);
  EXPECT_FALSE(check(key, r_is_p, message));
  // With y = 1 the only x is 0, which has no negative, so the sign bit (top bit of byte 31) must
  // be clear.
  std::string one_with_sign(32, '\0');
  one_with_sign[0] = 1;
  one_with_sign[31] = char(0x80);
  EXPECT_FALSE(check(one_with_sign, sig, message));
  std::string r_one_with_sign = sig;
  r_one_with_sign.replace(0, 32, one_with_sign);
  EXPECT_FALSE(check(key, r_one_with_sign, message));
  // y = p - 1 is the other point with x = 0. Little-endian p runs ED, FF, ..., 7F, so ED becomes
  // EC without a borrow, and 7F becomes FF once the sign bit is set.
  std::string p_minus_one_with_sign = y_is_p;
  p_minus_one_with_sign[0] = char(0xEC);
  p_minus_one_with_sign[31] = char(0xFF);
  EXPECT_FALSE(check(p_minus_one_with_sign, sig, message));
}

}  // namespace
}  // namespace kel::modules
