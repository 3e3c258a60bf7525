#pragma once
// Boxes answered by a process runner that never starts ssh: the runner reads the box address and
// the remote command from the ssh argument list and prints what a box with these modules would.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/process_runner.h"
#include "panel/flash/flash_platform.h"
#include "tests/support/temp_dir.h"

namespace kel::driver::modules {

struct FakeBox {
  bool reachable = true;
  std::string sdk = "1.2.0";
  std::string platform = "linux-arm64";
  nlohmann::json modules = nlohmann::json::object();  // id to the module's list element (without "id")
  std::string install_error;                            // refuse module-install with this text
};

class FakeBoxes {
 public:
  struct Command {
    std::string ip;
    std::string command;
    std::string input;  // the standard input's content
  };

  // Gives the flashing table an ssh client path and a key so that argument lists are built.
  static void set_ssh_table() {
    flash::Platform p;
    p.ssh_path = "/usr/bin/ssh";
    p.update_key_path = [] { return std::string("/keys/panel_update_key"); };
    flash::set_platform(p);
  }

  void add(const std::string& ip, FakeBox box) {
    std::lock_guard<std::mutex> g(mutex_);
    boxes_[ip] = std::move(box);
  }
  std::vector<Command> commands() {
    std::lock_guard<std::mutex> g(mutex_);
    return commands_;
  }
  nlohmann::json module(const std::string& ip, const std::string& id) {
    std::lock_guard<std::mutex> g(mutex_);
    return boxes_[ip].modules.value(id, nlohmann::json());
  }

  // The runner to put into the module table.
  kel::modules::ProcessRunner runner(std::shared_ptr<FakeBoxes> self) {
    return [self](const std::vector<std::string>& argv, const std::string& in, const std::string& out) {
      return self->answer(argv, in, out);
    };
  }

 private:
  int answer(const std::vector<std::string>& argv, const std::string& in, const std::string& out) {
    if (argv.size() < 2) return -1;
    const std::string ip = argv[argv.size() - 2].substr(5);  // after "root@"
    const std::string command = argv.back();
    std::lock_guard<std::mutex> g(mutex_);
    commands_.push_back({ip, command, in.empty() ? std::string() : test::read_file(in)});
    const auto it = boxes_.find(ip);
    if (it == boxes_.end() || !it->second.reachable) {
      test::write_file(out, "ssh: connect to host " + ip + " port 22: No route to host\r\n");
      return 255;
    }
    FakeBox& box = it->second;
    nlohmann::json reply = {{"ok", true}};
    const size_t space = command.find(' ');
    const std::string word = command.substr(0, space);
    const std::string id = space == std::string::npos ? std::string() : command.substr(space + 1);
    if (word == "module-list") {
      nlohmann::json list = nlohmann::json::array();
      for (auto& [mid, m] : box.modules.items()) {
        nlohmann::json element = m;
        element["id"] = mid;
        list.push_back(element);
      }
      reply = {{"ok", true}, {"sdk", box.sdk}, {"platform", box.platform}, {"modules", list}};
    } else if (word == "module-config-set") {
      box.modules[id]["config"] = nlohmann::json::parse(test::read_file(in));
    } else if (word == "module-config-get") {
      reply["config"] = box.modules[id].value("config", nlohmann::json::object());
    } else if (word == "module-install") {
      if (!box.install_error.empty()) reply = {{"ok", false}, {"error", box.install_error}};
    } else if (word == "module-disable") {
      box.modules[id]["config"]["_user_disabled"] = true;
    }
    test::write_file(out, "warning: something\n" + reply.dump() + "\n");
    return 0;
  }

  std::mutex mutex_;
  std::map<std::string, FakeBox> boxes_;
  std::vector<Command> commands_;
};

}  // namespace kel::driver::modules
