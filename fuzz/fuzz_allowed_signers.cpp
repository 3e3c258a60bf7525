// links: kel_modules
// Feeds arbitrary text to the allowed-signers reader and the namespace pattern matcher: a found
// principal is never empty and holds no blank or comma.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "modules/sshsig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string key_blob;
  kel::modules::sshsig::put_string(key_blob, "ssh-ed25519");
  kel::modules::sshsig::put_string(key_blob, std::string(32, 'k'));
  for (const char* ns : {"kelvane-module", "kelvane-module-inproc", ""}) {
    std::string principal;
    if (kel::modules::sshsig::find_signer(text, key_blob, ns, principal) &&
        (principal.empty() || principal.find_first_of(" \t\r,") != std::string::npos))
      std::abort();
  }
  const size_t cut = text.find('\n');
  const std::string list = text.substr(0, cut);
  const std::string name = cut == std::string::npos ? std::string() : text.substr(cut + 1, 64);
  (void)kel::modules::sshsig::match_pattern_list(list, name);
  (void)kel::modules::sshsig::options_allow_namespace(list, name);
  std::vector<std::string> tokens;
  (void)kel::modules::sshsig::split_signer_fields(list, tokens);
  return 0;
}
