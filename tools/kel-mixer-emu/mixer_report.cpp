/*
 * Formats a finished MixerReport in two ways: a JSON object for machines and a few lines of text
 * for people. report_json() builds each section as its own Object, turns it into text, and embeds
 * that text in the top-level object, so inner sections must be complete before they are added.
 * Keys appear in the order of the calls. Both functions only read the report and keep no state
 * between calls.
 */
#include "tools/kel-mixer-emu/mixer_report.h"

#include <cstdio>

namespace kel::mixeremu {
namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Unsigned matters: where char is signed, a byte such as 0xE9 would be negative, pass the test
  // for control bytes and print with too many hex digits.
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // An escape takes six characters and the terminating zero, seven in all.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Builds one JSON object from key-value pairs in order.
class Object {
 public:
  // Narrower integers must be widened by the caller, as with uint64_t{r.port}: a uint16_t or
  // uint32_t converts equally well to several of these overloads and the call would be ambiguous.
  // A string literal as value would pick the bool overload, so text has to be a std::string.
  Object& add(const char* key, uint64_t v) { return raw(key, std::to_string(v)); }
  Object& add(const char* key, int64_t v) { return raw(key, std::to_string(v)); }
  Object& add(const char* key, bool v) { return raw(key, v ? "true" : "false"); }
  Object& add(const char* key, const std::string& v) { return raw(key, quoted(v)); }
  // Inserts the value as it stands, so it must already be valid JSON; only the key is quoted.
  // Returning *this allows the chained calls.
  Object& raw(const char* key, const std::string& json) {
    text_ += text_.empty() ? "{" : ",";
    text_ += quoted(key) + ":" + json;
    return *this;
  }
  // The closing brace is added to the returned copy only, so text_ stays open and more pairs could
  // still follow.
  std::string str() const { return text_.empty() ? "{}" : text_ + "}"; }

 private:
  std::string text_;
};

}  // namespace

std::string report_json(const MixerReport& r) {
  Object received;
  received.add("datagrams", r.received.datagrams)
      .add("bytes", r.received.bytes)
      .add("audio", r.received.audio)
      .add("status", r.received.status)
      .add("unknown", r.received.unknown)
      .add("malformed_audio", r.received.malformed_audio)
      .add("malformed_status", r.received.malformed_status);
  Object rules;
  // The keys come from the data, one per rule with its count. With no entries the section is an
  // empty object, not a missing key.
  for (const auto& [rule, count] : r.malformed_by_rule) rules.add(rule.c_str(), count);
  received.raw("malformed_by_rule", rules.str());

  const InboundStreamCounts& a = r.bridge_audio;
  Object audio;
  audio.add("datagrams", a.datagrams)
      .add("blocks", a.blocks)
      .add("full_blocks", a.full_blocks)
      .add("partial_blocks", a.partial_blocks)
      .add("missed_blocks", a.missed_blocks)
      .add("late_datagrams", a.late_datagrams)
      .add("duplicate_slices", a.duplicate_slices)
      .add("resyncs", a.resyncs)
      .add("timestamped", a.timestamped)
      .add("channels", uint64_t{r.bridge_channels})
      .add("frames", uint64_t{r.bridge_frames})
      .add("mtu", uint64_t{r.bridge_mtu})
      .add("rate", uint64_t{r.bridge_rate})
      .add("last_sequence", uint64_t{r.bridge_last_sequence});

  const BridgeStatusSummary& s = r.status;
  Object status;
  // The count is kept in the report itself, while the other values come from the status summary.
  status.add("count", r.status_count)
      .add("goodbyes", s.goodbyes)
      .add("node_name", s.node_name)
      .add("version", uint64_t{s.version})
      .add("flags", uint64_t{s.flags})
      .add("client_count", uint64_t{s.client_count})
      .add("rx_target_ms", uint64_t{s.rx_target_ms})
      .add("channel_count", uint64_t{s.channel_count})
      .add("window_first", uint64_t{s.window_first})
      .add("window_last", uint64_t{s.window_last})
      .add("receive_port", uint64_t{s.receive_port})
      .add("server_tag", uint64_t{s.server_tag})
      .add("hot_channels", uint64_t{s.hot_channels})
      .add("build", s.build);

  Object sent;
  // Gathers more than r.sent: the next sequence number, the late resets and the counts of control
  // and name records are put in this section too.
  sent.add("blocks", r.sent.blocks)
      .add("datagrams", r.sent.datagrams)
      .add("bytes", r.sent.bytes)
      .add("send_failures", r.sent.send_failures)
      .add("unsent_blocks", r.sent.unsent_blocks)
      .add("oversized_blocks", r.sent.oversized_blocks)
      .add("restarts", r.sent.restarts)
      .add("jumps", r.sent.jumps)
      .add("next_sequence", uint64_t{r.next_sequence})
      .add("late_resets", r.late_resets)
      .add("controls", r.records.controls)
      .add("names", r.records.names)
      .add("record_failures", r.records.failures)
      .add("controls_pending", r.records.controls_pending)
      .add("names_pending", r.records.names_pending);

  Object faults;
  // The key lost_datagrams holds the injector's dropped_datagrams count, next to the separate
  // count of whole blocks dropped.
  faults.add("dropped_blocks", r.faults.dropped_blocks)
      .add("lost_datagrams", r.faults.dropped_datagrams)
      .add("duplicated", r.faults.duplicated)
      .add("reordered", r.faults.reordered);

  Object loop;
  loop.add("enabled", r.loopback_enabled)
      .add("complete_blocks", r.loopback.complete_blocks)
      .add("incomplete_blocks", r.loopback.incomplete_blocks)
      .add("geometry_changes", r.loopback.geometry_changes)
      .add("unusable", r.loopback.unusable);

  Object top;
  top.add("name", r.name)
      .add("port", uint64_t{r.port})
      .add("bridge", r.bridge)
      .add("elapsed_ms", r.elapsed_ms)
      .add("announcing", r.announcing)
      .add("tone", r.tone_enabled)
      .raw("received", received.str())
      .raw("bridge_audio", audio.str())
      .raw("bridge_status", status.str())
      .raw("sent", sent.str())
      .raw("faults", faults.str())
      .raw("loopback", loop.str());
  // Left out when empty, because a key with nothing after it would make the whole report invalid
  // JSON. Otherwise the text goes in unquoted and must be a complete JSON value.
  if (!r.modules_json.empty()) top.raw("modules", r.modules_json);
  return top.str();
}

