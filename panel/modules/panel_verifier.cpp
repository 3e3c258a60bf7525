/*
 * Decides once, when the verifier is built, between checking signatures with ssh-keygen and
 * refusing each package: the signers file is looked for only then, so adding or removing it later
 * does not turn an existing verifier into the other kind.
 */
#include "panel/modules/panel_verifier.h"

#include <filesystem>

#include "modules/run_process_posix.h"
#include "modules/ssh_keygen_verifier.h"

namespace kel::driver::modules {

bool panel_signers_present(const std::string& signers_path) {
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; such a path counts as absent.
  return !signers_path.empty() && std::filesystem::is_regular_file(signers_path, ec);
}

kel::modules::SignatureVerifier make_panel_verifier(kel::modules::TimedProcessRunner run_within,
                                                    const std::string& ssh_keygen, const std::string& signers_path,
                                                    const std::string& temp_dir) {
  if (panel_signers_present(signers_path)) {
    kel::modules::ProcessRunner run;
    // An empty run_within leaves run empty too; wrapped, it would look callable and throw only
    // when used.
    if (run_within)
      run = [run_within = std::move(run_within)](const std::vector<std::string>& argv, const std::string& stdin_path,
                                                 const std::string& output_path) {
        return run_within(argv, stdin_path, output_path, kel::modules::kProcessTimeLimit);
      };
    return kel::modules::make_ssh_keygen_verifier(std::move(run), ssh_keygen, signers_path, temp_dir);
  }
  return [](const std::string&, const std::string&, std::string*, std::string* error) {
    if (error) *error = kNoSignersText;
    return false;
  };
}

}  // namespace kel::driver::modules
