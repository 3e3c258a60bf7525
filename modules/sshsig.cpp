/*
 * Checks SSHSIG signatures made with Ed25519 keys. parse_signature strips the text armour, decodes
 * the base64 and reads the nested wire strings into an SshSignature. verify then looks the key up
 * among the allowed signers, rebuilds the exact bytes that were signed and tests the signature
 * over them. A key of another type is reported as kNotEd25519 instead of rejected, so a caller can
 * choose another way to check it. The two functions at the end turn this three-way result into a
 * plain bool.
 */
#include "modules/sshsig.h"

#include <cstring>

#include "crypto/sha256.h"

namespace kel::modules {

namespace sshsig {

namespace {

constexpr std::string_view kBegin = "-----BEGIN SSH SIGNATURE-----";
constexpr std::string_view kEnd = "-----END SSH SIGNATURE-----";
constexpr char kMalformed[] = "подпись повреждена или не в формате SSHSIG";
constexpr char kNoSigner[] = "подписант не найден в списке разрешённых";
constexpr char kMismatch[] = "подпись не сошлась (не тот ключ, не то пространство или файл изменён)";

// Stores the message and yields kRejected, so a failing check can do both in one return statement.
Check rejected(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return kRejected;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool all_space(std::string_view text) {
  for (char c : text)
    if (!is_space(c)) return false;
  return true;
}

// Covers the standard base64 alphabet; -1 marks any other character. Blanks and "=" are handled by
// base64_decode before it calls this.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A reader of SSH wire strings over a byte range.
class WireReader {
 public:
  // at_ never passes bytes_.size(), so the subtractions below cannot wrap around. The strings
  // handed out are views into the source bytes, which have to outlive them.
  explicit WireReader(std::string_view bytes) : bytes_(bytes) {}
  bool u32(uint32_t* v) {
    if (bytes_.size() - at_ < 4) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes_.data() + at_);
    *v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    at_ += 4;
    return true;
  }
  bool string(std::string_view* out) {
    uint32_t n = 0;
    // The length is compared with what remains instead of being added to at_, so a huge value
    // cannot overflow. A failure here may leave the length already consumed, and callers give up
    // on the reader.
    if (!u32(&n) || bytes_.size() - at_ < n) return false;
    *out = bytes_.substr(at_, n);
    at_ += n;
    return true;
  }
  bool raw(size_t n, std::string_view* out) {
    if (bytes_.size() - at_ < n) return false;
    *out = bytes_.substr(at_, n);
    at_ += n;
    return true;
  }
  bool at_end() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

}  // namespace

// Writes the form WireReader::string reads, a 32-bit big-endian length and then the bytes:
// "sha512" becomes 00 00 00 06 and its six letters.
void put_string(std::string& out, std::string_view bytes) {
  const auto n = uint32_t(bytes.size());
  out.push_back(char(n >> 24));
  out.push_back(char(n >> 16));
  out.push_back(char(n >> 8));
  out.push_back(char(n));
  out.append(bytes);
}

bool base64_decode(std::string_view text, std::string& out) {
  out.clear();
  uint32_t bits = 0;
  int count = 0;
  bool padding = false;
  for (char c : text) {
    if (is_space(c)) continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    // Padding may only stand at the end; another base64 character after "=" makes the text
    // invalid.
    if (padding) return false;
    const int v = base64_value(c);
    if (v < 0) return false;
    bits = (bits << 6) | uint32_t(v);
    count += 6;
    // A byte is emitted once eight bits are waiting. For "TWE=" the count runs 6, 12 (emits "M", 4
    // left), 10 (emits "a", 2 left).
    if (count >= 8) {
      count -= 8;
      out.push_back(char((bits >> count) & 0xFF));
    }
  }
  // Leftover bits have to be zero, so "TWE=" passes while "TWF=", whose last two bits are 01, is
  // refused.
  return (bits & ((1u << count) - 1)) == 0;
}

// Returns the 32 raw digest bytes, not hex, because that is what goes into the signed message.
std::string sha256_bytes(std::string_view data) {
  std::array<uint8_t, 32> digest{};
  kel::driver::flash::sha256_digest(data.data(), data.size(), &digest);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

Check parse_signature(std::string_view text, SshSignature& out) {
  if (text.size() < kBegin.size()) return kRejected;
  const size_t begin = text.find(kBegin);
  // Only blanks may surround the armour, here and after the end marker, so stray text next to a
  // signature is refused.
  if (begin == std::string_view::npos || !all_space(text.substr(0, begin))) return kRejected;
  const size_t body = begin + kBegin.size();
  const size_t end = text.find(kEnd, body);
  if (end == std::string_view::npos || !all_space(text.substr(end + kEnd.size()))) return kRejected;
  std::string blob;
  if (!base64_decode(text.substr(body, end - body), blob)) return kRejected;
  // The views read below point into blob, which dies on return; everything kept is therefore
  // copied into parsed.
  WireReader r(blob);
  std::string_view magic, public_key, ns, reserved, hash, signature;
  uint32_t version = 0;
  // The magic is six bare bytes without a length, unlike the strings that follow. The reads have
  // to keep this order, and bytes left over after the signature are refused.
  if (!r.raw(6, &magic) || magic != "SSHSIG" || !r.u32(&version) || version != 1 || !r.string(&public_key) ||
      !r.string(&ns) || !r.string(&reserved) || !r.string(&hash) || !r.string(&signature) || !r.at_end() || ns.empty())
    return kRejected;
  WireReader key(public_key);
  std::string_view key_type;
  if (!key.string(&key_type)) return kRejected;
  SshSignature parsed;
  parsed.key_type = std::string(key_type);
  // Stops before the key and signature bodies, whose layout depends on the type; only key_type is
  // filled in for the caller.
  if (key_type != "ssh-ed25519") {
    out.key_type = parsed.key_type;
    return kNotEd25519;
  }
  std::string_view a;
  if (!key.string(&a) || a.size() != 32 || !key.at_end()) return kRejected;
  WireReader sig(signature);
  std::string_view sig_type, rs;
  // The signature carries its own type name, which has to agree with the key's, and Ed25519
  // signatures are exactly 64 bytes.
  if (!sig.string(&sig_type) || sig_type != "ssh-ed25519" || !sig.string(&rs) || rs.size() != 64 || !sig.at_end())
    return kRejected;
  // Keeps the whole wire blob, type name included, for the signer lookup; the bare 32 bytes are
  // for the curve check.
  parsed.public_key_blob = std::string(public_key);
  std::memcpy(parsed.public_key.data(), a.data(), 32);
  std::memcpy(parsed.signature.data(), rs.data(), 64);
  parsed.namespace_name = std::string(ns);
  parsed.reserved = std::string(reserved);
  parsed.hash_algorithm = std::string(hash);
  out = std::move(parsed);
  return kVerified;
}

Check verify(std::string_view data, std::string_view signature, std::string_view allowed_signers, std::string_view ns,
             std::string& signer, std::string* error) {
  SshSignature sig;
  const Check parsed = parse_signature(signature, sig);
  if (parsed == kNotEd25519) return kNotEd25519;
  if (parsed != kVerified) return rejected(error, kMalformed);
  std::string_view expected = ns;
  // A caller asking for the ordinary module namespace also accepts the in-process one, but then
  // the signer is looked up for that namespace instead.
  if (ns == kModuleNamespace && sig.namespace_name == kModuleInprocNamespace) expected = kModuleInprocNamespace;
  std::string principal;
  if (!find_signer(allowed_signers, sig.public_key_blob, expected, principal)) return rejected(error, kNoSigner);
  // Comes after the lookup, so an unknown signer is reported as such even when the namespace is
  // wrong too.
  if (sig.namespace_name != expected) return rejected(error, kMismatch);
  // The signature covers this rebuilt message, not data itself: the bare magic, then namespace,
  // reserved field, hash name and digest, each with its length. A change in order or framing would
  // make valid signatures fail.
  std::string signed_data = "SSHSIG";
  put_string(signed_data, sig.namespace_name);
  put_string(signed_data, sig.reserved);
  put_string(signed_data, sig.hash_algorithm);
  if (sig.hash_algorithm == "sha512") {
    std::array<uint8_t, 64> digest{};
    kel::driver::flash::sha512_digest(data.data(), data.size(), &digest);
    put_string(signed_data, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  } else if (sig.hash_algorithm == "sha256") {
    put_string(signed_data, sha256_bytes(data));
  } else {
    return rejected(error, "подпись использует неподдерживаемый хэш «" + sig.hash_algorithm + "»");
  }
  if (!detail::ed25519_verify(sig.public_key.data(), sig.signature.data(), signed_data))
    return rejected(error, kMismatch);
  // Written only on success, so a rejected signature leaves the caller's name as it was.
  signer = principal;
  return kVerified;
}

}  // namespace sshsig

bool verify_sshsig_ed25519(std::string_view data, std::string_view signature, std::string_view allowed_signers,
                           std::string_view ns, std::string& signer, std::string* error) {
  const sshsig::Check code = sshsig::verify(data, signature, allowed_signers, ns, signer, error);
  // verify leaves the error text unset for other key types, so the message is supplied here.
  if (code == sshsig::kNotEd25519 && error) *error = "поддерживаются только подписи ssh-ed25519";
  return code == sshsig::kVerified;
}

// The signers are given as text and fixed when the verifier is made; later changes to their source
// have no effect on it.
SignatureVerifier make_ed25519_verifier(std::string allowed_signers) {
  return [signers = std::move(allowed_signers)](const std::string& data, const std::string& signature,
                                                std::string* signer, std::string* error) {
    std::string name;
    const bool ok = verify_sshsig_ed25519(data, signature, signers, kModuleNamespace, name, error);
    if (ok && signer) *signer = name;
    return ok;
  };
}

}  // namespace kel::modules
