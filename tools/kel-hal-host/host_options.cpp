/*
 * Turns the command line into a HostOptions and holds the help text. The parser starts from the
 * defaults, walks the arguments once, and checks each value's syntax and range as it is read.
 * Rules that involve several options wait until the loop is over, so the order of the options does
 * not matter to them. The first problem ends parsing with an error text.
 */
#include "tools/kel-hal-host/host_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kel::halhost {
namespace {

// Reads a whole decimal number within min and max; *out is written only on success. A leading
// minus is refused up front because strtoull would accept it and wrap: "-1" would become
// 18446744073709551615.
bool parse_u64(const char* text, uint64_t min, uint64_t max, uint64_t* out) {
  if (!text || !*text || *text == '-' || *text == '+') return false;
  // strtoull sets errno on overflow but never clears it, so an older error would otherwise look
  // like a failure of this call.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // A character left at end means trailing text, so "12x" is refused and not read as 12.
  if (errno != 0 || *end != 0 || v < min || v > max) return false;
  *out = v;
  return true;
}

bool parse_double(const char* text, double min, double max, double* out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // strtod also accepts "inf" and "nan". The finite check matters most for NaN, which compares
  // false with both limits and would pass the range test.
  if (errno != 0 || *end != 0 || !std::isfinite(v) || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

// The text is written by hand, not built from the parser: a new option, default, range or exit
// code has to be changed here as well.
std::string host_usage() {
  return "usage: kel-hal-host [options]\n"
         "Loads the audio-server plug-in and drives it as the audio server does.\n"
         "  --plugin PATH          the plug-in (default: $KEL_PLUGIN_PATH, else ../driver/KelvaneAudio.so\n"
         "                         next to this program)\n"
         "  --list                 list the devices and their properties, then exit\n"
         "  --device ID            the device to run (default: the first in the plug-in's list)\n"
         "  --main-device          run the main device (object 2), which the plug-in does not list\n"
         "  --serve-clients        answer the device list and short IO runs for a second client on the local\n"
         "                         socket (KEL_HAL_CLIENTS_SOCKET or kel_hal_clients.sock in the temporary\n"
         "                         folder) while the plug-in is loaded; runs are refused while IO runs\n"
         "  --buffer FRAMES        set the device's IO buffer size first\n"
         "  --duration SECONDS     run IO for this long, paced in real time (default 5)\n"
         "  --lockstep CYCLES      run this many IO cycles back to back, without pacing\n"
         "  --tone HZ              play a sine on every output channel\n"
         "  --tone-level DBFS      its peak level (default -12)\n"
         "  --play WAV             play a WAV file (16/24-bit PCM or 32-bit float) on the outputs\n"
         "  --record WAV           record the inputs to a 32-bit float WAV file\n"
         "  --allow-start-failure  a refused StartIO ends the run without an error exit\n"
         "  --client-bundle ID     the bundle ID of the IO client (default org.kelvane.hal-host)\n"
         "  --client-id N          the client ID (default 1)\n"
         "  --no-realtime          do not ask for the real-time policy for the IO thread\n"
         "  --quiet                no per-second summary lines\n"
         "  --telemetry            read the plug-in's telemetry page every second ($KEL_DRIVER_SHM_PATH, else\n"
         "                         /tmp/kelvane_audio_telemetry_v1.shm): one more line a second, and the JSON\n"
         "                         summary carries every snapshot\n"
         "  --start-delay SECONDS  wait this long after Initialize before StartIO\n"
         "  --linger SECONDS       keep the plug-in loaded this long after StopIO (its transport keeps running)\n"
         "  --describe-at-end      read the run device again, with its channel names, after IO and the linger\n"
         "                         time (the JSON summary's final_device)\n"
         "  --json                 print a JSON summary on standard output (other lines go to standard error)\n"
         "Exit codes: 0 ok, 2 bad options or input file, 3 plug-in not loaded or initialized,\n"
         "4 no device or a setting refused, 5 StartIO refused, 6 IO failed.\n";
}

// argv must hold the options alone: the loop starts at index 0, where a program name would be
// refused as an unknown option. error may be null, out and help may not. After a false return *out
// can be partly filled in and should not be used.
bool parse_host_options(int argc, const char* const* argv, const std::string& default_plugin, HostOptions* out,
                        bool* help, std::string* error) {
  *out = HostOptions{};
  out->plugin_path = default_plugin;
  *help = false;
  // These flags record what was given on the command line, which the values alone cannot show
  // because they have defaults.
  bool have_duration = false;
  bool have_device = false;
  bool main_device = false;
  // Returns false so that a caller can store the message and leave in one statement.
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  for (int i = 0; i < argc; ++i) {
    // A null entry becomes an empty string, which matches no option and is refused as unknown.
    const std::string arg = argv[i] ? argv[i] : "";
    // Steps i past the value so the loop does not read it as an option. The value is taken
    // whatever it looks like, which is what lets "--tone-level -12" work.
    auto next = [&](const char** value) {
      if (i + 1 >= argc || !argv[i + 1]) return false;
      *value = argv[++i];
      return true;
    };
    const char* v = nullptr;
    uint64_t n = 0;
    // Help returns at once, before the checks after the loop, so it works without a plug-in path.
    // Later arguments are not read, but a bad one before it has already failed.
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return true;
    } else if (arg == "--list") {
      out->list = true;
    } else if (arg == "--json") {
      out->json = true;
    } else if (arg == "--allow-start-failure") {
      out->allow_start_failure = true;
    } else if (arg == "--no-realtime") {
      out->realtime = false;
    } else if (arg == "--quiet") {
      out->quiet = true;
    } else if (arg == "--telemetry") {
      out->telemetry = true;
    } else if (arg == "--serve-clients") {
      out->serve_clients = true;
    } else if (arg == "--main-device") {
      // Only noted here and applied after the loop, so it can be compared with --device whichever
      // comes first.
      main_device = true;
    } else if (arg == "--describe-at-end") {
      out->describe_at_end = true;
    } else if (arg == "--start-delay") {
      if (!next(&v) || !parse_double(v, 0.0, 3600.0, &out->start_delay_seconds))
        return fail("--start-delay needs seconds from 0 to 3600");
    } else if (arg == "--linger") {
      if (!next(&v) || !parse_double(v, 0.0, 3600.0, &out->linger_seconds))
        return fail("--linger needs seconds from 0 to 3600");
    } else if (arg == "--plugin") {
      if (!next(&v) || !*v) return fail("--plugin needs a path");
      out->plugin_path = v;
    } else if (arg == "--device") {
      // IDs are 32 bits wide, so the upper limit keeps the cast below from losing bits. 0 is
      // refused because it is Core Audio's unknown object.
      if (!next(&v) || !parse_u64(v, 1, 0xFFFFFFFFu, &n)) return fail("--device needs an object ID");
      out->device = AudioObjectID(n);
      have_device = true;
    } else if (arg == "--buffer") {
      if (!next(&v) || !parse_u64(v, 1, 65536, &n)) return fail("--buffer needs a frame count from 1 to 65536");
      out->buffer_frames = uint32_t(n);
    } else if (arg == "--duration") {
      if (!next(&v) || !parse_double(v, 0.001, 86400.0, &out->duration_seconds))
        return fail("--duration needs seconds from 0.001 to 86400");
      have_duration = true;
    } else if (arg == "--lockstep") {
      if (!next(&v) || !parse_u64(v, 1, 1000000000ull, &out->lockstep_cycles))
        return fail("--lockstep needs a cycle count from 1 to 1000000000");
    } else if (arg == "--tone") {
      if (!next(&v) || !parse_double(v, 0.001, 1000000.0, &out->tone_hz)) return fail("--tone needs a frequency in Hz");
    } else if (arg == "--tone-level") {
      if (!next(&v) || !parse_double(v, -200.0, 0.0, &out->tone_level_db))
        return fail("--tone-level needs a level in dBFS from -200 to 0");
    } else if (arg == "--play") {
      if (!next(&v) || !*v) return fail("--play needs a WAV file");
      out->play_path = v;
    } else if (arg == "--record") {
      if (!next(&v) || !*v) return fail("--record needs a WAV file");
      out->record_path = v;
    } else if (arg == "--client-bundle") {
      // An empty ID is accepted here, unlike the path options, which refuse an empty value.
      if (!next(&v)) return fail("--client-bundle needs an ID");
      out->client_bundle = v;
    } else if (arg == "--client-id") {
      if (!next(&v) || !parse_u64(v, 0, 0xFFFFFFFFu, &n)) return fail("--client-id needs a number");
      out->client_id = UInt32(n);
    } else {
      return fail("unknown option " + arg);
    }
  }
  // An accepted --tone is at least 0.001 Hz and an accepted --lockstep at least 1 cycle, so a test
  // above zero catches every given value.
  if (out->tone_hz > 0.0 && !out->play_path.empty()) return fail("--tone and --play cannot be combined");
  // Needs the flag, since the duration has a default and its value would not tell whether
  // --duration was given.
  if (out->lockstep_cycles > 0 && have_duration) return fail("--lockstep and --duration cannot be combined");
  if (main_device) {
    // Giving both is fine when --device names the main device itself.
    if (have_device && out->device != kMainDeviceObject) return fail("--main-device and --device name different devices");
    if (out->list) return fail("--main-device and --list cannot be combined");
    out->device = kMainDeviceObject;
    // Set only by --main-device: the same object chosen through --device alone leaves this flag as
    // it was.
    out->device_unlisted = true;
  }
  // Checked last because the default path may be empty and a --plugin anywhere on the line can
  // still supply one.
  if (out->plugin_path.empty()) return fail("no plug-in: give --plugin PATH or set KEL_PLUGIN_PATH");
  return true;
}

}  // namespace kel::halhost
