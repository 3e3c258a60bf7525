// The forms of the box emulator's clock-anchor reply and its bundle-facing options.
#include <gtest/gtest.h>

#include "tools/kel-box-emu/box_anchor_reply.h"
#include "tools/kel-box-emu/box_options.h"

namespace kel::boxemu {
namespace {

TEST(BoxAnchorReply, FormsCarryTheirTimes) {
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"full", "{\"ok\":true,\"mode\":\"clock_anchor\",\"t0\":\"5\",\"box_rx_mono_ns\":10,\"box_tx_mono_ns\":12,"
               "\"box_mono_ns\":12,\"box_wall_iso\":\"W\"}"},
      {"mono-only", "{\"ok\":true,\"mode\":\"clock_anchor\",\"t0\":\"5\",\"box_mono_ns\":12}"},
      {"no-times", "{\"ok\":true,\"mode\":\"clock_anchor\",\"t0\":\"5\",\"box_wall_iso\":\"W\"}"},
      {"text-times", "{\"ok\":true,\"mode\":\"clock_anchor\",\"t0\":\"5\",\"box_rx_mono_ns\":\"10\","
                     "\"box_tx_mono_ns\":\"12\",\"box_mono_ns\":\"12\",\"box_wall_iso\":12}"},
  };
  for (const Case& c : cases) {
    AnchorReply form{};
    // Stops here on an unknown name, since the comparison below would otherwise run on a form that
    // was never chosen.
    ASSERT_TRUE(parse_anchor_reply(c.name, &form)) << c.name;
    // With 10 as the receive time and 12 as the send time, box_mono_ns is the send time in the
    // forms that carry it. The text-times form swaps the JSON types: the nanosecond numbers become
    // strings, and the wall time becomes the bare number 12 instead of "W".
    EXPECT_EQ(anchor_reply_body(form, "5", 10, 12, "W"), c.body) << c.name;
  }
  AnchorReply form{};
  EXPECT_FALSE(parse_anchor_reply("partial", &form));
}

TEST(BoxAnchorReply, OptionsReachTheDiagnosticsSide) {
  const char* argv[] = {"--anchor-reply", "mono-only", "--passport-build-stamp", "1.0+2026.01.01-abc",
                        "--http-fault", "/api/v1/diag=empty"};
  BoxOptions o;
  bool help = false;
  std::string error;
  // The count covers three option and value pairs; no program name stands in front of them.
  ASSERT_TRUE(parse_box_options(6, argv, &o, &help, &error)) << error;
  EXPECT_EQ(o.diag.anchor_reply, AnchorReply::kMonoOnly);
  EXPECT_EQ(o.diag.passport_build_stamp, "1.0+2026.01.01-abc");
  // The size must be asserted before element 0 is read.
  ASSERT_EQ(o.http_faults.size(), 1u);
  EXPECT_EQ(o.http_faults[0].kind, HttpFault::Kind::kEmpty);
  const char* bad[] = {"--anchor-reply", "sometimes"};
  EXPECT_FALSE(parse_box_options(2, bad, &o, &help, &error));
}

}  // namespace
}  // namespace kel::boxemu
