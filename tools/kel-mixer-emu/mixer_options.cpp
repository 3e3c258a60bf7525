/*
 * Turns the command line of kel-mixer-emu into a MixerOptions. A table ties each option to a field
 * or to a small parser, and the shared table parser walks the arguments and calls them. Timed
 * events are written as colon-separated lists, which split() cuts up and the parse_ functions
 * convert part by part; they gather in vectors in the order given. parse_mixer_options() fills a
 * local object, sorts those vectors by time once all arguments are read, and hands the result over
 * only on success.
 */
#include "tools/kel-mixer-emu/mixer_options.h"

#include <algorithm>
#include <string_view>

#include "common/wire/control_datagram.h"
#include "tools/emu-support/datagram_fault_options.h"
#include "tools/emu-support/option_table.h"

namespace kel::mixeremu {
namespace {

// One day in seconds, the upper bound given for every scheduled time and for --duration.
constexpr double kMaxSeconds = 86'400;

// Handed to the whole-number rows of the table and to parse_integer, so that a number inside a
// colon list is read by the same rule as a plain option value.
constexpr emu::WholeForm kHex = emu::WholeForm::kDecimalOrHex;

// kel-mixer-emu names the argument first, then what is wrong with it.
constexpr emu::OptionWording kMixerWording = {
    .stray = "{arg}: unknown option",
    .stray_last = "{arg}: unexpected argument",
    .unknown = "{arg}: unknown option",
    .unknown_last = "{arg}: unknown option or missing value",
    .missing_value = "{arg}: unknown option or missing value",
    .bad_value = "{arg}: {why}",
};

// Whole numbers of the main options may be written in hexadecimal too ("0x10").
template <typename T>
bool parse_integer(std::string_view text, T min, T max, T* out) {
  return emu::parse_whole<T>(text, min, max, out, kHex);
}

bool parse_number(std::string_view text, double min, double max, double* out) {
  return emu::parse_decimal(text, min, max, out);
}

// Splits text at ':' into at most max_parts parts (the last keeps any further ':').
std::vector<std::string_view> split(std::string_view text, size_t max_parts) {
  // The result has at least one part, since the remainder is added even when it is empty, so p[0]
  // exists for every caller. The parts are views into the caller's text and must not outlive it.
  // With max_parts 4, "0:3:in:Kick:L" gives "0", "3", "in" and "Kick:L".
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) break;
    parts.push_back(text.substr(0, colon));
    text.remove_prefix(colon + 1);
  }
  parts.push_back(text);
  return parts;
}

// Names are tried first and must match exactly; other text is read as a number. So "depth" gives
// the value of ControlType::RxDepth and "0x10" gives 16, which lets a user send types that have no
// name here.
bool parse_control_type(std::string_view text, uint16_t* out) {
  using kel::driver::ControlType;
  struct Named {
    std::string_view name;
    ControlType type;
  };
  static constexpr Named kNames[] = {
      {"depth", ControlType::RxDepth},       {"verifier", ControlType::Verifier},
      {"test-signal", ControlType::TestSignal}, {"window", ControlType::RoutingWindow},
      {"buffer", ControlType::BufferFrames}, {"rate-buffer", ControlType::RateAndBuffer},
  };
  for (const Named& n : kNames) {
    if (text == n.name) {
      *out = uint16_t(n.type);
      return true;
    }
  }
  return parse_integer<uint16_t>(text, 0, 65535, out);
}

// --control T:TYPE:LOW[:HIGH[:ARG]]
bool parse_control(std::string_view text, ScheduledControl* out) {
  // At most five parts: further colons stay in the last one, so in "1:2:3:4:5:6" the text "5:6"
  // has to pass as ARG. The size check comes before p[0] to p[2] are read.
  const auto p = split(text, 5);
  if (p.size() < 3) return false;
  // Filled locally and copied at the end, so a failure halfway leaves *out as it was.
  ScheduledControl c;
  uint32_t low = 0;
  uint32_t high = 0;
  if (!parse_number(p[0], 0, kMaxSeconds, &c.at_s) || !parse_control_type(p[1], &c.type) ||
      !parse_integer<uint32_t>(p[2], 0, UINT32_MAX, &low)) {
    return false;
  }
  if (p.size() > 3 && !parse_integer<uint32_t>(p[3], 0, UINT32_MAX, &high)) return false;
  if (p.size() > 4 && !parse_integer<uint16_t>(p[4], 0, 65535, &c.arg)) return false;
  // HIGH fills the upper 32 bits and LOW the lower ones. "1:7:2:1" has LOW 2 and HIGH 1, giving
  // 0x100000002; without HIGH the value is LOW alone. Widening before the shift is needed because
  // a 32-bit value cannot be shifted by 32.
  c.value = uint64_t{high} << 32 | low;
  *out = c;
  return true;
}

