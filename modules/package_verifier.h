#pragma once
// Accepts a module package only when its signed list covers every member, a trusted signature
// covers the list, and its manifest is valid with every entry point present.
#include <string>

#include "modules/limits.h"
#include "modules/package.h"
#include "modules/package_reader.h"
#include "modules/signature_verifier.h"

namespace kel::modules {

// Verifies the package read from reader; true with out filled, false with one message (out untouched).
// An empty verifier rejects every package.
bool verify_package(const PackageReader& reader, const SignatureVerifier& verifier, const Limits& limits, Package& out,
                    std::string* error);
// Opens the package file at the UTF-8 path and verifies it; false with a message when it cannot be opened.
bool verify_package_file(const std::string& path, const SignatureVerifier& verifier, const Limits& limits, Package& out,
                         std::string* error);

}  // namespace kel::modules
