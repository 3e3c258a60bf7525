// The manifest, clock-anchor, build-info and panel-state passes, and the box clock match.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/inspect/clock_anchor_evidence.h"
#include "cli/inspect/json_reading.h"
#include "cli/inspect/manifest_evidence.h"
#include "tests/cli/inspect/inspect_test_support.h"

namespace {

using kel::cli::BundleClockAnchor;
using kel::cli::BundleEntryMap;
using kel::cli::BundleInspection;
using kel::test::PassResult;

// Feeds small hand-written bundles, held as maps from entry name to text, through the passes that
// read the manifest, the clock anchors, the build info and the panel state, then compares the
// resulting record and signals. The passes share one record, so their order counts: manifest
// stamps stand before build info fills the gaps, build-info mismatches silence those of the panel
// state, and the first anchor kept gives the record's clock offset. The anchor parser, the adding
// function and the entry matcher are also called directly, the matcher on records built by hand.
PassResult identity_passes(const BundleEntryMap& entries) {
  return kel::test::run_passes(entries, {}, kel::cli::scan_manifest, kel::cli::scan_clock_anchor_file,
                               kel::cli::scan_build_info, kel::cli::scan_panel_state);
}

TEST(ManifestEvidence, SchemaVersionReadsAsOneWhenUnusableAndIsTruncated) {
  // 4294967298 is 2^32 + 2, so keeping the low 32 bits leaves 2, and 2.9 loses its fraction. A
  // missing, negative or text version falls back to 1.
  const std::pair<std::string, uint32_t> cases[] = {
      {"{}", 1}, {"{\"schema_version\":-3}", 1}, {"{\"schema_version\":2.9}", 2},
      {"{\"schema_version\":\"2\"}", 1}, {"{\"schema_version\":4294967298}", 2}, {"{\"schema_version\":2}", 2},
  };
  for (const auto& [text, version] : cases) {
    SCOPED_TRACE(text);
    const PassResult r = identity_passes({{"bundle_manifest.json", text}});
    // Each text is a JSON object, so the manifest counts as present even when its version is
    // unusable.
    EXPECT_TRUE(r.record.has_manifest);
    EXPECT_EQ(r.record.manifest_schema_version, version);
    EXPECT_TRUE(r.record.blind_spots.empty());
  }
}

TEST(ManifestEvidence, ABoxTheRunFoundSilentIsUnreachableEvidence) {
  struct Case {
    const char* what;
    std::string skipped;
    std::vector<std::string> findings;
    bool unreachable;
  };
  // Only the silent box has both a "stagebox:" name and the HTTP reason. The passport differs in
  // both, the mistyped address has the name but another reason, and the last case puts a matching
  // object where a list is required.
  const Case cases[] = {
      {"silent box", R"([{"name":"stagebox:10.0.0.7","reason":"http_5106_unreachable"}])",
       {"stagebox_http_unreachable"}, true},
      {"passport only", R"([{"name":"card_passport_10_0_0_7.json","reason":"unreachable"}])", {}, false},
      {"mistyped address", R"([{"name":"stagebox:../../x y","reason":"invalid_address"}])", {}, false},
      {"not a list", R"({"name":"stagebox:10.0.0.7","reason":"http_5106_unreachable"})", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The skipped text is spliced in as raw JSON, not as a quoted string, so a case can choose the
    // type of the member as well as its contents.
    const PassResult r = identity_passes({{"bundle_manifest.json", "{\"skipped\":" + c.skipped + "}"}});
    EXPECT_EQ(r.record.findings, c.findings);
    EXPECT_EQ(r.signals.box_unreachable, c.unreachable);
    if (c.unreachable) {
      EXPECT_EQ(r.record.evidence,
                std::vector<std::string>{"bundle_manifest.json: stagebox 10.0.0.7 did not answer on HTTP 5106"});
    }
  }
}

// A failed manifest must not stop the anchor file from being read: each case expects one blind
// spot and still the offset 100 - 40 = 60.
TEST(ManifestEvidence, AMissingOrMisshapenManifestIsABlindSpotAndAnchorsStillCount) {
  const std::string anchors = R"([{"ip":"10.0.0.7","host_t0_ns":100,"box_rx_mono_ns":40}])";
  const std::pair<BundleEntryMap, std::string> cases[] = {
      {{{"clock_anchors.json", anchors}}, "legacy_bundle_without_manifest"},
      {{{"bundle_manifest.json", "[1,2]"}, {"clock_anchors.json", anchors}}, "invalid_bundle_manifest_json"},
      {{{"bundle_manifest.json", "{\"release\":"}, {"clock_anchors.json", anchors}}, "invalid_bundle_manifest_json"},
  };
  for (const auto& [entries, blind_spot] : cases) {
    SCOPED_TRACE(blind_spot);
    const PassResult r = identity_passes(entries);
    EXPECT_FALSE(r.record.has_manifest);
    // Version 0 means that no manifest was read, which keeps it apart from the fallback of 1 for a
    // manifest without a usable version.
    EXPECT_EQ(r.record.manifest_schema_version, 0u);
    EXPECT_EQ(r.record.blind_spots, std::vector<std::string>{blind_spot});
    ASSERT_EQ(r.record.clock_anchors.size(), 1u);
    EXPECT_EQ(r.record.clock_offset_ns, 60);
  }
}

TEST(ManifestEvidence, DeeplyNestedDocumentsAreReadWithoutExhaustingTheStack) {
  // 262144 levels, so a reader that used a stack frame per level would risk overflowing the stack.
  const size_t depth = 1 << 18;
  const std::string closed = std::string(depth, '[') + std::string(depth, ']');
  const std::string nested_object = "{\"clock_anchors\":" + closed + "}";
  // The three texts are an array never closed, a complete nested array, and an object holding that
  // array.
  for (const std::string& text : {std::string(depth, '['), closed, nested_object}) {
    const PassResult r = identity_passes({{"bundle_manifest.json", text}, {"clock_anchors.json", closed}});
    // Only the last text has an object at its root, so only it counts as a manifest.
    EXPECT_EQ(r.record.has_manifest, text == nested_object);
    // The outer list holds another array where an anchor object is needed, so neither entry yields
    // an anchor.
    EXPECT_TRUE(r.record.clock_anchors.empty());
  }
}

TEST(ManifestEvidence, BuildInfoFillsOnlyStampsTheManifestLeftEmpty) {
  // The release is set in both entries and the manifest's 1.4 stands. The driver stamp is an empty
  // string in the manifest, which counts as unset just like the absent mixer stamp, so both come
  // from build info.
  const PassResult r = identity_passes({
      {"bundle_manifest.json", R"({"schema_version":2,"release":"1.4","driver_build_stamp":""})"},
      {"build_info.json", R"({"release":"9.9","driver_build_stamp":"drv-7","mixer_build_stamp":"mx-3"})"},
  });
  EXPECT_EQ(r.record.release, "1.4");
  EXPECT_EQ(r.record.driver_build_stamp, "drv-7");
  EXPECT_EQ(r.record.mixer_build_stamp, "mx-3");
  // Differing releases, 1.4 against 9.9, raise no mismatch by themselves; build info has to say
  // build_match=false for a box.
  EXPECT_FALSE(r.record.build_mismatch);
}

TEST(ManifestEvidence, BuildMismatchesAreReportedPerBuildInfoBoxAndOnceFromThePanelState) {
  struct Case {
    const char* name;
    // A null build_info or panel_state leaves that entry out of the bundle altogether.
    const char* build_info;
    const char* panel_state;
    std::vector<std::string> evidence;
  };
  const Case cases[] = {
      {"two build-info boxes, panel state adds nothing",
       R"({"boxes":[{"ip":"10.0.0.7","build_match":false},{"node_id":"sb-2","ip":7,"build_match":false},
                    {"ip":"10.0.0.9","build_match":"false"},{"ip":"10.0.0.10","build_match":true},3]})",
       R"({"boxes":[{"ip":"10.0.0.11","build_match":false}]})",
       {"build_info.json: build_match=false for box 10.0.0.7", "build_info.json: build_match=false for box sb-2"}},
      {"panel state alone, first box only", nullptr,
       R"({"boxes":[{"build_match":true},{"ip":"10.0.0.11","build_match":false},{"ip":"10.0.0.12","build_match":false}]})",
       {"panel_state.json: build_match=false (10.0.0.11)"}},
      {"panel state without a boxes array", nullptr, R"({"boxes":{"ip":"10.0.0.11","build_match":false}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleEntryMap entries{{"bundle_manifest.json", "{}"}};
    if (c.build_info) entries["build_info.json"] = c.build_info;
    if (c.panel_state) entries["panel_state.json"] = c.panel_state;
    const PassResult r = identity_passes(entries);
    EXPECT_EQ(r.record.build_mismatch, !c.evidence.empty());
    // Each evidence line has its own finding, so two mismatched boxes give the same finding twice.
    EXPECT_EQ(r.record.findings, std::vector<std::string>(c.evidence.size(), "build_mismatch"));
    EXPECT_EQ(r.record.evidence, c.evidence);
    EXPECT_FALSE(r.signals.network_fault);
  }
}