// --window T:ANNOUNCED:BASE:START:END[:TAG]
bool parse_window(std::string_view text, ScheduledControl* out) {
  // Makes the same kind of record as parse_control, with the type fixed and the four window
  // numbers packed into its value; both options append to the same list.
  const auto p = split(text, 6);
  if (p.size() < 5) return false;
  ScheduledControl c;
  uint16_t v[4] = {};
  if (!parse_number(p[0], 0, kMaxSeconds, &c.at_s)) return false;
  for (size_t i = 0; i < 4; ++i) {
    // p[0] is the time, so the window numbers start at p[1].
    if (!parse_integer<uint16_t>(p[i + 1], 0, 65535, &v[i])) return false;
  }
  if (p.size() > 5 && !parse_integer<uint16_t>(p[5], 0, 65535, &c.arg)) return false;
  c.type = uint16_t(kel::driver::ControlType::RoutingWindow);
  // Four 16-bit fields, with ANNOUNCED on top and END at the bottom. "3:64:0:1:32" gives 64, 0, 1
  // and 32, packed as 0x0040000000010020. Each field is at most 65535, so none spills into its
  // neighbour.
  c.value = uint64_t{v[0]} << 48 | uint64_t{v[1]} << 32 | uint64_t{v[2]} << 16 | v[3];
  *out = c;
  return true;
}

// --channel-name T:CH:in|out:TEXT
bool parse_name(std::string_view text, ScheduledName* out) {
  // Four parts at most, so the channel name may itself contain colons. The name may also be empty,
  // as in "0:3:in:", but the colon before it is required.
  const auto p = split(text, 4);
  if (p.size() < 4) return false;
  ScheduledName n;
  if (!parse_number(p[0], 0, kMaxSeconds, &n.at_s) || !parse_integer<uint16_t>(p[1], 0, 65535, &n.channel)) return false;
  if (p[2] == "in") {
    n.input = true;
  } else if (p[2] == "out") {
    n.input = false;
  } else {
    return false;
  }
  // Copied into a string because the part is only a view of the argument text.
  n.name = std::string(p[3]);
  *out = std::move(n);
  return true;
}

// The sort is stable, so events with the same time keep their command-line order. That matters for
// --control with --window, and for --restart-at with --jump-at, since each pair shares one vector.
template <typename T>
void sort_by_time(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.at_s < b.at_s; });
}