std::string report_summary(const MixerReport& r) {
  char text[1024];
  // snprintf cuts the text at the buffer's size instead of writing past it. The casts make each
  // argument match its %llu or %lld, since the 64-bit types are plain long on some platforms; the
  // arguments must stay in the order of the format.
  std::snprintf(text, sizeof text,
                "kel-mixer-emu: %lld ms, bridge %s\n"
                "  received: %llu datagrams, %llu audio, %llu status, %llu malformed audio, %llu malformed "
                "status, %llu unknown\n"
                "  bridge audio: %llu blocks (%llu full, %llu partial), %llu missed, %llu late, %llu duplicate "
                "slices, %llu resyncs\n"
                "  sent: %llu blocks, %llu datagrams, %llu failures, %llu unsent, %llu controls, %llu names\n",
                (long long)r.elapsed_ms, r.bridge.empty() ? "unknown" : r.bridge.c_str(),
                (unsigned long long)r.received.datagrams, (unsigned long long)r.received.audio,
                (unsigned long long)r.received.status, (unsigned long long)r.received.malformed_audio,
                (unsigned long long)r.received.malformed_status, (unsigned long long)r.received.unknown,
                (unsigned long long)r.bridge_audio.blocks, (unsigned long long)r.bridge_audio.full_blocks,
                (unsigned long long)r.bridge_audio.partial_blocks, (unsigned long long)r.bridge_audio.missed_blocks,
                (unsigned long long)r.bridge_audio.late_datagrams, (unsigned long long)r.bridge_audio.duplicate_slices,
                (unsigned long long)r.bridge_audio.resyncs, (unsigned long long)r.sent.blocks,
                (unsigned long long)r.sent.datagrams, (unsigned long long)r.sent.send_failures,
                (unsigned long long)r.sent.unsent_blocks, (unsigned long long)r.records.controls,
                (unsigned long long)r.records.names);
  return text;
}

}  // namespace kel::mixeremu
