#include "tools/kel-mixer-emu/mixer_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "common/wire/control_datagram.h"

namespace kel::mixeremu {
namespace {

constexpr double kMaxSeconds = 86'400;

template <typename T>
bool parse_integer(std::string_view text, T min, T max, T* out) {
  T v{};
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
  *out = v;
  return true;
}

bool parse_number(std::string_view text, double min, double max, double* out) {
  if (text.empty() || text.size() > 64) return false;
  const std::string copy(text);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(v) || v < min || v > max) return false;
  *out = v;
  return true;
}

// Splits text at ':' into at most max_parts parts (the last keeps any further ':').
std::vector<std::string_view> split(std::string_view text, size_t max_parts) {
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
  const auto p = split(text, 5);
  if (p.size() < 3) return false;
  ScheduledControl c;
  uint32_t low = 0;
  uint32_t high = 0;
  if (!parse_number(p[0], 0, kMaxSeconds, &c.at_s) || !parse_control_type(p[1], &c.type) ||
      !parse_integer<uint32_t>(p[2], 0, UINT32_MAX, &low)) {
    return false;
  }
  if (p.size() > 3 && !parse_integer<uint32_t>(p[3], 0, UINT32_MAX, &high)) return false;
  if (p.size() > 4 && !parse_integer<uint16_t>(p[4], 0, 65535, &c.arg)) return false;
  c.value = uint64_t{high} << 32 | low;
  *out = c;
  return true;
}

// --window T:ANNOUNCED:BASE:START:END[:TAG]
bool parse_window(std::string_view text, ScheduledControl* out) {
  const auto p = split(text, 6);
  if (p.size() < 5) return false;
  ScheduledControl c;
  uint16_t v[4] = {};
  if (!parse_number(p[0], 0, kMaxSeconds, &c.at_s)) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (!parse_integer<uint16_t>(p[i + 1], 0, 65535, &v[i])) return false;
  }
  if (p.size() > 5 && !parse_integer<uint16_t>(p[5], 0, 65535, &c.arg)) return false;
  c.type = uint16_t(kel::driver::ControlType::RoutingWindow);
  c.value = uint64_t{v[0]} << 48 | uint64_t{v[1]} << 32 | uint64_t{v[2]} << 16 | v[3];
  *out = c;
  return true;
}

// --channel-name T:CH:in|out:TEXT
bool parse_name(std::string_view text, ScheduledName* out) {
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
  n.name = std::string(p[3]);
  *out = std::move(n);
  return true;
}

