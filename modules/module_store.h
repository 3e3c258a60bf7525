#pragma once
// The modules of one node kept in a folder tree: install after verification, one previous version
// to roll back to, removal, repair after a crash, each module's configuration, a listing and
// unpacking of a module's parts. The store keeps nothing in memory: every call reads the disk
// afresh. Two calls on one root must not run at the same time (they share the staging folder).
#include <string>
#include <vector>

#include "modules/i_store_file_ops.h"
#include "modules/install_outcome.h"
#include "modules/installed_module.h"
#include "modules/package.h"
#include "modules/store_config.h"

namespace kel::modules {

// Copies of the manifest's parts, in order, whose node is listed and whose platform is empty or
// equal to the tag.
std::vector<Part> parts_for(const Manifest& manifest, const std::vector<Node>& nodes, const std::string& platform);

class ModuleStore {
 public:
  // Takes over the configuration; files changes the disk (the real file system when null). Touches
  // nothing on disk.
  explicit ModuleStore(StoreConfig config, IStoreFileOps* files = nullptr);

  // The manifest's parts for this store's nodes and platform.
  std::vector<Part> parts_for_node(const Manifest& manifest) const;
  // Verifies the package file with the store's verifier and limits; false with the verification's text.
  bool check_package(const std::string& path, Package& package, std::string* error) const;

  // Gives back a package that an interrupted rollback left in the staging folder, then puts back the
  // previous package as current after an interrupted swap; reports nothing.
  void repair(const std::string& id);
  // Installs the package file; true with the outcome, false with a message. info is filled from the
  // new package once it has verified.
  bool install(const std::string& package_path, InstallOutcome& outcome, InstalledModule& info, std::string* error,
               bool allow_downgrade);
  // Swaps the current and the previous package; false with a message.
  bool rollback(const std::string& id, std::string* error);
  // Deletes the module's folder with its packages and configuration; false with a message.
  bool remove(const std::string& id, std::string* error);

  // The stored configuration in compact form; "{}" when there is none, and on failure (with a message).
  bool get_config(const std::string& id, std::string& text, std::string* error) const;
  // False only when the user switched the module off; true whenever that cannot be told.
  bool is_enabled(const std::string& id) const;
  // Replaces the configuration with the object in text (stored compactly); false with a message.
  bool set_config(const std::string& id, const std::string& text, std::string* error);
  // Switches the module on or off in its configuration, keeping the other members; false with a message.
  bool set_enabled(const std::string& id, bool enabled, std::string* error);

  // Every installed module in byte order of identifiers, with what its packages say; repairs each
  // and empties the staging folder.
  std::vector<InstalledModule> list();
  // Whether the package file equals the installed package of its module; false with the
  // verification's text when the file does not verify. Writes nothing.
  bool matches_current(const std::string& package_path, bool& matches, InstalledModule& info, std::string* error) const;

  // Unpacks the module's parts for this node into dir/ID (the previous package when the current one
  // is unusable); true with the version that was unpacked, false with a message.
  bool unpack(const std::string& id, const std::string& dir, std::string& version, std::string* error);

 private:
  std::string module_dir(const std::string& id) const { return root_ + "/" + id; }
  std::string staging_dir() const { return root_ + "/.staging"; }
  // Empties and recreates the staging folder, first giving a package that an interrupted rollback
  // left there back to its module; false when the folder cannot be created.
  bool reset_staging();
  // Moves the package an interrupted rollback parked in the staging folder back into its module
  // when the module holds no package of that version: as current when the module has none, else
  // as previous when it has none.
  void restore_rollback_leftover();
  // True when the file at path is a package of module id at exactly that version.
  bool holds_version(const std::string& path, const std::string& id, const std::string& version) const;
  bool verify(const std::string& path, Package& package, std::string* error) const;

  std::string root_;
  SignatureVerifier verifier_;
  Limits limits_;
  std::vector<Node> nodes_;
  std::string platform_;
  std::string sdk_version_;
  IStoreFileOps* files_;
};

}  // namespace kel::modules
