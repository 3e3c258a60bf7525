/*
 * Turns a snapshot of the box's state into text in three forms, JSON, a closing summary and a
 * one-line progress text, and puts report text on disk. The JSON goes through a small appending
 * writer that tracks commas, while the two readable forms are formatted into fixed buffers. The
 * formatting functions read nothing but the report passed in. The file writer knows nothing of the
 * format and replaces its target in one step, so a reader polling the path does not meet a
 * half-written report.
 */
#include "tools/kel-box-emu/box_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kel::boxemu {
namespace {

// Appends JSON members to a string; the caller opens and closes the braces.
class JsonOut {
 public:
  // Keeps a reference to the caller's string, which must outlive the writer.
  explicit JsonOut(std::string& out) : out_(out) {}

  // Starts a named object or array. The bracket kinds are not remembered, so the caller must pass
  // the matching one to close.
  void open(const char* name, char bracket) {
    key(name);
    out_ += bracket;
    first_ = true;
  }
  // Starts an array element, which takes a comma but no name.
  void open_element(char bracket) {
    comma();
    out_ += bracket;
    first_ = true;
  }
  void close(char bracket) {
    out_ += bracket;
    // One flag is enough for any depth: a container that has just closed is itself a member of its
    // parent, so whatever follows there needs a comma. In "claimants" the second '{' therefore
    // gets one, and an empty array comes out as [].
    first_ = false;
  }
  void number(const char* name, uint64_t v) {
    key(name);
    out_ += std::to_string(v);
  }
  // Kept apart from number because a negative value passed as uint64_t would print as a huge
  // positive one: -1 would become 18446744073709551615.
  void signed_number(const char* name, int64_t v) {
    key(name);
    out_ += std::to_string(v);
  }
  void real(const char* name, double v) {
    key(name);
    // JSON has no notation for NaN or infinity, and printf would write "nan" or "inf", which
    // parsers reject.
    if (!std::isfinite(v)) {
      out_ += "null";
      return;
    }
    char text[32];
    // Six significant digits: 0.123456789 is written as 0.123457. The longest results, such as
    // -1.23457e-308, fit the buffer easily.
    std::snprintf(text, sizeof text, "%.6g", v);
    out_ += text;
  }
  void boolean(const char* name, bool v) {
    key(name);
    out_ += v ? "true" : "false";
  }
  void text(const char* name, const std::string& v) {
    key(name);
    out_ += '"';
    // The loop variable is unsigned so that bytes from 0x80 up do not turn negative and match the
    // control-character test. They are copied unchanged, so UTF-8 input stays UTF-8.
    for (unsigned char c : v) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(c));
            out_ += esc;
          } else {
            out_ += char(c);
          }
      }
    }
    out_ += '"';
  }

 private:
  void comma() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  // Names are written without escaping, so they must be plain literals free of quotes and
  // backslashes.
  void key(const char* name) {
    comma();
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

// The outermost braces are added to the string directly and not through the writer, whose first_
// starts true, so the first member gets no comma. The open and close calls must stay paired, as
// nothing checks them. The key names are what readers of the file depend on, and a few differ from
// the fields behind them.
std::string report_json(const BoxReport& r) {
  std::string s = "{";
  JsonOut j(s);
  j.text("name", r.name);
  j.text("model", r.model);
  j.text("card", r.card);
  j.number("data_port", r.data_port);
  j.number("rate", r.rate);
  j.number("inputs", r.inputs);
  j.number("outputs", r.outputs);
  j.text("latency_mode", r.low_latency ? "low" : "reserve");
  j.number("frames", r.frames);
  j.number("capture_sequence", r.capture_sequence);
  j.signed_number("elapsed_ms", r.elapsed_ms);

  j.open("owner", '{');
  j.number("state", r.owner.state);
  j.text("address", emu::ipv4_string(r.owner.address));
  j.number("port", r.owner.port);
  j.number("uid", r.owner.uid);
  j.close('}');

  j.open("claimants", '[');
  for (const Claimant& c : r.claimants) {
    j.open_element('{');
    j.text("address", emu::ipv4_string(c.endpoint.address));
    j.number("port", c.endpoint.port);
    j.number("claim_port", c.claim_port);
    j.number("uid", c.uid);
    j.close('}');
  }
  j.close(']');

  const BoxCounters& c = r.counters;
  j.open("counters", '{');
  j.number("rx_datagrams", c.rx_datagrams);
  j.number("rx_bytes", c.rx_bytes);
  j.number("rx_unknown", c.rx_unknown);
  j.number("rx_status", c.rx_status);
  j.number("claims", c.claims);
  j.number("releases", c.releases);
  j.number("rate_requests", c.rate_requests);
  j.number("echo_requests", c.echo_requests);
  j.number("latency_mode_requests", c.latency_mode_requests);
  j.number("playout_resets", c.playout_resets);
  j.number("control_other", c.control_other);
  j.number("claims_granted", c.claims_granted);
  j.number("claims_refreshed", c.claims_refreshed);
  j.number("claims_denied", c.claims_denied);
  j.number("claims_table_full", c.claims_table_full);
  j.number("claim_port_mismatches", c.claim_port_mismatches);
  j.number("releases_honoured", c.releases_honoured);
  j.number("releases_unsubscribed", c.releases_unsubscribed);
  j.number("releases_ignored", c.releases_ignored);
  j.number("owner_expired", c.owner_expired);
  j.number("rate_requests_honoured", c.rate_requests_honoured);
  j.number("rate_requests_current", c.rate_requests_current);
  j.number("rate_requests_rejected", c.rate_requests_rejected);
  j.number("rate_switches", c.rate_switches);
  j.number("playback_foreign", c.playback_foreign);
  j.number("status_sent", c.status_sent);
  j.number("echo_replies_sent", c.echo_replies_sent);
  j.number("capture_blocks", c.capture_blocks);
  j.number("capture_datagrams", c.capture_datagrams);
  j.number("capture_unsent_blocks", c.capture_unsent_blocks);
  j.number("capture_late_max_us", c.capture_late_max_us);
  j.number("direct_announces", c.direct_announces);
  j.number("send_failures", c.send_failures);
  j.number("pauses", c.pauses);
  j.number("scripted_lost_blocks", c.scripted_lost_blocks);
  j.number("scripted_lost_slices", c.scripted_lost_slices);
  j.number("port_moves", c.port_moves);
  j.number("port_move_failures", c.port_move_failures);
  j.close('}');

  j.open("faults", '{');
  j.number("dropped_blocks", r.faults.dropped_blocks);
  // The injector counts datagrams; the report calls them slices, since a capture block is cut into
  // several.
  j.number("dropped_slices", r.faults.dropped_datagrams);
  j.number("duplicated", r.faults.duplicated);
  j.number("reordered", r.faults.reordered);
  j.close('}');

  const PlaybackCounts& p = r.playback;
  j.open("playback", '{');
  j.number("datagrams", p.datagrams);
  j.number("malformed", p.malformed);
  j.number("blocks_complete", p.blocks_complete);
  j.number("blocks_incomplete", p.blocks_incomplete);
  j.number("missing_slices", p.missing_slices);
  j.number("sequence_gaps", p.sequence_gaps);
  j.number("late_slices", p.late_slices);
  j.number("geometry_changes", p.geometry_changes);
  j.number("rate_mismatches", p.rate_mismatches);
  j.number("frames", p.frames);
  j.number("nonsilent_blocks", p.nonsilent_blocks);
  j.real("peak", p.peak);
  // From here to sender_mtu the values describe the stream's shape and not counts; they share the
  // playback object with the counters above.
  j.number("channels", r.playback_shape.total_channels);
  j.number("slice_channels", r.playback_shape.slice_channels);
  j.number("block_frames", r.playback_shape.frames);
  j.number("sample_rate", r.playback_shape.rate);
  j.number("flags", r.playback_shape.flags);
  j.number("sender_mtu", r.playback_shape.sender_mtu);
  j.close('}');

  j.open("loopback", '{');
  j.boolean("enabled", r.loopback);
  j.number("delay_frames", r.loopback_delay_frames);
  j.number("frames_written", r.loopback_frames_written);
  j.number("resyncs", r.loopback_resyncs);
  j.close('}');

  j.open("times", '{');
  // The times and the marks' at_ns are signed fields and need signed_number.
  j.signed_number("last_release_ns", r.last_release_ns);
  j.signed_number("port_moved_ns", r.port_moved_ns);
  j.signed_number("first_claim_after_move_ns", r.first_claim_after_move_ns);
  j.close('}');

  j.open("capture_marks", '[');
  for (const CaptureMark& m : r.capture_marks) {
    j.open_element('{');
    j.signed_number("at_ns", m.at_ns);
    j.number("sent", m.sent);
    j.number("sequence", m.sequence);
    j.number("capture_before", m.capture_before);
    j.number("slice_channels", m.slice_channels);
    j.close('}');
  }
  j.close(']');
  s += '}';
  return s;
}

// Several lines, ending with a newline. snprintf cuts the text at 1023 characters, so a very long
// name costs the end of the summary and does not overrun the buffer. The casts make the 64-bit
// counters match %llu on platforms where uint64_t is unsigned long, and a new field needs its
// format and argument in the same position.
std::string report_summary(const BoxReport& r) {
  const BoxCounters& c = r.counters;
  char text[1024];
  std::snprintf(text, sizeof text,
                "kel-box-emu %s: port %u, %u Hz, %u in / %u out, %lld ms\n"
                "  owner: state %u %s:%u uid=%u, %zu claimant(s)\n"
                "  control: %llu claims (%llu granted, %llu denied), %llu releases, %llu rate requests "
                "(%llu switches), %llu echo requests\n"
                "  sent: %llu status, %llu capture blocks in %llu datagrams, %llu send failures\n"
                "  playback: %llu datagrams, %llu complete blocks, %llu incomplete, %llu foreign\n",
                r.name.c_str(), r.data_port, r.rate, r.inputs, r.outputs, (long long)r.elapsed_ms, r.owner.state,
                emu::ipv4_string(r.owner.address).c_str(), r.owner.port, r.owner.uid, r.claimants.size(),
                (unsigned long long)c.claims, (unsigned long long)c.claims_granted,
                (unsigned long long)c.claims_denied, (unsigned long long)c.releases,
                (unsigned long long)c.rate_requests, (unsigned long long)c.rate_switches,
                (unsigned long long)c.echo_requests, (unsigned long long)c.status_sent,
                (unsigned long long)c.capture_blocks, (unsigned long long)c.capture_datagrams,
                (unsigned long long)c.send_failures, (unsigned long long)r.playback.datagrams,
                (unsigned long long)r.playback.blocks_complete, (unsigned long long)r.playback.blocks_incomplete,
                (unsigned long long)c.playback_foreign);
  return text;
}

// One line without a newline, which the caller has to add. The time has one decimal: 12345 ms
// shows as 12.3 s. "lost" adds the blocks dropped by the fault injector to the scripted ones, so 3
// and 2 show as 5; single lost slices are not in it.
std::string report_progress_line(const BoxReport& r) {
  const BoxCounters& c = r.counters;
  const PlaybackCounts& p = r.playback;
  char text[512];
  std::snprintf(text, sizeof text,
                "[box %6.1f s] %s %u Hz, %u in / %u out, owner %s:%u | capture %llu blocks, %llu datagrams, "
                "lost %llu | playback %llu datagrams, %llu blocks, %llu incomplete, %llu missing slices, "
                "%llu gaps | loop %llu frames, %llu resyncs",
                double(r.elapsed_ms) / 1000.0, r.name.c_str(), r.rate, r.inputs, r.outputs,
                emu::ipv4_string(r.owner.address).c_str(), r.owner.port, (unsigned long long)c.capture_blocks,
                (unsigned long long)c.capture_datagrams,
                (unsigned long long)(r.faults.dropped_blocks + c.scripted_lost_blocks),
                (unsigned long long)p.datagrams, (unsigned long long)p.blocks_complete,
                (unsigned long long)p.blocks_incomplete, (unsigned long long)p.missing_slices,
                (unsigned long long)p.sequence_gaps, (unsigned long long)r.loopback_frames_written,
                (unsigned long long)r.loopback_resyncs);
  return text;
}

// Writes a temporary file beside the target and renames it over the path. On failure it returns
// false with the reason in *error, which must not be null, and an earlier report at the path stays
// as it was.
bool write_report_file(const std::string& path, const std::string& text, std::string* error) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused too, as are directories and devices
  // such as /dev/null. A path that does not exist yet passes.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *error = path + " exists and is not a regular file";
    return false;
  }
  // The same directory means the same file system, which rename needs to replace the target
  // atomically. The process id keeps two running emulators from writing to one temporary file.
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  // O_TRUNC clears a leftover of the same name, and O_NOFOLLOW makes the open fail if that name is
  // a symbolic link.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done. A signal that interrupts
  // it before any byte is written is retried.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of zero also counts as failure, which keeps the loop from spinning. The message is
    // built before close and unlink, since both can change errno.
    if (n <= 0) {
      *error = "cannot write " + temp + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    done += size_t(n);
  }
  // close can still report a delayed write error, so it comes first; when it fails, the rename is
  // skipped and the old report survives.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot put " + path + " in place: " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace kel::boxemu