template <typename T>
void sort_by_time(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.at_s < b.at_s; });
}

}  // namespace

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
  MixerOptions o;
  *help = false;
  std::string http_why;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    const std::string_view value = has_value ? std::string_view(argv[i + 1]) : std::string_view();
    auto bad = [&](const char* what) {
      *error = std::string(arg) + ": " + what;
      return false;
    };
    auto need = [&]() {
      if (!has_value) return false;
      ++i;
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      *help = true;
    } else if (arg == "--ker1") {
      o.ker1 = true;
    } else if (arg == "--legacy") {
      o.legacy = true;
    } else if (arg == "--timestamps") {
      o.timestamps = true;
    } else if (arg == "--loopback") {
      o.loopback = true;
    } else if (arg == "--announce") {
      o.announce = true;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--realtime") {
      o.realtime = true;
    } else if (arg == "--tone") {
      o.send_tone = true;
      double hz = 0;
      if (has_value && parse_number(value, 0, 24'000, &hz)) {
        o.tone_hz = hz;
        ++i;
      }
    } else if (bool handled = false, took = false,
               ok = parse_mixer_module_option(arg, has_value ? &value : nullptr, &o.modules, &handled, &took, &http_why);
               handled) {
      if (!ok) return bad(http_why.c_str());
      if (took) ++i;
    } else if (!need()) {
      return bad(arg.rfind("--", 0) == 0 ? "unknown option or missing value" : "unexpected argument");
    } else if (arg == "--bind") {
      if (!parse_ipv4(value, &o.bind_address)) return bad("not an IPv4 address");
    } else if (arg == "--port") {
      if (!parse_integer<uint16_t>(value, 0, 65535, &o.port)) return bad("not a port");
    } else if (arg == "--bridge") {
      Endpoint e;
      if (!parse_endpoint(value, &e)) return bad("not A.B.C.D:PORT");
      o.bridge = e;
    } else if (arg == "--channels") {
      if (!parse_integer<uint16_t>(value, 0, 256, &o.channels)) return bad("not 0..256");
    } else if (arg == "--frames") {
      if (!parse_integer<uint16_t>(value, 1, 4096, &o.frames)) return bad("not 1..4096");
    } else if (arg == "--rate") {
      if (!parse_integer<uint32_t>(value, 8000, 384'000, &o.rate)) return bad("not 8000..384000");
    } else if (arg == "--mtu") {
      if (!parse_integer<uint16_t>(value, 64, 9000, &o.mtu)) return bad("not 64..9000");
    } else if (arg == "--skew-ppm") {
      if (!parse_number(value, -10'000, 10'000, &o.skew_ppm)) return bad("not -10000..10000");
    } else if (arg == "--loss") {
      if (!parse_number(value, 0, 100, &o.faults.drop_datagrams_pct)) return bad("not a percentage");
    } else if (arg == "--drop-blocks") {
      if (!parse_number(value, 0, 100, &o.faults.drop_blocks_pct)) return bad("not a percentage");
    } else if (arg == "--duplicate") {
      if (!parse_number(value, 0, 100, &o.faults.duplicate_pct)) return bad("not a percentage");
    } else if (arg == "--reorder") {
      if (!parse_number(value, 0, 100, &o.faults.reorder_pct)) return bad("not a percentage");
    } else if (arg == "--restart-at") {
      ScheduledSequenceChange c;
      c.restart = true;
      if (!parse_number(value, 0, kMaxSeconds, &c.at_s)) return bad("not a time in seconds");
      o.sequence_changes.push_back(c);
    } else if (arg == "--jump-at") {
      const auto p = split(value, 2);
      ScheduledSequenceChange c;
      if (p.size() != 2 || !parse_number(p[0], 0, kMaxSeconds, &c.at_s) ||
          !parse_integer<uint32_t>(p[1], 1, UINT32_MAX, &c.step)) {
        return bad("not T:N");
      }
      o.sequence_changes.push_back(c);
    } else if (arg == "--control") {
      ScheduledControl c;
      if (!parse_control(value, &c)) return bad("not T:TYPE:LOW[:HIGH[:ARG]]");
      o.controls.push_back(c);
    } else if (arg == "--window") {
      ScheduledControl c;
      if (!parse_window(value, &c)) return bad("not T:ANNOUNCED:BASE:START:END[:TAG]");
      o.controls.push_back(c);
    } else if (arg == "--channel-name") {
      ScheduledName n;
      if (!parse_name(value, &n)) return bad("not T:CH:in|out:TEXT");
      o.names.push_back(std::move(n));
    } else if (arg == "--beacon-port") {
      if (!parse_integer<uint16_t>(value, 1, 65535, &o.beacon_port)) return bad("not a port");
    } else if (arg == "--beacon-to") {
      Endpoint e;
      if (!parse_endpoint(value, &e)) return bad("not A.B.C.D:PORT");
      o.beacon_to.push_back(e);
    } else if (arg == "--name") {
      if (value.empty() || value.size() > 63) return bad("not 1..63 bytes");
      o.name = std::string(value);
    } else if (arg == "--duration") {
      if (!parse_number(value, 0, kMaxSeconds, &o.duration_s)) return bad("not a time in seconds");
    } else if (arg == "--report") {
      if (value.empty()) return bad("empty path");
      o.report_path = std::string(value);
    } else if (arg == "--report-interval-ms") {
      if (!parse_integer<uint32_t>(value, 0, 3'600'000, &o.report_interval_ms)) return bad("not 0..3600000");
    } else if (arg == "--seed") {
      if (!parse_integer<uint64_t>(value, 0, UINT64_MAX, &o.seed)) return bad("not a number");
    } else if (bool handled = false, ok = parse_mixer_http_option(arg, value, &o.http, &handled, &http_why); handled) {
      if (!ok) return bad(http_why.c_str());
    } else {
      --i;
      return bad("unknown option");
    }
  }
  sort_by_time(o.sequence_changes);
  sort_by_time(o.controls);
  sort_by_time(o.names);
  *out = std::move(o);
  return true;
}

}  // namespace kel::mixeremu
