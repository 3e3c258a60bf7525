#pragma once
// Builds module packages for tests from a table of member paths and contents.
#include <string>
#include <utility>
#include <vector>

#include "tests/modules/support/ustar_writer.h"

namespace kel::test {

using PackageFiles = std::vector<std::pair<std::string, std::string>>;

// The signed list text: "<sha256>  <path>\n" for every file in order, except the two list members.
std::string signed_list(const PackageFiles& files);
// The SHA-256 digest text of the bytes.
std::string sha256_text(const std::string& bytes);
// A minimal valid module.json for the id with one mixer schemas part whose entry is parts/mix/schemas/.
std::string minimal_manifest_json(const std::string& id = "org.example.eq");
// The archive members: the files, then MANIFEST.sha256 and MANIFEST.sha256.sig (each only when its
// text is not empty).
std::vector<UstarMember> package_members(const PackageFiles& files, const std::string& list,
                                         const std::string& signature);

}  // namespace kel::test
