#pragma once
// What a module store is built from: its folder, how it checks packages and which parts it takes.
#include <string>
#include <vector>

#include "modules/limits.h"
#include "modules/manifest.h"
#include "modules/signature_verifier.h"

namespace kel::modules {

struct StoreConfig {
  std::string root;              // the store's folder
  SignatureVerifier verifier;    // checks the signature of every package the store reads
  Limits limits;                 // bounds of every package read and extraction
  std::vector<Node> nodes;       // the nodes whose parts this store installs
  std::string platform;          // this node's platform tag
  std::string sdk_version;       // the module SDK version this node implements (SemVer)
};

}  // namespace kel::modules
