#pragma once
// OpenSSH signatures (armoured SSHSIG) made with Ed25519 keys, checked in process against an
// allowed-signers list.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/signature_verifier.h"

namespace kel::modules {

// The namespace under which module packages are signed.
inline constexpr char kModuleNamespace[] = "kelvane-module";
// The second module namespace, accepted where kModuleNamespace is asked for.
inline constexpr char kModuleInprocNamespace[] = "kelvane-module-inproc";

struct SshSignature {
  std::string key_type;
  std::string public_key_blob;          // the whole public key field
  std::array<uint8_t, 32> public_key{};  // Ed25519 A
  std::array<uint8_t, 64> signature{};   // Ed25519 R || S
  std::string namespace_name;
  std::string reserved;
  std::string hash_algorithm;
};

// Checks the signature of data against the allowed signers under the namespace; true with the
// signer's principal, false with a message (also for signatures of other key types).
bool verify_sshsig_ed25519(std::string_view data, std::string_view signature, std::string_view allowed_signers,
                           std::string_view ns, std::string& signer, std::string* error);
// A verifier over an allowed-signers text kept inside it, for the module namespace.
SignatureVerifier make_ed25519_verifier(std::string allowed_signers);

namespace sshsig {

// How reading or checking a signature ended.
enum Check : int {
  kVerified = 0,    // verified, or read
  kNotEd25519 = 1,  // the key is of another type
  kRejected = 2,    // rejected, or malformed
};

// kVerified with the signer set, kNotEd25519 (no message), or kRejected with the message set.
Check verify(std::string_view data, std::string_view signature, std::string_view allowed_signers, std::string_view ns,
             std::string& signer, std::string* error);
// Reads the armour and the blob: kVerified when read, kNotEd25519 for another key type, kRejected when malformed.
Check parse_signature(std::string_view text, SshSignature& out);
// The principal of the first allowed-signers line whose Ed25519 key is the blob and whose options
// allow the namespace; false when there is none.
bool find_signer(std::string_view allowed_signers, std::string_view key_blob, std::string_view ns,
                 std::string& principal);
// Cuts one line into tokens (quotes and backslashes kept); false when the line ends inside quotes.
bool split_signer_fields(std::string_view line, std::vector<std::string>& tokens);
// True for a token that names a key type rather than options.
bool is_key_type_name(std::string_view token);
// True when every option is namespaces= with a pattern list matching the namespace (empty allows).
bool options_allow_namespace(std::string_view options, std::string_view ns);
// True when a plain pattern of the comma list matches the whole name and no negated one does.
bool match_pattern_list(std::string_view list, std::string_view name);
// Appends a u32 big-endian length and the bytes.
void put_string(std::string& out, std::string_view bytes);
// Decodes standard base64 (white space skipped, padding optional); false when malformed.
bool base64_decode(std::string_view text, std::string& out);
// The SHA-256 digest as 32 raw bytes.
std::string sha256_bytes(std::string_view data);

namespace detail {

// The little-endian constants the point and scalar checks compare against.
struct EdConstants {
  std::array<uint8_t, 32> p;  // the field prime 2^255 - 19
  std::array<uint8_t, 32> l;  // the group order
};
// Built once on first use.
const EdConstants& ed_constants();
// RFC 8032 Ed25519 verification through libcrypto, after refusing S >= L, y >= p and x = 0 with the
// sign bit for A and R; false for any invalid signature.
bool ed25519_verify(const uint8_t public_key[32], const uint8_t signature[64], std::string_view message);

}  // namespace detail
}  // namespace sshsig
}  // namespace kel::modules
