#include "tools/kel-box-emu/box_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "common/wire/audio_packetizer.h"
#include "tools/kel-box-emu/box_discovery_extension.h"
#include "common/wire/stagebox_geometry.h"
#include "tools/kel-box-emu/box_probe_routes.h"
#include "common/wire/stagebox_status.h"

namespace kel::boxemu {
namespace {

constexpr uint16_t kMaxChannels = 256;

template <typename T>
bool parse_integer(std::string_view text, T min, T max, T* out) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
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

bool is_table_rate(uint32_t rate) { return kel::driver::StageboxGeometry::rate_index(rate) >= 0; }

// One entry of --rates: "R" or "R:IN/OUT"; counts of 0 mean "the overall counts".
bool parse_rate_entry(std::string_view text, BoxRate* out) {
  const size_t colon = text.find(':');
  BoxRate r;
  if (!parse_integer<uint32_t>(text.substr(0, colon), 1, 1'000'000, &r.rate) || !is_table_rate(r.rate)) return false;
  if (colon != std::string_view::npos) {
    const std::string_view counts = text.substr(colon + 1);
    const size_t slash = counts.find('/');
    if (slash == std::string_view::npos) return false;
    if (!parse_integer<uint16_t>(counts.substr(0, slash), 1, kMaxChannels, &r.inputs)) return false;
    if (!parse_integer<uint16_t>(counts.substr(slash + 1), 0, kMaxChannels, &r.outputs)) return false;
  }
  *out = r;
  return true;
}

// "T:N" with T seconds (0..86400) and N a count in [min, max].
template <typename T>
bool parse_time_count(std::string_view text, T min, T max, double* at_s, T* count) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return parse_number(text.substr(0, colon), 0, 86'400, at_s) && parse_integer<T>(text.substr(colon + 1), min, max, count);
}

// PATH=KIND: a status code (100..599), "silent", "trickle" or "oversize".
bool parse_http_fault(std::string_view text, std::vector<HttpFault>* out) {
  const size_t eq = text.rfind('=');
  if (eq == std::string_view::npos || eq == 0 || text[0] != '/') return false;
  HttpFault fault;
  fault.path = std::string(text.substr(0, eq));
  const std::string_view kind = text.substr(eq + 1);
  if (kind == "silent") {
    fault.kind = HttpFault::Kind::kSilent;
  } else if (kind == "trickle") {
    fault.kind = HttpFault::Kind::kTrickle;
  } else if (kind == "oversize") {
    fault.kind = HttpFault::Kind::kOversize;
  } else if (kind == "notjson") {
    fault.kind = HttpFault::Kind::kNotJson;
  } else if (kind == "empty") {
    fault.kind = HttpFault::Kind::kEmpty;
  } else if (!parse_integer<uint16_t>(kind, 100, 599, &fault.status)) {
    return false;
  }
  out->push_back(std::move(fault));
  return true;
}

bool parse_rate_list(std::string_view text, std::vector<BoxRate>* out) {
  std::vector<BoxRate> rates;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    BoxRate r;
    if (!parse_rate_entry(text.substr(0, comma), &r)) return false;
    for (const BoxRate& seen : rates)
      if (seen.rate == r.rate) return false;
    rates.push_back(r);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return false;
  }
  if (rates.empty() || rates.size() > kel::driver::kStageboxMaxRateEntries) return false;
  *out = std::move(rates);
  return true;
}

}  // namespace

BoxRate BoxOptions::counts_at(uint32_t at_rate) const {
  for (const BoxRate& r : rates)
    if (r.rate == at_rate) return r;
  return BoxRate{at_rate, inputs, outputs};
}

