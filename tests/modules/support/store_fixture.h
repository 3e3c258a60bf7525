#pragma once
// A module store in a scratch folder with the test signers' verifier, and helpers to build package
// files and to read back what the store holds.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "modules/module_store.h"
#include "modules/package_verifier.h"
#include "tests/modules/support/module_package_writer.h"
#include "tests/support/temp_dir.h"

namespace kel::test {

// The module most store tests install.
inline constexpr char kId[] = "org.example.eq";

// True when the path's status can be read.
inline bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The permission bits of the file; 0 when it is missing.
inline unsigned file_mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct InstallResult {
  bool ok = false;
  kel::modules::InstallOutcome outcome = kel::modules::InstallOutcome::installed;
  kel::modules::InstalledModule info;
  std::string error;
};

class StoreFixture {
 public:
  StoreFixture() { std::filesystem::create_directories(dir_.file("pkgs")); }

  std::string root() const { return dir_.file("store"); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  kel::modules::StoreConfig config(std::string sdk_version = "1.2.0") const {
    using kel::modules::Node;
    return kel::modules::StoreConfig{root(), test_signers_verifier(), kel::modules::Limits{},
                                     {Node::mixer, Node::ui, Node::mcp}, "macos-x86_64", std::move(sdk_version)};
  }
  kel::modules::ModuleStore store() const { return kel::modules::ModuleStore(config()); }

  // Writes the package into the scratch folder under a name made of its id, version and signer.
  std::string package(const TestModule& m, const std::string& tag = "") const {
    const std::string path = dir_.file("pkgs/" + m.id + "-" + m.version + "-" + m.signer + tag + ".kelmod");
    write_module_package(path, m);
    return path;
  }
  std::string package(const std::string& id, const std::string& version) const {
    TestModule m;
    m.id = id;
    m.version = version;
    return package(m);
  }

  InstallResult install(kel::modules::ModuleStore& store, const std::string& path, bool allow_downgrade = false) const {
    InstallResult r;
    r.ok = store.install(path, r.outcome, r.info, &r.error, allow_downgrade);
    return r;
  }
  InstallResult install(const std::string& path, bool allow_downgrade = false) const {
    kel::modules::ModuleStore s = store();
    return install(s, path, allow_downgrade);
  }

  // The version text of the package at path; "" when it is missing, "damaged" when it does not verify.
  std::string version_at(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    kel::modules::Package p;
    std::string error;
    if (!kel::modules::verify_package_file(path, test_signers_verifier(), kel::modules::Limits{}, p, &error))
      return "damaged";
    return p.manifest.version_text;
  }
  std::string current_version(const std::string& id) const { return version_at(root() + "/" + id + "/current.kelmod"); }
  std::string previous_version(const std::string& id) const {
    return version_at(root() + "/" + id + "/previous.kelmod");
  }

 private:
  TempDir dir_;
};

}  // namespace kel::test
