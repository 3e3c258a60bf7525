#pragma once
// The script channel of a window without a web view: there is no page to post messages or run
// scripts, so handlers are not kept and scripts are dropped.
#include "platform/script_channel.h"

namespace kel::platform {

class HeadlessScriptChannel : public IScriptChannel {
 public:
  // Keeps nothing: no page will ever post a message.
  void add_handler(const std::string& name, Handler handler) override;
  // Nothing to remove.
  void remove_handler(const std::string& name) override;
  // Drops script: there is no page to run it in.
  void evaluate(const std::string& script) override;
};

}  // namespace kel::platform