std::string box_usage() {
  return "usage: kel-box-emu [options]\n"
         "A stagebox emulator: discovery announcements, status, ownership, capture audio and playback.\n"
         "  --bind ADDR               local address of the data socket (0.0.0.0)\n"
         "  --data-port N             data port (6138)\n"
         "  --beacon-port N           discovery port (6163); 0: no discovery beacon\n"
         "  --beacon-to ADDR:PORT     also send the announcement there once a second (repeatable)\n"
         "  --name NAME               node name in announcements and status (kel-box-emu)\n"
         "  --model TEXT              model text (UltraLiteMk3)\n"
         "  --card NAME               card name (MOTU UltraLite-mk3)\n"
         "  --inputs N --outputs N    channel counts (18, 14)\n"
         "  --rate R                  starting sample rate (48000)\n"
         "  --rates LIST              supported rates, R or R:IN/OUT, comma-separated (48000,96000)\n"
         "  --frames N                frames per capture block (64)\n"
         "  --mtu N                   MTU the capture blocks are sliced for (1500)\n"
         "  --latency-mode low|reserve  reported latency mode (reserve)\n"
         "  --playout-byte N          playout byte of the status (0)\n"
         "  --status-ms N             status period (500)\n"
         "  --owner-timeout-ms N      ownership ends after this long without a claim (5000)\n"
         "  --rate-switch-ms N        time a rate switch takes (250)\n"
         "  --loopback-delay-ms N     loop the playback to the inputs after N ms (off)\n"
         "  --drop-blocks PCT         drop whole capture blocks\n"
         "  --drop-slices PCT         drop single capture datagrams\n"
         "  --duplicate PCT           send capture datagrams twice\n"
         "  --reorder PCT             send capture datagrams after the next one\n"
         "  --lose-blocks T:N         T s after start, N whole capture blocks are not sent (repeatable)\n"
         "  --lose-slice T:C          T s after start, the datagram of the next block carrying channel C\n"
         "                            (0-based) is not sent (repeatable)\n"
         "  --capture-to ADDR:PORT    also send the capture and the status there, claimed or not (repeatable)\n"
         "  --send-inputs N           capture blocks carry N channels whatever the status announces\n"
         "  --pause-ms N              stop sending audio for N ms ...\n"
         "  --pause-at-s T            ... starting T s after start (1)\n"
         "  --skew-ppm X              capture clock runs X ppm fast (negative: slow)\n"
         "  --jitter-us N             delay each capture block by up to N us\n"
         "  --move-port-at-s T        move the data port T s after start ...\n"
         "  --move-port-to N          ... to port N\n"
         "  --foreign-owner ADDR:PORT report this owner and deny every claim\n"
         "  --send-from ADDR          send everything from this local address\n"
         "  --duration S              stop after S seconds (0: at SIGINT or SIGTERM)\n"
         "  --json-out FILE           write the counters as JSON (every --json-interval-ms and at exit)\n"
         "  --json-interval-ms N      (1000; 0: only at exit)\n"
         "  --seed N                  seed of the faults and the jitter (1)\n"
         "  --tone HZ                 capture tone (1000); 0: silence\n"
         "  --http-port N             the HTTP service's port (5106; 0: none)\n"
         "  --http-fault PATH=KIND    scripted HTTP answer for PATH: a status, silent, trickle, oversize\n"
         "                            notjson or empty (200 without a body)\n"
         "  --probe-fault NAME        self-test probe damage: loss, reorder, corrupt, no-dscp, flip, slip,\n"
         "                            no-ready (repeatable)\n"
         "  --card-summary TEXT       card passport summary (works); also --card-profile (known),\n"
         "                            --card-latency (measured), --card-runtime (clean)\n"
         "  --build-stamp TEXT        build stamp in the telemetry (kel-box-emu)\n"
         "  --announce-channels       the announcement carries the channel counts\n"
         "  --node-id HEX             the announcement carries this 8-byte id (16 hex digits); the reboot\n"
         "                            route then wants it as its token\n"
         "  --reboot-s S              a reboot keeps the box silent for S seconds (3)\n"
         "  --quiet                   no summary at exit\n"
         "  --progress                one line a second on standard output\n"
         "  --realtime                run under the real-time policy, so the capture leaves on time on a\n"
         "                            busy machine (where the system allows it)\n" +
         box_diag_usage() + box_logs_report_usage();
}

