/*
 * Runs one module command against the store under state_dir and answers with one line of JSON. The
 * first word of the command picks the action and the rest is the module id; install and config-set
 * also read their payload from the input stream. A new ModuleStore is set up for each command, and
 * this code keeps nothing in memory between them.
 */
#include "tools/kel-box-shell/box_module_store.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "modules/module_names.h"
#include "modules/module_store.h"
#include "modules/sshsig.h"

namespace kel::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string read_all(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

kel::modules::ModuleStore box_store(const std::string& state_dir) {
  // The signers are read anew for each command, so a change to the file applies from the next
  // command on.
  std::ifstream signers(state_dir + "/module_signers");
  kel::modules::StoreConfig config;
  config.root = state_dir + "/modules";
  config.verifier = kel::modules::make_ed25519_verifier(read_all(signers));
  config.nodes = {kel::modules::Node::box};
  config.platform = kBoxModulePlatform;
  config.sdk_version = kBoxModuleSdk;
  return kel::modules::ModuleStore(std::move(config));
}

json list_reply(kel::modules::ModuleStore& store) {
  json modules = json::array();
  for (const kel::modules::InstalledModule& m : store.list()) {
    std::string text, error;
    store.get_config(m.id, text, error);
    modules.push_back({{"id", m.id},
                       {"version", m.version},
                       {"previous_version", m.previous_version},
                       {"name", m.name},
                       {"default_mode", m.default_mode},
                       {"ok", m.valid},
                       {"enabled", m.enabled},
                       {"has_mixer_parts", m.has_mixer_parts},
                       {"reason", m.error},
                       {"config", json::parse(text, nullptr, false)}});
  }
  return {{"ok", true}, {"sdk", kBoxModuleSdk}, {"platform", kBoxModulePlatform}, {"modules", modules}};
}

json outcome(bool ok, const std::string& error) {
  // The error text appears only on failure; on success it is ignored even if something was written
  // to it.
  return ok ? json{{"ok", true}} : json{{"ok", false}, {"error", error}};
}

}  // namespace

int run_box_module_command(const std::string& state_dir, const std::string& command, std::istream& in,
                           std::ostream& out) {
  // Without a space, find gives npos: substr then takes the whole command as the word, and the id
  // stays empty.
  const size_t space = command.find(' ');
  const std::string word = command.substr(0, space);
  const std::string id = space == std::string::npos ? std::string() : command.substr(space + 1);
  kel::modules::ModuleStore store = box_store(state_dir);
  std::string error;
  json reply;
  if (word == "module-list") {
    reply = list_reply(store);
  } else if (word == "module-install") {
    const std::string incoming = state_dir + "/incoming.kelmod";
    {
      // The store installs from a path, so the input goes to a file first. The inner scope closes
      // that file, which flushes it before install opens it.
      std::ofstream file(incoming, std::ios::binary | std::ios::trunc);
      file << in.rdbuf();
    }
    kel::modules::InstallOutcome result{};
    kel::modules::InstalledModule info;
    const bool ok = store.install(incoming, result, info, error, false);
    std::error_code ec;
    // The upload is removed whether or not the install worked; the error_code form keeps a failed
    // removal from throwing and losing the reply.
    fs::remove(incoming, ec);
    reply = ok ? json{{"ok", true}, {"outcome", kel::modules::install_outcome_name(result)}} : outcome(false, error);
  } else if (!kel::modules::is_valid_module_id(id)) {
    // List and install take no id and are handled above this check. An unknown command with a bad
    // id gets this answer too, not the one for unknown commands.
    reply = outcome(false, "bad module id");
  } else if (word == "module-config-get") {
    std::string text;
    const bool ok = store.get_config(id, text, error);
    reply = ok ? json{{"ok", true}, {"config", json::parse(text, nullptr, false)}} : outcome(false, error);
  } else if (word == "module-config-set") {
    // outcome takes the error by reference, so it sees what set_config wrote, in whatever order
    // the arguments are evaluated.
    reply = outcome(store.set_config(id, read_all(in), error), error);
  } else if (word == "module-rollback") {
    reply = outcome(store.rollback(id, error), error);
  } else if (word == "module-remove") {
    reply = outcome(store.remove(id, error), error);
  } else if (word == "module-enable" || word == "module-disable") {
    reply = outcome(store.set_enabled(id, word == "module-enable", error), error);
  } else {
    reply = outcome(false, "unknown module command");
  }
  // Bytes that are not valid UTF-8 are replaced, since by default dump would throw on them. The
  // indent of -1 keeps the reply on one line.
  out << reply.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  // Failed commands return 0 as well, so a caller must look at "ok" in the reply.
  return 0;
}

}  // namespace kel::tools
