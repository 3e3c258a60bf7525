// links: kel_cli_commands
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/commands/console_text.h"
#include "cli/commands/reply_field.h"

// Feeds an arbitrary driver reply and member name through the flat member lookup and the console
// printer: the value is a piece of the reply, and nothing printed carries a control byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t name_length = size > 0 ? data[0] % 24 : 0;
  const size_t skip = size > 0 ? 1 : 0;
  const size_t name_bytes = name_length < size - skip ? name_length : size - skip;
  const std::string name(reinterpret_cast<const char*>(data + skip), name_bytes);
  const std::string reply(reinterpret_cast<const char*>(data + skip + name_bytes), size - skip - name_bytes);

  const std::string value = kel::cli::find_reply_field(reply, name);
  if (!value.empty() && reply.find(value) == std::string::npos) std::abort();
  if (!value.empty() && reply.find("\"" + name + "\":") == std::string::npos) std::abort();

  const std::string shown = kel::cli::console_safe_text(reply);
  for (const char ch : shown) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7F) std::abort();
  }
  if (shown.size() < reply.size()) std::abort();
  return 0;
}