bool parse_box_options(int argc, const char* const* argv, BoxOptions* out, bool* help, std::string* error) {
  BoxOptions o;
  *help = false;
  bool rate_given = false;
  std::string rates_text;
  std::optional<uint16_t> move_to;
  bool pause_at_given = false;
  std::string diag_why;

  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (arg == "--help" || arg == "-h") {
      *help = true;
      *out = o;
      return true;
    }
    if (arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (arg == "--progress") {
      o.progress = true;
      continue;
    }
    if (arg == "--realtime") {
      o.realtime = true;
      continue;
    }
    if (arg == "--announce-channels") {
      o.announce_channels = true;
      continue;
    }
    if (arg.substr(0, 2) != "--") {
      *error = "unexpected argument: " + std::string(arg);
      return false;
    }
    if (i + 1 >= argc || argv[i + 1] == nullptr) {
      *error = std::string(arg) + " needs a value";
      return false;
    }
    const std::string_view v = argv[++i];
    bool ok = true;
    if (arg == "--bind") {
      ok = parse_ipv4(v, &o.bind_address);
    } else if (arg == "--data-port") {
      ok = parse_integer<uint16_t>(v, 1, 65535, &o.data_port);
    } else if (arg == "--beacon-port") {
      ok = parse_integer<uint16_t>(v, 0, 65535, &o.beacon_port);
    } else if (arg == "--beacon-to") {
      Endpoint e;
      ok = parse_endpoint(v, &e);
      if (ok) o.beacon_to.push_back(e);
    } else if (arg == "--name") {
      o.name = std::string(v);
      ok = !v.empty() && v.size() <= 63 && v.find('\0') == std::string_view::npos;
    } else if (arg == "--model") {
      o.model = std::string(v);
      ok = v.size() <= 15;
    } else if (arg == "--card") {
      o.card = std::string(v);
      ok = v.size() <= 47;
    } else if (arg == "--inputs") {
      ok = parse_integer<uint16_t>(v, 1, kMaxChannels, &o.inputs);
    } else if (arg == "--outputs") {
      ok = parse_integer<uint16_t>(v, 0, kMaxChannels, &o.outputs);
    } else if (arg == "--rate") {
      ok = parse_integer<uint32_t>(v, 1, 1'000'000, &o.rate) && is_table_rate(o.rate);
      rate_given = true;
    } else if (arg == "--rates") {
      rates_text = std::string(v);
      ok = parse_rate_list(v, &o.rates);
    } else if (arg == "--frames") {
      ok = parse_integer<uint16_t>(v, 1, 4096, &o.frames);
    } else if (arg == "--mtu") {
      ok = parse_integer<uint16_t>(v, 60, 65535, &o.mtu);
    } else if (arg == "--http-port") {
      ok = parse_integer<uint16_t>(v, 0, 65535, &o.http_port);
    } else if (arg == "--http-fault") {
      ok = parse_http_fault(v, &o.http_faults);
    } else if (arg == "--probe-fault") {
      ok = is_probe_fault(v);
      if (ok) o.probe_faults.push_back(std::string(v));
    } else if (arg == "--card-summary") {
      o.passport.summary = std::string(v);
    } else if (arg == "--card-profile") {
      o.passport.profile = std::string(v);
    } else if (arg == "--card-latency") {
      o.passport.latency = std::string(v);
    } else if (arg == "--card-runtime") {
      o.passport.runtime = std::string(v);
    } else if (arg == "--build-stamp") {
      o.build_stamp = std::string(v);
    } else if (arg == "--node-id") {
      o.node_id = parse_node_id(v);
      ok = o.node_id.has_value();
    } else if (arg == "--reboot-s") {
      double s = 0;
      ok = parse_number(v, 0, 3600, &s);
      o.reboot_silent_ms = uint32_t(std::llround(s * 1000));
    } else if (arg == "--latency-mode") {
      ok = v == "low" || v == "reserve";
      o.low_latency = v == "low";
    } else if (arg == "--playout-byte") {
      ok = parse_integer<uint8_t>(v, 0, 255, &o.playout_byte);
    } else if (arg == "--status-ms") {
      ok = parse_integer<uint32_t>(v, 10, 60'000, &o.status_ms);
    } else if (arg == "--owner-timeout-ms") {
      ok = parse_integer<uint32_t>(v, 100, 600'000, &o.owner_timeout_ms);
    } else if (arg == "--rate-switch-ms") {
      ok = parse_integer<uint32_t>(v, 0, 60'000, &o.rate_switch_ms);
    } else if (arg == "--loopback-delay-ms") {
      ok = parse_integer<int32_t>(v, 0, 2000, &o.loopback_delay_ms);
    } else if (arg == "--drop-blocks") {
      ok = parse_number(v, 0, 100, &o.faults.drop_blocks_pct);
    } else if (arg == "--drop-slices") {
      ok = parse_number(v, 0, 100, &o.faults.drop_datagrams_pct);
    } else if (arg == "--duplicate") {
      ok = parse_number(v, 0, 100, &o.faults.duplicate_pct);
    } else if (arg == "--reorder") {
      ok = parse_number(v, 0, 100, &o.faults.reorder_pct);
    } else if (arg == "--lose-blocks") {
      ScriptedBlockLoss l;
      ok = parse_time_count<uint32_t>(v, 1, 1'000'000, &l.at_s, &l.blocks);
      if (ok) o.lose_blocks.push_back(l);
    } else if (arg == "--lose-slice") {
      ScriptedSliceLoss l;
      ok = parse_time_count<uint16_t>(v, 0, kMaxChannels - 1, &l.at_s, &l.channel);
      if (ok) o.lose_slices.push_back(l);
    } else if (arg == "--capture-to") {
      Endpoint e;
      ok = parse_endpoint(v, &e) && e.address != 0;
      if (ok) o.capture_to.push_back(e);
    } else if (arg == "--send-inputs") {
      ok = parse_integer<uint16_t>(v, 1, kMaxChannels, &o.send_inputs);
    } else if (arg == "--pause-ms") {
      ok = parse_integer<uint32_t>(v, 0, 60'000, &o.pause_ms);
    } else if (arg == "--pause-at-s") {
      ok = parse_number(v, 0, 86'400, &o.pause_at_s);
      pause_at_given = true;
    } else if (arg == "--skew-ppm") {
      ok = parse_number(v, -10'000, 10'000, &o.skew_ppm);
    } else if (arg == "--jitter-us") {
      ok = parse_integer<uint32_t>(v, 0, 1'000'000, &o.jitter_us);
    } else if (arg == "--move-port-at-s") {
      double t = 0;
      ok = parse_number(v, 0, 86'400, &t);
      o.move_port_at_s = t;
    } else if (arg == "--move-port-to") {
      uint16_t p = 0;
      ok = parse_integer<uint16_t>(v, 1, 65535, &p);
      move_to = p;
    } else if (arg == "--foreign-owner") {
      Endpoint e;
      ok = parse_endpoint(v, &e);
      o.foreign_owner = e;
    } else if (arg == "--send-from") {
      ok = parse_ipv4(v, &o.send_from) && o.send_from != 0;
    } else if (arg == "--duration") {
      ok = parse_number(v, 0, 86'400 * 365.0, &o.duration_s);
    } else if (arg == "--json-out") {
      o.json_out = std::string(v);
    } else if (arg == "--json-interval-ms") {
      ok = parse_integer<uint32_t>(v, 0, 3'600'000, &o.json_interval_ms);
    } else if (arg == "--seed") {
      ok = parse_integer<uint64_t>(v, 0, UINT64_MAX, &o.seed);
    } else if (arg == "--tone") {
      ok = parse_number(v, 0, 96'000, &o.tone_hz);
    } else if (bool handled = false, good = parse_box_diag_option(arg, v, &o.diag, &handled, &diag_why); handled) {
      ok = good;
    } else if (bool handled = false, good = parse_box_logs_report_option(arg, v, &o.logs_report, &handled, &diag_why);
               handled) {
      ok = good;
    } else {
      *error = "unknown option: " + std::string(arg);
      return false;
    }
    if (!ok || (arg == "--json-out" && v.empty())) {
      *error = "bad value for " + std::string(arg) + ": " + std::string(v);
      return false;
    }
  }

  // Supported rates: the list given (entries without counts take the overall counts), or 48000
  // and 96000 plus the starting rate.
  if (o.rates.empty()) {
    o.rates = {BoxRate{48000, 0, 0}, BoxRate{96000, 0, 0}};
    if (o.rate != 48000 && o.rate != 96000) o.rates.push_back(BoxRate{o.rate, 0, 0});
    std::sort(o.rates.begin(), o.rates.end(), [](const BoxRate& a, const BoxRate& b) { return a.rate < b.rate; });
  }
  for (BoxRate& r : o.rates) {
    if (r.inputs == 0) {
      r.inputs = o.inputs;
      r.outputs = o.outputs;
    }
  }
  if (!rate_given) o.rate = std::any_of(o.rates.begin(), o.rates.end(), [](const BoxRate& r) { return r.rate == 48000; })
                                ? 48000
                                : o.rates.front().rate;
  if (std::none_of(o.rates.begin(), o.rates.end(), [&](const BoxRate& r) { return r.rate == o.rate; })) {
    *error = "--rate " + std::to_string(o.rate) + " is not one of --rates " + rates_text;
    return false;
  }

  const uint16_t width = kel::driver::channels_per_datagram(o.mtu, o.frames);
  if (width == 0 || kel::driver::kAudioHeaderSize + size_t{4} * width * o.frames > kel::driver::kDatagramBufferSize) {
    *error = "--frames " + std::to_string(o.frames) + " does not fit a datagram of --mtu " + std::to_string(o.mtu);
    return false;
  }
  if (o.move_port_at_s.has_value() != move_to.has_value()) {
    *error = "--move-port-at-s and --move-port-to go together";
    return false;
  }
  if (move_to) o.move_port_to = *move_to;
  std::stable_sort(o.lose_blocks.begin(), o.lose_blocks.end(),
                   [](const ScriptedBlockLoss& a, const ScriptedBlockLoss& b) { return a.at_s < b.at_s; });
  std::stable_sort(o.lose_slices.begin(), o.lose_slices.end(),
                   [](const ScriptedSliceLoss& a, const ScriptedSliceLoss& b) { return a.at_s < b.at_s; });
  if (pause_at_given && o.pause_ms == 0) {
    *error = "--pause-at-s needs --pause-ms";
    return false;
  }
  *out = std::move(o);
  return true;
}

}  // namespace kel::boxemu
