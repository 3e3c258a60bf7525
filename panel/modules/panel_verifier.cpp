#include "panel/modules/panel_verifier.h"

#include <filesystem>

#include "modules/ssh_keygen_verifier.h"

namespace kel::driver::modules {

kel::modules::SignatureVerifier make_panel_verifier(kel::modules::ProcessRunner run, const std::string& ssh_keygen,
                                                    const std::string& signers_path, const std::string& temp_dir) {
  std::error_code ec;
  if (!signers_path.empty() && std::filesystem::is_regular_file(signers_path, ec)) {
    return kel::modules::make_ssh_keygen_verifier(std::move(run), ssh_keygen, signers_path, temp_dir);
  }
  return [](const std::string&, const std::string&, std::string*, std::string* error) {
    if (error) *error = kNoSignersText;
    return false;
  };
}

}  // namespace kel::driver::modules
