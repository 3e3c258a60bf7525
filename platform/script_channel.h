#pragma once
// The channel between the panel's page and the native side: the page posts messages under a
// handler's name, and the native side evaluates scripts in the page.
#include <functional>
#include <string>

namespace kel::platform {

class IScriptChannel {
 public:
  // Called on the page's thread with the message body as JSON text.
  using Handler = std::function<void(const std::string& body)>;

  virtual ~IScriptChannel() = default;
  // Registers handler for the messages the page posts under name, replacing an earlier one.
  virtual void add_handler(const std::string& name, Handler handler) = 0;
  // Removes the handler of that name; harmless when there is none.
  virtual void remove_handler(const std::string& name) = 0;
  // Evaluates script in the page without waiting for a result; callable from any thread.
  virtual void evaluate(const std::string& script) = 0;
};

}  // namespace kel::platform
