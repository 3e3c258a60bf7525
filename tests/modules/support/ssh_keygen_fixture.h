#pragma once
// Keys and signatures made by the system's ssh-keygen, for signature tests.
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace kel::test {

inline const char* kSshKeygen = "/usr/bin/ssh-keygen";

class SshKeygenFixture {
 public:
  // Creates a key of the type ("ed25519", "rsa", "ecdsa") under the name; false when ssh-keygen fails.
  bool make_key(const std::string& name, const std::string& type) {
    std::vector<std::string> args = {kSshKeygen, "-q", "-t", type, "-N", "", "-C", name, "-f", dir_.file(name)};
    if (type == "rsa") {
      args.insert(args.begin() + 4, {"-b", "2048"});
    }
    return run_tool(args, {}, {}, std::chrono::seconds(60)) == 0;
  }
  // The public key line "type base64 comment" of the named key, without its line feed.
  std::string public_key(const std::string& name) const {
    std::string line = read_file(dir_.file(name) + ".pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  // "type base64" of the named key.
  std::string key_fields(const std::string& name) const {
    const std::string line = public_key(name);
    const size_t second = line.find(' ', line.find(' ') + 1);
    return line.substr(0, second);
  }
  // The armoured signature of data under the namespace; empty when ssh-keygen fails.
  std::string sign(const std::string& name, const std::string& data, const std::string& ns) {
    const std::string path = dir_.file("data-" + std::to_string(counter_++));
    write_file(path, data);
    if (run_tool({kSshKeygen, "-Y", "sign", "-f", dir_.file(name), "-n", ns, path}, {}, {}, std::chrono::seconds(60)) != 0)
      return {};
    return read_file(path + ".sig");
  }
  // Writes text to a file in the fixture's folder and returns its path.
  std::string put(const std::string& name, const std::string& text) {
    write_file(dir_.file(name), text);
    return dir_.file(name);
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  int counter_ = 0;
};

}  // namespace kel::test
