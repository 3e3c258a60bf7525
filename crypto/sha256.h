#pragma once
// SHA-256 and SHA-512 over OpenSSL's libcrypto, and the digest text that release lists, payload
// hash lists and module package lists compare byte for byte: 64 lower-case hexadecimal characters.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kel::driver::flash {

// An incremental SHA-256 computation; owns libcrypto's context. Movable, not copyable.
class Sha256State {
 public:
  Sha256State() = default;
  ~Sha256State();
  Sha256State(Sha256State&& other) noexcept;
  Sha256State& operator=(Sha256State&& other) noexcept;
  Sha256State(const Sha256State&) = delete;
  Sha256State& operator=(const Sha256State&) = delete;

  EVP_MD_CTX* ctx = nullptr;  // null until sha256_init, and after a libcrypto failure
  uint64_t total = 0;         // message bytes absorbed so far
  bool broken = false;        // libcrypto failed; the digest text will be empty
};

// Starts a new digest on the state (any earlier one is dropped).
void sha256_init(Sha256State& state);
// Absorbs len bytes; a null pointer or a length of 0 changes nothing.
void sha256_update(Sha256State& state, const void* data, size_t len);
// Finishes the digest and returns its 64-character lower-case text; the state is spent afterwards.
// Returns an empty text when libcrypto failed or the state was never started.
std::string sha256_final_hex(Sha256State& state);
// The digest text of the whole buffer (empty only when libcrypto fails).
std::string sha256_hex(const std::vector<uint8_t>& data);
// The SHA-256 digest of len bytes as 32 raw bytes; false only when libcrypto fails.
bool sha256_digest(const void* data, size_t len, std::array<uint8_t, 32>* out);
// The SHA-512 digest of len bytes as 64 raw bytes; false only when libcrypto fails.
bool sha512_digest(const void* data, size_t len, std::array<uint8_t, 64>* out);

}  // namespace kel::driver::flash