TEST(ManifestEvidence, PanelStateBoxesWithoutALocalAddressAreNetworkFaults) {
  // The first box raises both problems, the second has no ip and is reported with empty
  // parentheses, and the third gives the flag as text, which does not count.
  const PassResult r = identity_passes({
      {"bundle_manifest.json", "{}"},
      {"panel_state.json",
       R"({"boxes":[{"ip":"10.1.0.5","no_local_address":true,"build_match":false},{"no_local_address":true},
                    {"ip":"10.1.0.6","no_local_address":"true"}]})"},
  });
  // Findings follow the boxes in list order, and within one box the missing local address comes
  // before the build mismatch.
  EXPECT_EQ(r.record.findings,
            (std::vector<std::string>{"subnet_no_local_address", "build_mismatch", "subnet_no_local_address"}));
  EXPECT_EQ(r.record.evidence,
            (std::vector<std::string>{
                "panel_state.json: stagebox beacon heard without local subnet IPv4 address (10.1.0.5)",
                "panel_state.json: build_match=false (10.1.0.5)",
                "panel_state.json: stagebox beacon heard without local subnet IPv4 address ()"}));
  EXPECT_TRUE(r.signals.network_fault);
}

struct AnchorCase {
  const char* name;
  const char* json;
  bool usable;
  // Host time minus box time, so it is negative when the box clock reads higher.
  int64_t offset_ns;
  double rtt_us;
};

