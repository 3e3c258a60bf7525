/*
 * Turns module commands into calls on a module store and prints the result as JSON. The command
 * text is split into a word and an id, run builds a fresh store object for that one command and
 * returns a reply, and the output faults are applied around the finished reply. The exit status
 * comes from the reply's ok member, so answer and status agree. Options are filled beforehand by
 * parse_box_shell_module_option, one argument at a time.
 */
#include "tools/kel-box-shell/box_shell_modules.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "modules/module_names.h"
#include "modules/module_store.h"
#include "modules/sshsig.h"

namespace kel::tools {
namespace {

using nlohmann::json;

// run handles the last two words, enable and disable, in a final else, so a word added here needs
// its own branch there.
constexpr const char* kCommands[] = {"module-list",     "module-install",  "module-config-get", "module-config-set",
                                     "module-rollback", "module-remove",   "module-enable",     "module-disable"};

std::string read_all(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

kel::modules::ModuleStore box_store(const std::string& state_dir, const BoxShellModuleOptions& options) {
  kel::modules::SignatureVerifier verifier;
  if (!options.signers_path.empty()) {
    std::ifstream file(options.signers_path, std::ios::binary);
    verifier = kel::modules::make_ed25519_verifier(read_all(file));
  } else {
    verifier = [](const std::string&, const std::string&, std::string*, std::string* error) {
      *error = "на коробке нет списка подписантов";
      return false;
    };
  }
  // The store acts for the box node alone; platform and SDK come from the options, so they can
  // describe another box.
  return kel::modules::ModuleStore(kel::modules::StoreConfig{state_dir + "/modules", verifier, kel::modules::Limits{},
                                                             {kel::modules::Node::box}, options.platform,
                                                             options.sdk});
}

const char* outcome_word(kel::modules::InstallOutcome outcome) {
  switch (outcome) {
    case kel::modules::InstallOutcome::already_installed: return "already_installed";
    case kel::modules::InstallOutcome::nothing_for_this_node: return "nothing_for_this_node";
    // A value added to InstallOutcome would be reported as installed until it gets a case.
    default: return "installed";
  }
}

json failure(const std::string& error) { return {{"ok", false}, {"error", error}}; }

json list_reply(kel::modules::ModuleStore& store, const BoxShellModuleOptions& options) {
  json modules = json::array();
  for (const kel::modules::InstalledModule& m : store.list()) {
    std::string text;
    store.get_config(m.id, text, nullptr);
    // With exceptions off, parse returns a discarded value for empty or broken text; it is not an
    // object, so the reader gets {} instead.
    json config = json::parse(text, nullptr, false);
    if (!config.is_object()) config = json::object();
    json modes = json::array();
    for (const kel::modules::Mode& mode : m.modes) modes.push_back({{"id", mode.id}, {"label", mode.label}});
    // Modules the store marks as not valid are listed too, with ok false and their reason beside
    // it.
    json element = {{"id", m.id},
                    {"version", m.version},
                    {"previous_version", m.previous_version},
                    {"name", m.name},
                    {"default_mode", m.default_mode},
                    {"ok", m.valid},
                    {"enabled", m.enabled},
                    {"has_mixer_parts", m.has_mixer_parts},
                    {"modes", modes},
                    {"runtime", json::array()},
                    {"config", config},
                    {"reason", m.error},
                    {"reason_code", m.reason_code}};
    if (options.wrong_types) {
      element["version"] = 100;
      element["enabled"] = "yes";
      element["config"] = "text";
      element["modes"] = json::object();
      element["has_mixer_parts"] = 1;
    }
    modules.push_back(std::move(element));
  }
  return {{"ok", true}, {"sdk", options.wrong_types ? json(5) : json(options.sdk)}, {"platform", options.platform},
          {"modules", modules}};
}

json run(const std::string& state_dir, const BoxShellModuleOptions& options, const std::string& word,
         const std::string& id, std::istream& in) {
  kel::modules::ModuleStore store = box_store(state_dir, options);
  std::string error;
  if (word == "module-list") return list_reply(store, options);
  if (word == "module-install") {
    std::error_code ec;
    std::filesystem::create_directories(state_dir + "/incoming", ec);
    const std::string path = state_dir + "/incoming/package.kelmod";
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      // An input without bytes sets failbit here, so the check below refuses an empty package as
      // it does a failed write.
      file << in.rdbuf();
      if (!file.flush()) return failure("пакет не принят");
    }
    kel::modules::InstallOutcome outcome = kel::modules::InstallOutcome::installed;
    kel::modules::InstalledModule info;
    const bool ok = store.install(path, outcome, info, &error, false);
    // Removed whether or not the install worked; ec is ignored because ok and error already hold
    // the result.
    std::filesystem::remove(path, ec);
    return ok ? json{{"ok", true}, {"outcome", outcome_word(outcome)}, {"id", info.id}, {"version", info.version}}
              : failure(error);
  }
  if (!kel::modules::is_valid_module_id(id)) return failure("неверный модуль «" + id + "»");
  if (word == "module-config-get") {
    std::string text;
    if (!store.get_config(id, text, &error)) return failure(error);
    json config = json::parse(text, nullptr, false);
    return {{"ok", true}, {"config", config.is_object() ? config : json::object()}};
  }
  bool ok = false;
  if (word == "module-config-set") {
    // Trailing line ends are cut off: {"a":1} followed by CR LF is passed on as {"a":1}.
    std::string text = read_all(in);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    ok = store.set_config(id, text, &error);
  } else if (word == "module-rollback") {
    ok = store.rollback(id, &error);
  } else if (word == "module-remove") {
    ok = store.remove(id, &error);
  } else {
    ok = store.set_enabled(id, word == "module-enable", &error);
  }
  return ok ? json{{"ok", true}} : failure(error);
}

}  // namespace

// Has three results: true with handled set, true with handled clear for an argument that belongs
// to the caller, and false with error when a value is missing.
bool parse_box_shell_module_option(int argc, const char* const* argv, int& i, BoxShellModuleOptions& options,
                                   bool& handled, std::string& error) {
  const std::string arg = argv[i];
  handled = true;
  if (arg == "--no-modules") return options.no_modules = true, true;
  if (arg == "--multiline") return options.multiline = true, true;
  if (arg == "--wrong-types") return options.wrong_types = true, true;
  if (arg == "--bad-utf8") return options.bad_utf8 = true, true;
  if (arg == "--flood") return options.flood = true, true;
  if (arg != "--platform" && arg != "--sdk" && arg != "--signers") return handled = false, true;
  if (i + 1 >= argc) {
    error = arg + " needs a value";
    return false;
  }
  const std::string value = argv[++i];
  if (arg == "--platform") options.platform = value;
  else if (arg == "--sdk") options.sdk = value;
  else options.signers_path = value;
  return true;
}

bool is_module_command(const std::string& word) {
  for (const char* c : kCommands)
    if (word == c) return true;
  return false;
}

int run_module_command(const std::string& state_dir, bool noise, const BoxShellModuleOptions& options,
                       const std::string& command, std::istream& in, std::ostream& out, std::ostream& err) {
  // Comes before the store is built, so nothing is touched and no JSON is printed.
  if (options.no_modules) {
    err << "kel-box-shell: эта коробка без поддержки модулей\n";
    return 1;
  }
  const size_t space = command.find(' ');
  const std::string word = command.substr(0, space);
  // All text after the first space is the id, so module-remove a b asks for the id a b; without a
  // space the id is empty.
  const std::string id = space == std::string::npos ? std::string() : command.substr(space + 1);
  // The command has done its work before the first output byte; the faults below change only what
  // is printed.
  const json reply = run(state_dir, options, word, id, in);
  if (options.flood) {
    // 1023 characters and a newline make 1024 bytes, and 10240 such lines make 10 MiB.
    const std::string line(1023, 'f');
    for (int i = 0; i < 10 * 1024; ++i) out << line << '\n';
  }
  if (noise) out << "Warning: Permanently added '10.77.0.2' (ED25519) to the list of known hosts.\n";
  // Indent -1 keeps the reply on one line. The replace handler turns invalid UTF-8 into U+FFFD
  // instead of throwing.
  std::string text = reply.dump(options.multiline ? 1 : -1, ' ', false, json::error_handler_t::replace);
  // The bytes go in after dump, which would have replaced them. The searched key text is 8
  // characters long, so at + 8 is the start of the name, and at + 10 skips the two bytes added.
  if (options.bad_utf8 && word == "module-list") {
    // Every module's name gets two bytes that are not UTF-8.
    for (size_t at = text.find("\"name\":\""); at != std::string::npos; at = text.find("\"name\":\"", at + 10))
      text.insert(at + 8, "\xff\xfe");
  }
  out << text << '\n';
  if (noise) out << "stagebox: done\n";
  return reply.value("ok", false) ? 0 : 1;
}

}  // namespace kel::tools
