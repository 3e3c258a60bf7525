#pragma once
// The panel's package signature verifier.
#include <string>

#include "modules/process_runner.h"
#include "modules/signature_verifier.h"

namespace kel::driver::modules {

inline constexpr char kNoSignersText[] = "в установке панели нет списка подписантов модулей — пакет не проверить";

// True when signers_path names a regular file (links followed): the verifier then checks packages
// against it.
bool panel_signers_present(const std::string& signers_path);

// The ssh-keygen verifier over the allowed-signers file when signers_path names a regular file
// (links followed), running ssh-keygen through run_within with kel::modules::kProcessTimeLimit;
// otherwise a verifier that refuses every package with kNoSignersText.
kel::modules::SignatureVerifier make_panel_verifier(kel::modules::TimedProcessRunner run_within,
                                                    const std::string& ssh_keygen, const std::string& signers_path,
                                                    const std::string& temp_dir);

}  // namespace kel::driver::modules
