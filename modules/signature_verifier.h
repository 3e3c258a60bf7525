#pragma once
#include <functional>
#include <string>

namespace kel::modules {

// Checks a package signature over data; true with the signer's name filled in, false with an error text.
using SignatureVerifier =
    std::function<bool(const std::string& data, const std::string& signature, std::string* signer, std::string* error)>;

}  // namespace kel::modules
