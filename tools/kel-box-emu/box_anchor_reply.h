#pragma once
// The forms of the box's clock-anchor probe reply: the full reply, or one that gives its time
// only as "box_mono_ns", gives no times, or gives its times as texts.
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::boxemu {

enum class AnchorReply : uint8_t { kFull, kMonoOnly, kNoTimes, kTextTimes };

// The form named full, mono-only, no-times or text-times; false for another name.
bool parse_anchor_reply(std::string_view name, AnchorReply* out);

// The probe's JSON reply body in the given form; t0 is the digits the host sent, wall_iso the
// box's wall-clock text.
std::string anchor_reply_body(AnchorReply form, const std::string& t0, int64_t rx_ns, int64_t tx_ns,
                              const std::string& wall_iso);

}  // namespace kel::boxemu
