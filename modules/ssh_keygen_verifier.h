#pragma once
// The panel's package signature verifier: Ed25519 signatures are checked in process; signatures
// made with other key types go to the system's ssh-keygen (find-principals, then verify).
#include <string>

#include "modules/process_runner.h"
#include "modules/signature_verifier.h"

namespace kel::modules {

// A verifier that reads the allowed signers from signers_path on every call and runs ssh_keygen
// through runner, with its three temporary files in temp_dir (a folder private to the user).
SignatureVerifier make_ssh_keygen_verifier(ProcessRunner runner, std::string ssh_keygen, std::string signers_path,
                                           std::string temp_dir);

}  // namespace kel::modules
