/*
 * Translates a form name into an AnchorReply and assembles the matching JSON body by joining text.
 * Each form shares a head with ok, mode and t0; they differ in which clock fields follow and in
 * their JSON types.
 */
#include "tools/kel-box-emu/box_anchor_reply.h"

namespace kel::boxemu {

bool parse_anchor_reply(std::string_view name, AnchorReply* out) {
  if (name == "full") *out = AnchorReply::kFull;
  else if (name == "mono-only") *out = AnchorReply::kMonoOnly;
  else if (name == "no-times") *out = AnchorReply::kNoTimes;
  else if (name == "text-times") *out = AnchorReply::kTextTimes;
  else return false;
  return true;
}

// t0 and wall_iso go between quotes unescaped, so callers must pass text free of quotes and
// backslashes.
std::string anchor_reply_body(AnchorReply form, const std::string& t0, int64_t rx_ns, int64_t tx_ns,
                              const std::string& wall_iso) {
  const std::string head = "{\"ok\":true,\"mode\":\"clock_anchor\",\"t0\":\"" + t0 + "\"";
  const std::string wall = ",\"box_wall_iso\":\"" + wall_iso + "\"";
  switch (form) {
    case AnchorReply::kMonoOnly:
      return head + ",\"box_mono_ns\":" + std::to_string(tx_ns) + "}";
    case AnchorReply::kNoTimes:
      return head + wall + "}";
    // The JSON types trade places here: with rx_ns 5 and tx_ns 9 the monotonic fields become "5",
    // "9" and "9", while box_wall_iso, a string in the other forms that carry it, becomes the bare
    // number 9.
    case AnchorReply::kTextTimes:
      return head + ",\"box_rx_mono_ns\":\"" + std::to_string(rx_ns) + "\",\"box_tx_mono_ns\":\"" +
             std::to_string(tx_ns) + "\",\"box_mono_ns\":\"" + std::to_string(tx_ns) + "\",\"box_wall_iso\":" +
             std::to_string(tx_ns) + "}";
    case AnchorReply::kFull:
      break;
  }
  return head + ",\"box_rx_mono_ns\":" + std::to_string(rx_ns) + ",\"box_tx_mono_ns\":" + std::to_string(tx_ns) +
         ",\"box_mono_ns\":" + std::to_string(tx_ns) + wall + "}";
}

}  // namespace kel::boxemu
