/*
 * Computes SHA-256 piecewise or in one call, and SHA-512 in one call, through OpenSSL's EVP
 * functions. A piecewise digest runs init, then updates, then final; a failure on the way sets a
 * flag that lasts until the next init and turns the final text empty.
 */
#include "crypto/sha256.h"

#include <openssl/evp.h>

#include <utility>

namespace kel::driver::flash {

Sha256State::~Sha256State() { EVP_MD_CTX_free(ctx); }

// Taking the pointer out of the source leaves one owner to free the context; the source can be
// started again with sha256_init.
Sha256State::Sha256State(Sha256State&& other) noexcept
    : ctx(std::exchange(other.ctx, nullptr)), total(other.total), broken(other.broken) {}

Sha256State& Sha256State::operator=(Sha256State&& other) noexcept {
  // Without this check, self-assignment would free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_MD_CTX_free(ctx);
    ctx = std::exchange(other.ctx, nullptr);
    total = other.total;
    broken = other.broken;
  }
  return *this;
}

void sha256_init(Sha256State& state) {
  state.total = 0;
  state.broken = false;
  if (!state.ctx) state.ctx = EVP_MD_CTX_new();
  if (!state.ctx || EVP_DigestInit_ex(state.ctx, EVP_sha256(), nullptr) != 1) state.broken = true;
}

void sha256_update(Sha256State& state, const void* data, size_t len) {
  if (!data || len == 0) return;
  // Counted before the state is checked, so total also grows on a failed or never started state.
  state.total += len;
  if (state.broken || !state.ctx) return;
  if (EVP_DigestUpdate(state.ctx, data, len) != 1) state.broken = true;
}

namespace {

std::string sha256_lower_hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

bool sha_one_shot(const EVP_MD* md, const void* data, size_t len, unsigned char* out) {
  unsigned int n = 0;
  static const unsigned char kNothing = 0;
  // A null pointer is hashed as the empty message, whatever len says, which also covers an empty
  // vector whose data() is null.
  return EVP_Digest(data ? data : &kNothing, data ? len : 0, out, &n, md, nullptr) == 1;
}

}  // namespace

std::string sha256_final_hex(Sha256State& state) {
  if (state.broken || !state.ctx) return {};
  unsigned char digest[32];
  unsigned int n = 0;
  const bool ok = EVP_DigestFinal_ex(state.ctx, digest, &n) == 1 && n == sizeof digest;
  // Makes a second final return an empty text and later updates skip the finished context.
  state.broken = true;  // spent
  return ok ? sha256_lower_hex(digest, sizeof digest) : std::string();
}

std::string sha256_hex(const std::vector<uint8_t>& data) {
  std::array<uint8_t, 32> digest;
  if (!sha256_digest(data.data(), data.size(), &digest)) return {};
  return sha256_lower_hex(digest.data(), digest.size());
}

bool sha256_digest(const void* data, size_t len, std::array<uint8_t, 32>* out) {
  return sha_one_shot(EVP_sha256(), data, len, out->data());
}

bool sha512_digest(const void* data, size_t len, std::array<uint8_t, 64>* out) {
  return sha_one_shot(EVP_sha512(), data, len, out->data());
}

}  // namespace kel::driver::flash
