#pragma once
// The module manager's state reset around each test, a scratch folder with a mixer store of the
// test signers, mixer hooks that count instead of talking HTTP, and waiting for the job to end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/module_store.h"
#include "panel/modules/mixer_store_config.h"
#include "panel/modules/modules_state.h"
#include "panel/modules/status_document.h"
#include "tests/modules/support/module_package_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace kel::driver::modules {

// What the mixer hooks saw.
struct MixerHookLog {
  std::mutex mutex;
  int reloads = 0;
  std::vector<std::string> peer_documents;
  std::string list_document;  // answered by list_mixer_modules; empty: no list
  std::string reload_error;   // answered by reload_mixer
};

class ModulesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_test();
    std::filesystem::create_directories(dir_.file("pkgs"));
    std::filesystem::create_directories(dir_.file("tmp"));
  }
  void TearDown() override {
    wait_idle();
    reset_for_test();
  }

  // The table the tests hand over: the test signers, a mixer root, counting mixer hooks.
  Platform platform() {
    Platform p;
    p.verifier = test::test_signers_verifier();
    p.mixer_root = dir_.file("store");
    p.platform = "macos-x86_64";
    p.temp_dir = dir_.file("tmp");
    std::shared_ptr<MixerHookLog> log = log_;
    p.reload_mixer = [log] {
      std::lock_guard<std::mutex> g(log->mutex);
      ++log->reloads;
      return log->reload_error;
    };
    p.push_peer_versions = [log](const std::string& doc) {
      std::lock_guard<std::mutex> g(log->mutex);
      log->peer_documents.push_back(doc);
    };
    p.list_mixer_modules = [log](std::string* doc) {
      std::lock_guard<std::mutex> g(log->mutex);
      *doc = log->list_document;
      return !doc->empty();
    };
    return p;
  }

  kel::modules::ModuleStore store() { return kel::modules::ModuleStore(make_store_config(platform())); }

  // Writes a package into pkgs/ (or another folder below the scratch folder) and returns its path.
  std::string package(const test::TestModule& m, const std::string& name, const std::string& folder = "pkgs") {
    std::filesystem::create_directories(dir_.file(folder));
    const std::string path = dir_.file(folder + "/" + name);
    EXPECT_TRUE(test::write_module_package(path, m));
    return path;
  }

  static test::TestModule module(const std::string& id, const std::string& version,
                                 std::vector<test::TestPart> parts = {test::TestPart{}}) {
    test::TestModule m;
    m.id = id;
    m.version = version;
    m.parts = std::move(parts);
    return m;
  }

  // Installs a module into the mixer store directly.
  void install_on_mixer(const test::TestModule& m) {
    const std::string path = package(m, m.id + "-" + m.version + ".direct", "direct");
    kel::modules::InstallOutcome outcome{};
    kel::modules::InstalledModule info;
    std::string error;
    ASSERT_TRUE(store().install(path, outcome, info, &error, true)) << error;
  }

  static bool wait_idle() {
    return test::wait_for(
        [] {
          ModulesState& s = modules_state();
          std::lock_guard<std::mutex> g(s.lock);
          return !s.job.running;
        },
        std::chrono::seconds(60));
  }

  static nlohmann::json status() { return nlohmann::json::parse(build_status_json()); }

  test::TempDir dir_;
  std::shared_ptr<MixerHookLog> log_ = std::make_shared<MixerHookLog>();
};

}  // namespace kel::driver::modules
