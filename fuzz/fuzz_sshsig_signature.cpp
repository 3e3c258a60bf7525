// links: kel_modules
// Feeds arbitrary bytes to the SSHSIG reader, either as armoured text or, armoured here, as a blob:
// a result is one of the three codes, a rejection always carries a message and sets no signer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "modules/sshsig.h"

namespace {

std::string base64(const uint8_t* data, size_t size) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | data[i];
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(alphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text;
  if (data[0] & 1) {
    text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    text = "-----BEGIN SSH SIGNATURE-----\n" + base64(data + 1, size - 1) + "\n-----END SSH SIGNATURE-----\n";
  }
  kel::modules::SshSignature sig;
  const int parsed = kel::modules::sshsig::parse_signature(text, sig);
  if (parsed < 0 || parsed > 2) std::abort();
  std::string list = "fuzz *";
  if (parsed == 0) list = "fuzz ssh-ed25519 " + base64(reinterpret_cast<const uint8_t*>(sig.public_key_blob.data()),
                                                     sig.public_key_blob.size());
  std::string signer;
  std::string error;
  const int code = kel::modules::sshsig::verify("data", text, list, kel::modules::kModuleNamespace, signer, &error);
  if (code != parsed && !(parsed == 0 && code == 2)) std::abort();
  if (code == 2 && (error.empty() || !signer.empty())) std::abort();
  if (code == 0 && signer != "fuzz") std::abort();
  return 0;
}