TEST(ClockAnchorEvidence, AnchorsAreReadFromTheirMembersOrTheAlternatives) {
  // With all four times the offset is the difference of the midpoints: 1200000 - 550000 = 650000
  // ns. The round trip leaves out the time spent in the box: 400000 - 100000 = 300000 ns, or 300
  // us. Without a box send time the receive time serves for both, giving 700000 and 400. An answer
  // earlier than the probe is ignored, leaving 2000 - 500 = 1500. A given offset replaces the
  // computed one, and one given as text reads as 0, not 10 - 7 = 3.
  const AnchorCase cases[] = {
      {"computed offset and round trip",
       R"({"host_t0_ns":1000000,"host_t1_ns":1400000,"box_rx_mono_ns":500000,"box_tx_mono_ns":600000})", true, 650000,
       300.0},
      {"alternative names", R"({"host_t0_mono_ns":1000000,"host_t1_mono_ns":1400000,"box_mono_ns":500000})", true,
       700000, 400.0},
      {"first name wins", R"({"host_t0_ns":1000,"box_mono_ns":5000,"box_rx_mono_ns":7000})", true, -6000, 0.0},
      {"no host send time", R"({"host_t0_ns":0,"box_rx_mono_ns":7000})", false, 0, 0.0},
      {"no box time", R"({"host_t0_ns":10,"box_rx_mono_ns":0})", false, 0, 0.0},
      {"offset given as text", R"({"host_t0_ns":10,"box_rx_mono_ns":7,"offset_ns":"650000"})", true, 0, 0.0},
      {"offset given", R"({"host_t0_ns":10,"box_rx_mono_ns":7,"offset_ns":-42})", true, -42, 0.0},
      {"answer before the probe", R"({"host_t0_ns":2000,"host_t1_ns":1000,"box_rx_mono_ns":500})", true, 1500, 0.0},
      {"not an object", R"([1])", false, 0, 0.0},
  };
  for (const AnchorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh anchor for each case, so the zeros expected of unusable input also show that the
    // parser left no partial result behind.
    BundleClockAnchor anchor;
    EXPECT_EQ(kel::cli::parse_clock_anchor(kel::cli::parse_json_quietly(c.json), &anchor), c.usable);
    EXPECT_EQ(anchor.offset_ns, c.offset_ns);
    EXPECT_DOUBLE_EQ(anchor.rtt_us, c.rtt_us);
  }
}

TEST(ClockAnchorEvidence, OneAnchorPerAddressAndTheFirstIsPrimary) {
  const PassResult r = identity_passes({
      {"bundle_manifest.json",
       R"({"clock_anchors":[{"ip":"10.0.0.7","node_id":"sb-1","host_t0_ns":100,"box_rx_mono_ns":40},
                            {"ip":"10.0.0.7","host_t0_ns":900,"box_rx_mono_ns":40}, 5],
           "clock_anchor":{"node":"mixer","host_t0_ns":300,"box_rx_mono_ns":100}})"},
      {"clock_anchors.json",
       R"([{"ip":"","host_t0_ns":50,"box_rx_mono_ns":10},{"host_t0_ns":70,"box_rx_mono_ns":10},
           {"ip":"10.0.0.8","host_t0_ns":1000,"box_rx_mono_ns":1}])"},
  });
  const std::vector<BundleClockAnchor> expected = {
      {"10.0.0.7", "sb-1", 60, 0.0}, {"", "mixer", 200, 0.0}, {"", "", 40, 0.0}, {"", "", 60, 0.0},
      {"10.0.0.8", "", 999, 0.0}};
  EXPECT_EQ(r.record.clock_anchors, expected);
  EXPECT_TRUE(r.record.have_clock_anchor);
  EXPECT_EQ(r.record.clock_offset_ns, 60);
}

