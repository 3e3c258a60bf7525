/*
 * Computes digests and the signed list for a table of files and lays the files out as archive
 * members. The list and the signature are passed in as text, so a test can supply ones that do not
 * match the files.
 */
#include "tests/modules/support/package_builder.h"

#include <vector>

#include "crypto/sha256.h"

namespace kel::test {

std::string sha256_text(const std::string& bytes) {
  return kel::driver::flash::sha256_hex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::string signed_list(const PackageFiles& files) {
  std::string list;
  for (const auto& [path, content] : files) {
    // The list cannot hold its own digest, nor that of a signature made over it.
    if (path == "MANIFEST.sha256" || path == "MANIFEST.sha256.sig") continue;
    list += sha256_text(content) + "  " + path + "\n";
  }
  return list;
}

std::string minimal_manifest_json(const std::string& id) {
  return "{\"id\":\"" + id +
         "\",\"version\":\"1.0.0\",\"sdk\":\">=1.0.0\",\"parts\":[{\"node\":\"mixer\",\"kind\":\"schemas\","
         "\"entry\":\"parts/mix/schemas/\"}]}";
}

std::vector<UstarMember> package_members(const PackageFiles& files, const std::string& list,
                                         const std::string& signature) {
  std::vector<UstarMember> members;
  for (const auto& [path, content] : files) members.push_back(ustar_file(path, content));
  if (!list.empty()) members.push_back(ustar_file("MANIFEST.sha256", list));
  if (!signature.empty()) members.push_back(ustar_file("MANIFEST.sha256.sig", signature));
  return members;
}

}  // namespace kel::test