// The rows hold pointers into *o and to *help, so both must stay alive and in place while the
// table is used. Parsing an argument therefore writes straight into the options object.
emu::OptionTable mixer_option_table(MixerOptions* o, bool* help) {
  using emu::OptionValue;
  emu::OptionTable t = {
      emu::flag_option({"--help", "-h"}, help),
      emu::flag_option({"--ker1"}, &o->ker1),
      emu::flag_option({"--legacy"}, &o->legacy),
      emu::flag_option({"--timestamps"}, &o->timestamps),
      emu::flag_option({"--loopback"}, &o->loopback),
      emu::flag_option({"--announce"}, &o->announce),
      emu::flag_option({"--quiet"}, &o->quiet),
      emu::flag_option({"--realtime"}, &o->realtime),
      {{"--tone"}, OptionValue::kOptional,
       [o](std::string_view v, std::string*) { return parse_number(v, 0, 24'000, &o->tone_hz); },
       [o] { o->send_tone = true; }},
      emu::ipv4_option("--bind", &o->bind_address, "not an IPv4 address"),
      emu::whole_option<uint16_t>("--port", 0, 65535, &o->port, "not a port", kHex),
      emu::endpoint_option("--bridge", &o->bridge, "not A.B.C.D:PORT"),
      emu::whole_option<uint16_t>("--channels", 0, 256, &o->channels, "not 0..256", kHex),
      emu::whole_option<uint16_t>("--frames", 1, 4096, &o->frames, "not 1..4096", kHex),
      emu::whole_option<uint32_t>("--rate", 8000, 384'000, &o->rate, "not 8000..384000", kHex),
      emu::whole_option<uint16_t>("--mtu", 64, 9000, &o->mtu, "not 64..9000", kHex),
      emu::decimal_option("--skew-ppm", -10'000, 10'000, &o->skew_ppm, "not -10000..10000"),
      emu::list_option<ScheduledSequenceChange>(
          "--restart-at", &o->sequence_changes,
          [](std::string_view v, ScheduledSequenceChange* c) {
            // Tells this entry apart from a jump in the shared vector; step stays 0.
            c->restart = true;
            return parse_number(v, 0, kMaxSeconds, &c->at_s);
          },
          "not a time in seconds"),
      emu::list_option<ScheduledSequenceChange>(
          "--jump-at", &o->sequence_changes,
          [](std::string_view v, ScheduledSequenceChange* c) {
            // "5:100" means 100 blocks forward at 5 s. Both parts are required, and the lower
            // bound of 1 keeps out a jump that would not move.
            const auto p = split(v, 2);
            return p.size() == 2 && parse_number(p[0], 0, kMaxSeconds, &c->at_s) &&
                   parse_integer<uint32_t>(p[1], 1, UINT32_MAX, &c->step);
          },
          "not T:N"),
      emu::list_option<ScheduledControl>("--control", &o->controls, parse_control, "not T:TYPE:LOW[:HIGH[:ARG]]"),
      emu::list_option<ScheduledControl>("--window", &o->controls, parse_window, "not T:ANNOUNCED:BASE:START:END[:TAG]"),
      emu::list_option<ScheduledName>("--channel-name", &o->names, parse_name, "not T:CH:in|out:TEXT"),
      emu::whole_option<uint16_t>("--beacon-port", 1, 65535, &o->beacon_port, "not a port", kHex),
      emu::endpoint_list_option("--beacon-to", &o->beacon_to, "not A.B.C.D:PORT"),
      emu::text_option("--name", &o->name, "not 1..63 bytes", 1, 63),
      emu::decimal_option("--duration", 0, kMaxSeconds, &o->duration_s, "not a time in seconds"),
      emu::text_option("--report", &o->report_path, "empty path", 1),
      emu::whole_option<uint32_t>("--report-interval-ms", 0, 3'600'000, &o->report_interval_ms, "not 0..3600000", kHex),
      emu::whole_option<uint64_t>("--seed", 0, UINT64_MAX, &o->seed, "not a number", kHex),
  };
  // The fault, HTTP and module options come as tables of their own and join the main rows, so one
  // pass over the arguments handles them all.
  emu::append_options(&t, emu::datagram_fault_options(&o->faults, "--loss"));
  emu::append_options(&t, mixer_http_options(&o->http));
  emu::append_options(&t, mixer_module_options(&o->modules));
  return t;
}

}  // namespace

// The defaults are written out as text here and set separately in MixerOptions, such as 6130 for
// the port, so a change to one needs the same change to the other. The HTTP and module options add
// their own usage lines.
std::string mixer_usage() {
  return "usage: kel-mixer-emu [options]\n"
         "  --bind A.B.C.D          local address (default: every address)\n"
         "  --port N                port for the bridge's audio and status (default 6130)\n"
         "  --bridge A.B.C.D:PORT   the bridge's receive port (default: its status names it)\n"
         "  --channels N            channels sent (default: the bridge's channel count)\n"
         "  --frames N              frames per block sent (default: the bridge's, 64 until known)\n"
         "  --rate HZ               sample rate (default 48000)\n"
         "  --mtu N                 slicing of the blocks sent (default 1500)\n"
         "  --ker1                  send KER1 audio instead of KEL2\n"
         "  --legacy                send each block whole in one version-1 datagram\n"
         "  --timestamps            blocks carry a media-clock time (flag 0x04)\n"
         "  --skew-ppm X            the emulated server's clock runs X ppm fast\n"
         "  --realtime              run the send loop under the real-time policy (steadier timing)\n"
         "  --tone [HZ]             send a generated sine (default 1000 Hz; 0 silence)\n"
         "  --loopback              send the bridge's audio back to it\n"
         "  --loss PCT, --drop-blocks PCT, --duplicate PCT, --reorder PCT\n"
         "                          faults on the audio sent\n"
         "  --restart-at T          the block sequence starts again at 0 at T s\n"
         "  --jump-at T:N           the block sequence steps N blocks forward at T s\n"
         "  --control T:TYPE:LOW[:HIGH[:ARG]]\n"
         "                          a KERC record at T s; TYPE a number or depth, verifier,\n"
         "                          test-signal, window, buffer, rate-buffer\n"
         "  --window T:ANNOUNCED:BASE:START:END[:TAG]\n"
         "                          a routing-window record at T s\n"
         "  --channel-name T:CH:in|out:TEXT\n"
         "                          a KERN channel name at T s\n"
         "  --announce              announce a mixer server (discovery kind 1)\n"
         "  --beacon-port N         discovery port (default 6163)\n"
         "  --beacon-to A.B.C.D:PORT  also send the announcement there once a second (repeatable)\n"
         "  --name TEXT             name announced (default kel-mixer-emu)\n"
         "  --duration S            stop after S seconds (default: at SIGINT or SIGTERM)\n"
         "  --report PATH           JSON report, rewritten every --report-interval-ms and at the end\n"
         "  --report-interval-ms N  (default 1000; 0: only at the end)\n"
         "  --seed N                seed of the fault decisions (default 1)\n"
         "  --quiet                 no summary at the end\n" +
         mixer_http_usage() + mixer_module_usage() + "Controls, names and audio wait until the bridge's receive port is known.\n";
}

bool parse_mixer_options(int argc, const char* const* argv, MixerOptions* out, bool* help, std::string* error) {
  // Parsing into a local object means *out keeps its old content on failure. *help is different:
  // it is reset at once and may be set even when parsing then fails.
  MixerOptions o;
  *help = false;
  if (!emu::parse_option_table(argc, argv, mixer_option_table(&o, help), kMixerWording, error)) return false;
  // Sorting waits until here because options may give their times in any order; the header
  // promises these three vectors in time order.
  sort_by_time(o.sequence_changes);
  sort_by_time(o.controls);
  sort_by_time(o.names);
  *out = std::move(o);
  return true;
}

}  // namespace kel::mixeremu
