/*
 * Turns the command line into a checked BoxOptions. A table of rows, joined by those of the
 * datagram faults, the diagnostics and the logs report, checks each value by itself and stores it.
 * parse_box_options then fills in what depends on several options, such as the channel counts per
 * rate and the starting rate, and refuses combinations that do not fit together. These later steps
 * run after the whole line has been read, so the order of the options does not matter to them. The
 * caller's structure is written only when parsing succeeds or help was asked for.
 */
#include "tools/kel-box-emu/box_options.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "common/wire/audio_packetizer.h"
#include "common/wire/stagebox_geometry.h"
#include "common/wire/stagebox_status.h"
#include "tools/emu-support/datagram_fault_options.h"
#include "tools/emu-support/option_table.h"
#include "tools/kel-box-emu/box_discovery_extension.h"
#include "tools/kel-box-emu/box_probe_routes.h"

namespace kel::boxemu {
namespace {

// Bounds the overall counts, the counts per rate and --send-inputs. Channel numbers for
// --lose-slice count from 0 and so end at 255.
constexpr uint16_t kMaxChannels = 256;

using emu::CommandOption;
using emu::OptionValue;
using emu::parse_decimal;
using emu::parse_whole;

// kel-box-emu words every refused value the same way, whatever the reason.
constexpr emu::OptionWording kBoxWording = {
    .stray = "unexpected argument: {arg}",
    .stray_last = "unexpected argument: {arg}",
    .unknown = "unknown option: {arg}",
    .unknown_last = "{arg} needs a value",
    .missing_value = "{arg} needs a value",
    .bad_value = "bad value for {arg}: {value}",
};

// A negative index means that the stagebox rate table does not hold the rate. A number within the
// parser's range can still be refused here.
bool is_table_rate(uint32_t rate) { return kel::driver::StageboxGeometry::rate_index(rate) >= 0; }

// One entry of --rates: "R" or "R:IN/OUT"; counts of 0 mean "the overall counts".
bool parse_rate_entry(std::string_view text, BoxRate* out) {
  // Without a colon substr takes the whole text, so "96000" and "96000:10/8" pass through the same
  // rate check. The second form yields 10 inputs and 8 outputs.
  const size_t colon = text.find(':');
  BoxRate r;
  if (!parse_whole<uint32_t>(text.substr(0, colon), 1, 1'000'000, &r.rate) || !is_table_rate(r.rate)) return false;
  if (colon != std::string_view::npos) {
    const std::string_view counts = text.substr(colon + 1);
    const size_t slash = counts.find('/');
    // Once a colon is present both counts are required, so "96000:10" is refused.
    if (slash == std::string_view::npos) return false;
    // Inputs start at 1, which keeps 0 free as the mark for counts not given. Outputs may really
    // be 0, so they cannot serve as that mark.
    if (!parse_whole<uint16_t>(counts.substr(0, slash), 1, kMaxChannels, &r.inputs)) return false;
    if (!parse_whole<uint16_t>(counts.substr(slash + 1), 0, kMaxChannels, &r.outputs)) return false;
  }
  *out = r;
  return true;
}

// "T:N" with T seconds (0..86400) and N a count in [min, max].
template <typename T>
bool parse_time_count(std::string_view text, T min, T max, double* at_s, T* count) {
  // Reads "2.5:3" as 2.5 seconds and a count of 3. The time may already be stored when the count
  // is refused, so the outputs are of use only after true.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return parse_decimal(text.substr(0, colon), 0, 86'400, at_s) && parse_whole<T>(text.substr(colon + 1), min, max, count);
}

// PATH=KIND: a status code (100..599), "silent", "trickle" or "oversize".
bool parse_http_fault(std::string_view text, std::vector<HttpFault>* out) {
  // The last equals sign separates the kind, so a path may hold others: "/a?x=1=503" gives the
  // path "/a?x=1" and status 503.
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
  } else if (!parse_whole<uint16_t>(kind, 100, 599, &fault.status)) {
    return false;
  }
  // Repeated options add entries in command-line order, and a path given twice is kept twice.
  out->push_back(std::move(fault));
  return true;
}

// Collects into a local list, so *out is unchanged when any entry is refused.
bool parse_rate_list(std::string_view text, std::vector<BoxRate>* out) {
  std::vector<BoxRate> rates;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    BoxRate r;
    if (!parse_rate_entry(text.substr(0, comma), &r)) return false;
    // One rate given twice, even with equal counts, is refused, since counts_at would only ever
    // find the first entry.
    for (const BoxRate& seen : rates)
      if (seen.rate == r.rate) return false;
    rates.push_back(r);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    // Text must follow each comma, so "48000," is refused. Without this check the loop would end
    // and accept it.
    if (text.empty()) return false;
  }
  // An empty argument never enters the loop and is refused here, as is a list longer than a
  // stagebox may report.
  if (rates.empty() || rates.size() > kel::driver::kStageboxMaxRateEntries) return false;
  *out = std::move(rates);
  return true;
}

