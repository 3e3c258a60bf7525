// links: kel_panel_modules
// Feeds arbitrary bytes as the output of a box's module-list command: the reply-line finder and
// the inventory reader never throw, every text they give is valid UTF-8 (it can be written as
// JSON), and a detail cut from the output stays within 400 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "panel/modules/box_inventory.h"
#include "panel/modules/box_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const kel::driver::modules::BoxCommandResult result = kel::driver::modules::read_box_reply(output, 1);
  if (result.ok == result.reply.is_null()) std::abort();
  if (!result.ok && size > 0 && result.detail.size() > kel::driver::modules::kBoxDetailBytes) std::abort();
  const kel::driver::modules::BoxInventory inventory = kel::driver::modules::inventory_from_result("10.0.0.2", result);
  nlohmann::json out = {{"state", inventory.state}, {"detail", inventory.detail}, {"sdk", inventory.sdk}};
  for (const auto& [id, m] : inventory.modules) {
    out[id] = {{"version", m.version}, {"name", m.name}, {"config", m.config}, {"raw", m.raw_config},
               {"modes", m.modes}, {"runtime", m.runtime}, {"reason", m.reason}};
  }
  (void)out.dump();  // throws (and so fails the target) on a text that is not UTF-8
  return 0;
}
