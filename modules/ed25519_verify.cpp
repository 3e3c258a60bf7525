/*
 * Verifies Ed25519 signatures through OpenSSL, after its own checks that the numbers in the key
 * and signature are in their one canonical form. The constants are built once, on first use, and
 * shared by these checks.
 */
#include <openssl/evp.h>

#include "modules/sshsig.h"

namespace kel::modules::sshsig::detail {

namespace {

// a < b for 32-byte little-endian numbers.
bool less_than(const uint8_t* a, const std::array<uint8_t, 32>& b) {
  // The last byte weighs most, so the first difference from the end decides.
  for (int i = 31; i >= 0; --i)
    if (a[i] != b[size_t(i)]) return a[i] < b[size_t(i)];
  return false;
}

// Refuses encodings with y >= p, and x = 0 (y = 1 or y = p - 1) with the sign bit set.
bool point_encoding_ok(const uint8_t* encoded) {
  uint8_t y[32];
  for (int i = 0; i < 32; ++i) y[i] = encoded[i];
  const bool sign = (y[31] & 0x80) != 0;
  // The top bit holds the sign of x, not part of y.
  y[31] &= 0x7F;
  const EdConstants& k = ed_constants();
  if (!less_than(y, k.p)) return false;
  if (!sign) return true;
  // For these two y values x is 0, which has no negative form, so a set sign bit would be a second
  // encoding of the same point.
  bool is_one = y[0] == 1;
  bool is_p_minus_one = y[0] == uint8_t(k.p[0] - 1);
  for (int i = 1; i < 32; ++i) {
    is_one = is_one && y[i] == 0;
    is_p_minus_one = is_p_minus_one && y[i] == k.p[size_t(i)];
  }
  return !(is_one || is_p_minus_one);
}

}  // namespace

const EdConstants& ed_constants() {
  static const EdConstants constants = [] {
    EdConstants c{};
    c.p.fill(0xFF);
    c.p[0] = 0xED;
    c.p[31] = 0x7F;
    const uint8_t l[32] = {0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7, 0xA2, 0xDE, 0xF9, 0xDE, 0x14,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    for (int i = 0; i < 32; ++i) c.l[size_t(i)] = l[i];
    return c;
  }();
  return constants;
}

bool ed25519_verify(const uint8_t public_key[32], const uint8_t signature[64], std::string_view message) {
  // The second half must be below l; otherwise adding l to it would give another signature for the
  // same message.
  if (!less_than(signature + 32, ed_constants().l)) return false;
  if (!point_encoding_ok(public_key) || !point_encoding_ok(signature)) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  // No digest is named because Ed25519 does its own hashing.
  if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1)
    ok = EVP_DigestVerify(ctx, signature, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace kel::modules::sshsig::detail
