/*
 * Holds ten audio interfaces as compile-time data. Each run array spells out one interface's
 * channels in list order, and the row pointing at it adds names, rates and the match rule. Lookup
 * by id walks the rows, matching follows their priority rather than their place in the table, and
 * build_profile_row expands a chosen row's runs into channel lists for a sample rate. Rows refer
 * to runs, rates and family keywords by span or pointer, so those need static storage.
 */
#include "driver/profiles/profile_tables.h"

namespace kel::driver {
namespace {

// The two rows that use this list have runs with equal counts in every band. Rates have to rise
// strictly, as profile_row_is_well_formed rejects a repeated or falling value.
constexpr uint32_t kRatesTo48k[] = {44100, 48000};
// Skips 88200, so kRatesTo96k cannot serve here. At 96000 the runs still give twelve inputs and
// ten outputs; 192000 falls in the last band, which leaves four of each.
constexpr uint32_t kOctaCaptureRates[] = {44100, 48000, 96000, 192000};

constexpr ProfileRun kScarlett4i4Runs[] = {
    literal_run(kIn, literal_texts("Mic 1", "Mic 2"), literal_texts("Mic/Line 1", "Mic/Line 2"),
                "XLR/TRS Front"),
    literal_run(kIn, literal_texts("Line 3", "Line 4"), literal_texts("Line 3", "Line 4"),
                "1/4\" TRS Rear"),
    counter_run(kOut, "Line ", "Line Out ", "1/4\" TRS Rear", 1, 4),
};

// Two inputs and two outputs in every band. The row's own range accepts one or two inputs with any
// output count, while the row tried before it, at priority 500, starts its range at three inputs.
constexpr ProfileRun kScarlett2i2Runs[] = {
    literal_run(kIn, literal_texts("Mic 1", "Mic 2"), literal_texts("Mic/Line 1", "Mic/Line 2"),
                "XLR/TRS Front"),
    literal_run(kOut, literal_texts("Line 1", "Line 2"), literal_texts("Line Out 1", "Line Out 2"),
                "1/4\" TRS Rear"),
};

// Adds up to 18 inputs (2 + 6 + 2 + 8) and 20 outputs (10 + 2 + 8) in the first band, 14 and 16 in
// the second, 10 and 12 in the last. The second analog run starts at 3 to carry on the first one's
// numbering, giving An 3 to An 8; it is separate because its connector differs. The ADAT runs
// stand last in their lists, so their shrinking moves no other channel: SPDF L stays at input
// index 8 in every band.
constexpr ProfileRun kScarlett18i20Runs[] = {
    counter_run(kIn, "An ", "Analog ", "XLR/TRS Front Combo", 1, 2),
    counter_run(kIn, "An ", "Analog ", "1/4\" TRS Rear", 3, 6),
    literal_run(kIn, literal_texts("SPDF L", "SPDF R"), literal_texts("SPDIF L", "SPDIF R"),
                "RCA Coaxial"),
    banded_run(kIn, "ADAT ", "ADAT ", "TOSLink Optical", {8, 4, 0}),
    counter_run(kOut, "An ", "Analog ", "1/4\" TRS", 1, 10),
    literal_run(kOut, literal_texts("SPDF L", "SPDF R"), literal_texts("SPDIF L", "SPDIF R"),
                "RCA Coaxial"),
    banded_run(kOut, "ADAT ", "ADAT ", "TOSLink Optical", {8, 4, 0}),
};

// The two inputs and two outputs equal the exact range in this row's match. That range is separate
// data, so a change of channel count here has to be repeated there.
constexpr ProfileRun kUmc202hdRuns[] = {
    literal_run(kIn, literal_texts("Mic 1", "Mic 2"), literal_texts("Mic/Line 1", "Mic/Line 2"),
                "XLR/TRS Front Combo"),
    literal_run(kOut, literal_texts("Main L", "Main R"), literal_texts("Main Out L", "Main Out R"),
                "1/4\" TRS Rear"),
};

// Has the same input count as the 202 row, so by channel range only the outputs tell them apart: a
// box with 2 in and 4 out exceeds that row's outputs_max of 2 at priority 600 and fits this one at
// 610.
constexpr ProfileRun kUmc204hdRuns[] = {
    literal_run(kIn, literal_texts("Mic 1", "Mic 2"), literal_texts("Mic/Line 1", "Mic/Line 2"),
                "XLR/TRS Front Combo"),
    counter_run(kOut, "Line ", "Playback Out ", "1/4\" TRS / RCA Rear", 1, 4),
};

constexpr ProfileRun kUmc404hdRuns[] = {
    counter_run(kIn, "Mic ", "Mic/Line ", "XLR/TRS Front Combo", 1, 4),
    counter_run(kOut, "Line ", "Playback Out ", "XLR / 1/4\" TRS Rear", 1, 4),
};

// Gives 18 inputs and 20 outputs in the first band, 14 and 16 in the second. The row's rates end
// at 96000, so the 0 in {8, 4, 0} matters only when a profile is built for a rate it does not
// list. The row has no keywords of its own and has to keep the highest priority number of its
// family, or it would take boxes meant for the 202, 204 and 404 rows.
constexpr ProfileRun kUmc1820Runs[] = {
    counter_run(kIn, "Mic ", "Mic/Line ", "XLR/TRS Front Combo", 1, 2),
    counter_run(kIn, "Mic ", "Mic/Line ", "1/4\" TRS Rear", 3, 6),
    literal_run(kIn, literal_texts("SPDF L", "SPDF R"), literal_texts("SPDIF L", "SPDIF R"),
                "RCA Coaxial"),
    banded_run(kIn, "ADAT ", "ADAT ", "TOSLink Optical", {8, 4, 0}),
    counter_run(kOut, "Line ", "Line Out ", "1/4\" TRS Rear", 1, 10),
    literal_run(kOut, literal_texts("SPDF L", "SPDF R"), literal_texts("SPDIF L", "SPDIF R"),
                "RCA Coaxial"),
    banded_run(kOut, "ADAT ", "ADAT Out ", "TOSLink Optical", {8, 4, 0}),
};

// Prefixes are used exactly as given, hence label "Ch1" but name "Ch 1". The row's priority of 710
// puts it behind the one at 700 that follows it in the table, so a text holding "wing" as well as
// "behringer" and "usb" goes to that other row.
constexpr ProfileRun kX32Runs[] = {
    counter_run(kIn, "Ch", "Ch ", "X-USB Virtual", 1, 32),
    counter_run(kOut, "Ch", "Ch ", "X-USB Virtual", 1, 32),
};

// The USB entries carry their position in the list as their number (inputs from 33, outputs
// from 17).
constexpr ProfileRun kWingRackRuns[] = {
    counter_run(kIn, "LCL", "LCL ", "Midas PRO XLR/TRSCombo", 1, 24),
    counter_run(kIn, "AUX", "AUX ", "1/4\" TRS Aux In", 1, 8),
    counter_run(kIn, "U", "USB In ", "WING USB Virtual", 33, 16),
    counter_run(kOut, "Out", "LCL Out ", "XLR Rear", 1, 8),
    counter_run(kOut, "Aux", "AUX Out ", "1/4\" TRS Aux Out", 1, 8),
    counter_run(kOut, "U", "USB Out ", "WING USB Virtual", 17, 32),
};

// Two bands: every run is full up to 96000; above it the preamps and lines shrink to two and the
// coaxial and mix pairs are gone.
constexpr ProfileRun kOctaCaptureRuns[] = {
    counter_run(kIn, "Mic ", "Mic/Line ", "XLR/TRS Front VS Preamp (Hi-Z)", 1, 2),
    with_band_counts(counter_run(kIn, "Mic ", "Mic/Line ", "XLR/TRS VS Preamp", 3, 6), {6, 6, 2}),
    up_to_96k(literal_run(kIn, literal_texts("SPDF L", "SPDF R"),
                          literal_texts("COAXIAL In L", "COAXIAL In R"), "RCA Coaxial Rear")),
    up_to_96k(literal_run(kIn, literal_texts("Mix L", "Mix R"),
                          literal_texts("MAIN Mix Return L", "MAIN Mix Return R"),
                          "Internal DSP Mix")),
    ProfileRun{kOut, literal_texts("Main L", "Main R"), counter_text("Output "), "1/4\" TRS Rear", 1,
               {2, 2, 2}},
    with_band_counts(counter_run(kOut, "Line ", "Output ", "1/4\" TRS Rear", 3, 6), {6, 6, 2}),
    up_to_96k(literal_run(kOut, literal_texts("SPDF L", "SPDF R"),
                          literal_texts("COAXIAL Out L", "COAXIAL Out R"), "RCA Coaxial Rear")),
};

// The Focusrite Scarlett interfaces: their rows are tried only for a model text with one of these words.
constexpr ProfileKeywords kScarlettFamily{.any = {"scarlett", "focusrite", "18i20"}};

// The Behringer UMC interfaces: their rows are tried only for a model text with this word.
constexpr ProfileKeywords kUmcFamily{.any = {"umc"}};

// Profile rows of the Focusrite, Behringer and Roland interfaces, with the keywords that match each.
constexpr ProfileRow kFocusriteBehringerRolandRows[] = {
    {.model_id = "focusrite:scarlett_4i4",
     .short_name = "Scarlett4i4",
     .display_name = "Focusrite Scarlett 4i4",
     .hal_name = "Kelvane Audio Stagebox (Focusrite Scarlett 4i4)",
     .has_adat = 0,
     .rates = kAllProfileRates,
     .value_a = 32,
     .value_b = 16,
     .runs = kScarlett4i4Runs,
     .match =
         {.priority = 500,
          .family = &kScarlettFamily,
          .keywords = {.any = {"4i4"},
                       .channels = {.inputs_min = 3, .inputs_max = 4, .outputs_min = 0, .outputs_max = UINT16_MAX}}}},
    {.model_id = "focusrite:scarlett_2i2",
     .short_name = "Scarlett2i2",
     .display_name = "Focusrite Scarlett 2i2",
     .hal_name = "Kelvane Audio Stagebox (Focusrite Scarlett 2i2)",
     .has_adat = 0,
     .rates = kAllProfileRates,
     .value_a = 32,
     .value_b = 16,
     .runs = kScarlett2i2Runs,
     .match =
         {.priority = 510,
          .family = &kScarlettFamily,
          .keywords = {.any = {"2i2"},
                       .channels = {.inputs_min = 1, .inputs_max = 2, .outputs_min = 0, .outputs_max = UINT16_MAX}}}},
    {.model_id = "focusrite:scarlett_18i20",
     .short_name = "Scarlett18i20",
     .display_name = "Focusrite Scarlett 18i20",
     .hal_name = "Kelvane Audio Stagebox (Focusrite Scarlett 18i20)",
     .has_adat = 1,
     .rates = kAllProfileRates,
     .value_a = 32,
     .value_b = 16,
     .runs = kScarlett18i20Runs,
     .match = {.priority = 520, .family = &kScarlettFamily}},
    {.model_id = "behringer:umc202hd",
     .short_name = "UMC202HD",
     .display_name = "Behringer UMC202HD",
     .hal_name = "Kelvane Audio Stagebox (Behringer UMC202HD)",
     .has_adat = 0,
     .rates = kAllProfileRates,
     .value_a = 32,
     .value_b = 16,
     .runs = kUmc202hdRuns,
     .match = {.priority = 600,
               .family = &kUmcFamily,
               .keywords = {.any = {"202"},
                            .channels = {.inputs_min = 2, .inputs_max = 2, .outputs_min = 2, .outputs_max = 2}}}},
    {.model_id = "behringer:umc204hd",
     .short_name = "UMC204HD",
     .display_name = "Behringer UMC204HD",
     .hal_name = "Kelvane Audio Stagebox (Behringer UMC204HD)",
     .has_adat = 0,
     .rates = kAllProfileRates,
     .value_a = 32,
     .value_b = 16,
     .runs = kUmc204hdRuns,
     .match = {.priority = 610,
               .family = &kUmcFamily,
               .keywords = {.any = {"204"},
                            .channels = {.inputs_min = 2, .inputs_max = 2, .outputs_min = 4, .outputs_max = 4}}}},
    {.model_id = "behringer:umc404hd",
     .short_name = "UMC404HD",
     .display_name = "Behringer UMC404HD",
     .hal_name = "Kelvane Audio Stagebox (Behringer UMC404HD)",
     .has_adat = 0,
     .rates = kAllProfileRates,
     .value_a = 32,
     .value_b = 16,
     .runs = kUmc404hdRuns,
     .match = {.priority = 620,
               .family = &kUmcFamily,
               .keywords = {.any = {"404"},
                            .channels = {.inputs_min = 4, .inputs_max = 4, .outputs_min = 4, .outputs_max = 4}}}},
    {.model_id = "behringer:umc1820",
     .short_name = "UMC1820",
     .display_name = "Behringer UMC1820",
     .hal_name = "Kelvane Audio Stagebox (Behringer UMC1820)",
     .has_adat = 1,
     .rates = kRatesTo96k,
     .value_a = 32,
     .value_b = 32,
     .runs = kUmc1820Runs,
     .match = {.priority = 630, .family = &kUmcFamily}},
    {.model_id = "behringer:x32",
     .short_name = "X32",
     .display_name = "Behringer X32",
     .hal_name = "Kelvane Audio Stagebox (Behringer X32)",
     .has_adat = 0,
     .rates = kRatesTo48k,
     .value_a = 64,
     .value_b = 32,
     .runs = kX32Runs,
     .match = {.priority = 710,
               .keywords = {.any = {"x32", "m32", "xr18", "x-usb", "xusb", "x-uf", "xuf", "x-live", "xlive", "dn32"},
                            .both = {{{"behringer", "usb"}}}}}},
    {.model_id = "behringer:wing",
     .short_name = "WING",
     .display_name = "Behringer WING Rack",
     .hal_name = "Kelvane Audio Stagebox (Behringer WING Rack)",
     .has_adat = 0,
     .rates = kRatesTo48k,
     .value_a = 64,
     .value_b = 32,
     .runs = kWingRackRuns,
     .match = {.priority = 700,
               .keywords = {.any = {"wing", "w-live", "wlive", "ngc-rack", "ngc-full", "ngc-compact"}}}},
    {.model_id = "roland:octa_capture",
     .short_name = "OctaCapture",
     .display_name = "Roland OCTA-CAPTURE",
     .hal_name = "Kelvane Audio Stagebox (Roland OCTA-CAPTURE)",
     .has_adat = 0,
     .rates = kOctaCaptureRates,
     .value_a = 32,
     .value_b = 16,
     .runs = kOctaCaptureRuns,
     .match = {.priority = 200,
               .keywords = {.any = {"octa-capture", "octacapture", "ua-1010", "ua1010", "rdusb0120"},
                            .both = {{{"roland", "octa"}}}}}},
};

// Turns a malformed row into a build error, for example an empty connector or two rows with
// priority 600. It sees this table alone, so ids and priorities have to be kept distinct from
// those of other tables by hand.
static_assert(profile_rows_are_well_formed(kFocusriteBehringerRolandRows));

}  // namespace

// The span views a constant with static storage, so the row pointers that profile_tables.cpp keeps
// from it stay valid.
std::span<const ProfileRow> focusrite_behringer_roland_profile_rows() {
  return kFocusriteBehringerRolandRows;
}

}  // namespace kel::driver
