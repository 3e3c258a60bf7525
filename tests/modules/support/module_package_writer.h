#pragma once
// Builds whole module packages for store tests: a manifest from a few fields, a file for every
// part's entry point, a signed list and a signature that test_signers_verifier() accepts.
#include <functional>
#include <string>
#include <vector>

#include "modules/signature_verifier.h"
#include "tests/modules/support/package_builder.h"

namespace kel::test {

struct TestPart {
  TestPart(std::string node_ = "mixer", std::string kind_ = "schemas", std::string entry_ = "parts/mix/schemas/",
           std::string platform_ = "", std::string abi_ = "")
      : node(std::move(node_)), kind(std::move(kind_)), entry(std::move(entry_)), platform(std::move(platform_)),
        abi(std::move(abi_)) {}
  std::string node;
  std::string kind;
  std::string entry;  // a folder entry gets one file inside it
  std::string platform;
  std::string abi;  // dsp and transport parts get name_v1 when empty
};

struct TestModule {
  std::string id = "org.example.eq";
  std::string version = "1.0.0";
  std::string sdk = ">=1.0.0";
  std::vector<TestPart> parts = {TestPart{}};
  PackageFiles extra;             // further members after the parts' files
  std::string signer = "builder";
  bool gzip = false;
  // When set, the signature member is sign(signed list) instead of the test signers' form.
  std::function<std::string(const std::string& list)> sign;
};

// A verifier that accepts a signature "signed-by:NAME\n" followed by the list, with NAME as signer.
kel::modules::SignatureVerifier test_signers_verifier();
// The package's bytes.
std::string module_package(const TestModule& module);
// Writes the package to path; false on failure.
bool write_module_package(const std::string& path, const TestModule& module);

}  // namespace kel::test