TEST(ClockAnchorEvidence, ABundleOfManyAnchorsKeepsOnePerAddressInOrder) {
  std::string doc = "[";
  // Each of the 30000 addresses occurs twice, 30000 positions apart. Comparing each anchor with
  // those already kept would take roughly 900 million comparisons, which the index avoids.
  for (int i = 0; i < 60000; ++i) {
    const int box = i % 30000;
    doc += std::string(i ? "," : "") + R"({"ip":"10.)" + std::to_string(box >> 8) + "." + std::to_string(box & 255) +
           R"(.1","host_t0_ns":)" + std::to_string(1000 + i) + R"(,"box_rx_mono_ns":1})";
  }
  doc += "]";
  const PassResult r = identity_passes({{"clock_anchors.json", doc}});
  ASSERT_EQ(r.record.clock_anchors.size(), 30000u);
  // The first occurrence wins: address 0 keeps 1000 - 1 = 999, where its repeat would have given
  // 30999.
  EXPECT_EQ(r.record.clock_anchors.front().offset_ns, 999);
  EXPECT_EQ(r.record.clock_anchors.back().offset_ns, 1000 + 29999 - 1);

  // Anchors added without the pass's index are still known to it.
  BundleInspection record;
  kel::cli::add_clock_anchor(record, kel::cli::parse_json_quietly(R"({"ip":"a","host_t0_ns":5,"box_rx_mono_ns":1})"));
  // The index is created after "a" is already in the record, so it has to take in existing anchors
  // before it can reject the second "a".
  kel::cli::ClockAnchorIndex index;
  kel::cli::add_clock_anchor(record, kel::cli::parse_json_quietly(R"({"ip":"a","host_t0_ns":9,"box_rx_mono_ns":1})"),
                             index);
  kel::cli::add_clock_anchor(record, kel::cli::parse_json_quietly(R"({"ip":"b","host_t0_ns":9,"box_rx_mono_ns":1})"),
                             index);
  // The reverse direction: "b" was added through the index, and the call without one must still
  // see it and drop this offset of 6.
  kel::cli::add_clock_anchor(record, kel::cli::parse_json_quietly(R"({"ip":"b","host_t0_ns":7,"box_rx_mono_ns":1})"));
  const std::vector<BundleClockAnchor> expected = {{"a", "", 4, 0.0}, {"b", "", 8, 0.0}};
  EXPECT_EQ(record.clock_anchors, expected);
}

// Builds a record that agrees with itself as the passes leave it: the flag is set when there are
// anchors, and the offset is that of the first.
BundleInspection with_anchors(std::vector<BundleClockAnchor> anchors) {
  BundleInspection r;
  r.have_clock_anchor = !anchors.empty();
  // Has to run before the move below, which empties the vector.
  if (!anchors.empty()) r.clock_offset_ns = anchors.front().offset_ns;
  r.clock_anchors = std::move(anchors);
  return r;
}

TEST(ClockAnchorEvidence, EntriesMatchTheirBoxByWholeAddressOrNodeId) {
  const BundleInspection one = with_anchors({{"192.168.1.20", "", 650000, 0.0}});
  const BundleInspection two = with_anchors({{"192.168.1.2", "", 111, 0.0}, {"", "sb-east", 222, 0.0}});
  const BundleInspection none;
  struct Case {
    const char* entry;
    const BundleInspection* record;
    std::optional<int64_t> offset;
  };
  // Addresses match in dotted or underscored form, but only whole, as do node ids: sb-east does
  // not claim sb-eastern. A lone anchor applies even to a box with another address, while with two
  // anchors an unmatched entry gets no offset rather than a guess.
  const Case cases[] = {
      {"stagebox_diag_192_168_1_20.json", &one, 650000},
      {"stagebox/stagebox-192.168.1.20/2025-01-02/log", &one, 650000},
      {"stagebox_diag_10_0_0_9.json", &one, 650000},  // one anchor: its offset applies
      {"stagebox_diag_192_168_1_2.json", &two, 111},
      {"stagebox_diag_192_168_1_20.json", &two, std::nullopt},  // .2 does not claim .20
      {"stagebox/sb-east/2025-01-02/stagebox.log", &two, 222},
      {"stagebox/sb-eastern/2025-01-02/stagebox.log", &two, std::nullopt},
      {"mixer_diagnostics.json", &two, std::nullopt},
      {"stagebox_diag_192_168_1_20.json", &none, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(kel::cli::match_box_entry(c.entry, *c.record), c.offset);
  }
}

}  // namespace