// What the command line says beyond the options themselves, for the checks across options.
struct BoxCommandLine {
  // Tells a typed --rate from the default already in BoxOptions. An untyped rate may be moved to
  // fit the list; a typed one must be in it.
  bool rate_given = false;
  // The list as typed, kept for the error message.
  std::string rates_text;
  // Stays empty until --move-port-to is read, so the pairing check can see whether a port was
  // given.
  std::optional<uint16_t> move_to;
  // Needed because the pause start has a default, so its value does not show whether the option
  // was used.
  bool pause_at_given = false;
};

// The rows hold the three pointers and write through them while parsing, so the targets must stay
// in place until parsing is over.
emu::OptionTable box_option_table(BoxOptions* o, bool* help, BoxCommandLine* line) {
  emu::OptionTable t = {
      {{"--help", "-h"}, OptionValue::kNone, {}, [help] { *help = true; }, true},
      emu::flag_option({"--quiet"}, &o->quiet),
      emu::flag_option({"--progress"}, &o->progress),
      emu::flag_option({"--realtime"}, &o->realtime),
      emu::flag_option({"--announce-channels"}, &o->announce_channels),
      emu::ipv4_option("--bind", &o->bind_address),
      emu::whole_option<uint16_t>("--data-port", 1, 65535, &o->data_port),
      emu::whole_option<uint16_t>("--beacon-port", 0, 65535, &o->beacon_port),
      emu::endpoint_list_option("--beacon-to", &o->beacon_to),
      emu::text_option("--name", &o->name, {}, 1, 63),
      emu::text_option("--model", &o->model, {}, 0, 15),
      emu::text_option("--card", &o->card, {}, 0, 47),
      emu::whole_option<uint16_t>("--inputs", 1, kMaxChannels, &o->inputs),
      emu::whole_option<uint16_t>("--outputs", 0, kMaxChannels, &o->outputs),
      {{"--rate"}, OptionValue::kRequired,
       [o](std::string_view v, std::string*) {
         // The rate is stored before the table check, so a refused value can remain in *o. That is
         // harmless because parse_box_options drops its local copy on failure.
         return parse_whole<uint32_t>(v, 1, 1'000'000, &o->rate) && is_table_rate(o->rate);
       },
       [line] { line->rate_given = true; }},
      {{"--rates"}, OptionValue::kRequired,
       [o, line](std::string_view v, std::string*) {
         line->rates_text = std::string(v);
         return parse_rate_list(v, &o->rates);
       }},
      emu::whole_option<uint16_t>("--frames", 1, 4096, &o->frames),
      emu::whole_option<uint16_t>("--mtu", 60, 65535, &o->mtu),
      emu::whole_option<uint16_t>("--http-port", 0, 65535, &o->http_port),
      {{"--http-fault"}, OptionValue::kRequired,
       [o](std::string_view v, std::string*) { return parse_http_fault(v, &o->http_faults); }},
      emu::list_option<std::string>("--probe-fault", &o->probe_faults,
                               [](std::string_view v, std::string* fault) {
                                 *fault = std::string(v);
                                 return is_probe_fault(v);
                               }),
      emu::text_option("--card-summary", &o->passport.summary),
      emu::text_option("--card-profile", &o->passport.profile),
      emu::text_option("--card-latency", &o->passport.latency),
      emu::text_option("--card-runtime", &o->passport.runtime),
      emu::text_option("--build-stamp", &o->build_stamp),
      {{"--node-id"}, OptionValue::kRequired,
       [o](std::string_view v, std::string*) {
         // The parsed id is itself optional, so a refused text leaves node_id empty and the same
         // state is the row's result.
         o->node_id = parse_node_id(v);
         return o->node_id.has_value();
       }},
      {{"--reboot-s"}, OptionValue::kRequired,
       [o](std::string_view v, std::string*) {
         double s = 0;
         // The limit of an hour also keeps the milliseconds, at most 3,600,000, well inside 32
         // bits.
         if (!parse_decimal(v, 0, 3600, &s)) return false;
         // Rounding matters because decimal fractions are inexact in binary: 1.005 times 1000
         // falls just below 1005, and cutting it off would give 1004.
         o->reboot_silent_ms = uint32_t(std::llround(s * 1000));
         return true;
       }},
      {{"--latency-mode"}, OptionValue::kRequired,
       [o](std::string_view v, std::string*) {
         // Any text but "low" stores false first; the next line then refuses everything except
         // "reserve".
         o->low_latency = v == "low";
         return v == "low" || v == "reserve";
       }},
      emu::whole_option<uint8_t>("--playout-byte", 0, 255, &o->playout_byte),
      emu::whole_option<uint32_t>("--status-ms", 10, 60'000, &o->status_ms),
      emu::whole_option<uint32_t>("--owner-timeout-ms", 100, 600'000, &o->owner_timeout_ms),
      emu::whole_option<uint32_t>("--rate-switch-ms", 0, 60'000, &o->rate_switch_ms),
      emu::whole_option<int32_t>("--loopback-delay-ms", 0, 2000, &o->loopback_delay_ms),
      emu::list_option<ScriptedBlockLoss>("--lose-blocks", &o->lose_blocks,
                                     [](std::string_view v, ScriptedBlockLoss* l) {
                                       return parse_time_count<uint32_t>(v, 1, 1'000'000, &l->at_s, &l->blocks);
                                     }),
      emu::list_option<ScriptedSliceLoss>("--lose-slice", &o->lose_slices,
                                     [](std::string_view v, ScriptedSliceLoss* l) {
                                       return parse_time_count<uint16_t>(v, 0, kMaxChannels - 1, &l->at_s, &l->channel);
                                     }),
      emu::list_option<emu::Endpoint>("--capture-to", &o->capture_to,
                                 [](std::string_view v, emu::Endpoint* e) {
                                   // Address 0 can be parsed but names no destination to send to,
                                   // so it is refused here.
                                   return emu::parse_endpoint(v, e) && e->address != 0;
                                 }),
      emu::whole_option<uint16_t>("--send-inputs", 1, kMaxChannels, &o->send_inputs),
      emu::whole_option<uint32_t>("--pause-ms", 0, 60'000, &o->pause_ms),
      {{"--pause-at-s"}, OptionValue::kRequired,
       [o](std::string_view v, std::string*) { return parse_decimal(v, 0, 86'400, &o->pause_at_s); },
       [line] { line->pause_at_given = true; }},
      emu::decimal_option("--skew-ppm", -10'000, 10'000, &o->skew_ppm),
      emu::whole_option<uint32_t>("--jitter-us", 0, 1'000'000, &o->jitter_us),
      {{"--move-port-at-s"}, OptionValue::kRequired,
       [o](std::string_view v, std::string*) {
         // Goes through a plain double because the target is optional and must stay empty when the
         // value is refused.
         double t = 0;
         if (!parse_decimal(v, 0, 86'400, &t)) return false;
         o->move_port_at_s = t;
         return true;
       }},
      {{"--move-port-to"}, OptionValue::kRequired,
       [line](std::string_view v, std::string*) {
         uint16_t p = 0;
         if (!parse_whole<uint16_t>(v, 1, 65535, &p)) return false;
         line->move_to = p;
         return true;
       }},
      emu::endpoint_option("--foreign-owner", &o->foreign_owner),
      emu::ipv4_option("--send-from", &o->send_from, {}, true),
      emu::decimal_option("--duration", 0, 86'400 * 365.0, &o->duration_s),
      emu::text_option("--json-out", &o->json_out, {}, 1),
      emu::whole_option<uint32_t>("--json-interval-ms", 0, 3'600'000, &o->json_interval_ms),
      emu::whole_option<uint64_t>("--seed", 0, UINT64_MAX, &o->seed),
      emu::decimal_option("--tone", 0, 96'000, &o->tone_hz),
  };
  // The shared fault rows are given this program's own name for the option that drops single
  // datagrams.
  emu::append_options(&t, emu::datagram_fault_options(&o->faults, "--drop-slices"));
  emu::append_options(&t, box_diag_options(&o->diag));
  emu::append_options(&t, box_logs_report_options(&o->logs_report));
  return t;
}

}  // namespace

// A rate outside the list gets the overall counts, not an error. After parse_box_options each
// listed entry has its counts filled in, so a match can be returned as it is. The linear search
// suits a list whose length the parser limits.
BoxRate BoxOptions::counts_at(uint32_t at_rate) const {
  for (const BoxRate& r : rates)
    if (r.rate == at_rate) return r;
  return BoxRate{at_rate, inputs, outputs};
}

// The defaults in brackets are plain text, not read from BoxOptions, so a changed default has to
// be changed here as well. The diagnostics and report sections come from their own functions, next
// to the rows they describe.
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
         "  --realtime                run under the real-time policy, so the capture and the self-test's\n"
         "                            burst leave on time on a busy machine (where the system allows it)\n" +
         box_diag_usage() + box_logs_report_usage();
}

// Starts from fresh defaults, so nothing that *out held before is merged in. On false, *error
// holds the reason and *out is unchanged.
bool parse_box_options(int argc, const char* const* argv, BoxOptions* out, bool* help, std::string* error) {
  BoxOptions o;
  *help = false;
  BoxCommandLine line;
  if (!emu::parse_option_table(argc, argv, box_option_table(&o, help, &line), kBoxWording, error)) return false;
  // Help skips the checks across options, so it works beside a combination that would be refused.
  // The options copied out are then not completed: rates may be empty or lack counts.
  if (*help) {
    *out = o;
    return true;
  }

  // Supported rates: the list given (entries without counts take the overall counts), or 48000
  // and 96000 plus the starting rate.
  if (o.rates.empty()) {
    // The zero counts mark these entries for the loop below, just like listed rates without
    // counts.
    o.rates = {BoxRate{48000, 0, 0}, BoxRate{96000, 0, 0}};
    // Adding a typed starting rate here means that --rate without --rates cannot fail the
    // membership check further down.
    if (o.rate != 48000 && o.rate != 96000) o.rates.push_back(BoxRate{o.rate, 0, 0});
    // Only this built-in list is sorted. A list from --rates keeps its order, which decides the
    // starting rate when 48000 is not in it.
    std::sort(o.rates.begin(), o.rates.end(), [](const BoxRate& a, const BoxRate& b) { return a.rate < b.rate; });
  }
  for (BoxRate& r : o.rates) {
    // Testing the inputs alone keeps an explicit output count of 0. With --inputs 10 --outputs 8
    // --rates 48000,96000:4/0, the first rate gets 10 and 8 while the second keeps 4 and 0.
    if (r.inputs == 0) {
      r.inputs = o.inputs;
      r.outputs = o.outputs;
    }
  }
  // Without a typed rate the box starts at 48000 when the list has it, else at the first entry, so
  // --rates 96000 alone starts at 96000.
  if (!line.rate_given) o.rate = std::any_of(o.rates.begin(), o.rates.end(), [](const BoxRate& r) { return r.rate == 48000; })
                                ? 48000
                                : o.rates.front().rate;
  // Can fail only when both --rate and --rates were typed, so rates_text is never empty in the
  // message.
  if (std::none_of(o.rates.begin(), o.rates.end(), [&](const BoxRate& r) { return r.rate == o.rate; })) {
    *error = "--rate " + std::to_string(o.rate) + " is not one of --rates " + line.rates_text;
    return false;
  }

  // A width of 0 means that not even one channel fits the MTU. The second test holds the same
  // slice against the datagram buffer, whatever the MTU allows. Each sample counts 4 bytes, so a
  // channel takes 256 bytes at 64 frames. The size_t factor makes the product wide from the start.
  const uint16_t width = kel::driver::channels_per_datagram(o.mtu, o.frames);
  if (width == 0 || kel::driver::kAudioHeaderSize + size_t{4} * width * o.frames > kel::driver::kDatagramBufferSize) {
    *error = "--frames " + std::to_string(o.frames) + " does not fit a datagram of --mtu " + std::to_string(o.mtu);
    return false;
  }
  // The two sides differ when exactly one of the options was given. A time without a port, or a
  // port without a time, would leave the move undefined.
  if (o.move_port_at_s.has_value() != line.move_to.has_value()) {
    *error = "--move-port-at-s and --move-port-to go together";
    return false;
  }
  if (line.move_to) o.move_port_to = *line.move_to;
  // Puts the losses in time order whatever order they were typed in: 5:1 followed by 2:3 becomes
  // 2:3, 5:1. The stable sort keeps entries with equal times in command-line order.
  std::stable_sort(o.lose_blocks.begin(), o.lose_blocks.end(),
                   [](const ScriptedBlockLoss& a, const ScriptedBlockLoss& b) { return a.at_s < b.at_s; });
  std::stable_sort(o.lose_slices.begin(), o.lose_slices.end(),
                   [](const ScriptedSliceLoss& a, const ScriptedSliceLoss& b) { return a.at_s < b.at_s; });
  // A start time has no effect on a pause of no length. An explicit --pause-ms 0 is refused here
  // just like a missing one.
  if (line.pause_at_given && o.pause_ms == 0) {
    *error = "--pause-at-s needs --pause-ms";
    return false;
  }
  *out = std::move(o);
  return true;
}

}  // namespace kel::boxemu
