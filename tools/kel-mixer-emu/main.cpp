// kel-mixer-emu: a mixer server emulator speaking the server's side of the bridge protocol.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <string>

#include "tools/emu-support/emulator_main.h"
#include "tools/emu-support/http_service_loop.h"
#include "tools/kel-mixer-emu/mixer_diagnostics_routes.h"
#include "tools/kel-mixer-emu/mixer_emulator.h"
#include "tools/kel-mixer-emu/mixer_module_routes.h"
#include "tools/kel-mixer-emu/mixer_options.h"
#include "tools/kel-mixer-emu/monotonic_mixer_clock.h"

int main(int argc, char** argv) {
  using namespace kel::mixeremu;
  static_assert(kExitUsage == 2 && kExitOk == 0, "the codes emulator_main returns");
  return kel::emu::emulator_main<MixerOptions>(
      argc, argv, {"kel-mixer-emu", &parse_mixer_options, &mixer_usage},
      [](const MixerOptions& options, std::atomic<bool>& stop) {
        MonotonicMixerClock clock;
        // Both route objects are declared before the HTTP loop because its handler holds
        // references to them; destruction runs in reverse, so they outlast it.
        MixerDiagnosticsRoutes routes(options.http, clock);
        MixerModuleRoutes module_routes(options.modules);
        kel::emu::HttpServiceLoop http([&routes, &module_routes](const std::string& request,
                                                                 const kel::emu::HttpConnectionEnds&) {
          // Module routes get the first claim on a request; the diagnostics routes take the rest
          // and answer 404 for a path they neither know nor have a fault for.
          return MixerModuleRoutes::serves(request) ? module_routes.answer(request) : routes.answer(request);
        });
        std::string error;
        // A failed start costs only the diagnostics: the message is printed and the emulator still
        // runs.
        if (options.http.port != 0 && !http.start(htonl(INADDR_LOOPBACK), options.http.port, &error))
          std::fprintf(stderr, "kel-mixer-emu: no HTTP diagnostics: %s\n", error.c_str());
        MixerEmulator emulator(options, clock, stderr);
        // Depends on the configured port, not on whether the HTTP start succeeded, so the reports
        // carry the modules object even after a failed start.
        if (options.http.port != 0) emulator.set_modules_report([&module_routes] { return module_routes.report_json(); });
        return emulator.run(stop);
      });
}
