#pragma once
// The module manifest (module.json): its types, the strict parser and small queries over it.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "modules/semver.h"

namespace kel::modules {

// Where a part goes.
enum class Node : uint32_t { box = 0, mixer = 1, ui = 2, mcp = 3 };
// What a part is.
enum class Kind : uint32_t { protocol = 0, device = 1, dsp = 2, transport = 3, schemas = 4, skin = 5, mcp_tools = 6 };

struct Mode {
  std::string id;
  std::string label;
};

struct Requirement {
  std::string id;
  std::string version;  // a range text, as the manifest writes it
};

struct Part {
  Node node = Node::box;
  Kind kind = Kind::protocol;
  std::string platform;  // empty, or one of the known platform tags
  std::string entry;     // member path of the entry point; a directory ends in "/"
  std::string abi;       // empty, or name_vN
  std::vector<std::string> capabilities;
};

struct Manifest {
  std::string id;
  SemVer version;
  std::string version_text;
  std::string sdk;
  std::string name;
  std::string description;
  std::string default_mode;
  std::vector<Mode> modes;
  std::vector<Requirement> requirements;  // the "requires" member ("requires" is a C++ keyword)
  std::vector<Part> parts;
};

// Parses and validates module.json; false with the first failed rule's message (out unchanged).
bool parse_manifest(std::string_view text, Manifest& out, std::string* error);
// "box", "mixer", "ui", "mcp"; "?" for any other value.
const char* node_name(Node node);
// The kind's text ("mcp-tools" for mcp_tools); "?" for any other value.
const char* kind_name(Kind kind);
// The part's directory: its entry up to, not including, the second "/" (the whole entry when shorter).
std::string part_dir(const Part& part);
// True when every requirement is installed in a version inside its range; false with a message.
bool satisfies_requirements(const std::vector<Requirement>& requirements,
                            const std::map<std::string, SemVer>& installed, std::string* error);
bool satisfies_requirements(const Manifest& manifest, const std::map<std::string, SemVer>& installed,
                            std::string* error);

}  // namespace kel::modules
