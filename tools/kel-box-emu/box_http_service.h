#pragma once
// The box's HTTP service: telemetry, health and card documents from the box's latest published
// report, its diagnostics routes, with scripted faults per path. One thread serves one connection at a time.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "tools/emu-support/http_service_loop.h"

#include "tools/kel-box-emu/box_diag_routes.h"
#include "tools/kel-box-emu/box_options.h"
#include "tools/kel-box-emu/box_report.h"

namespace kel::boxemu {

class BoxHttpService {
 public:
  static constexpr int kRequestDeadlineMs = kel::emu::HttpServiceLoop::kRequestDeadlineMs;
  static constexpr int kSilentHoldMs = kel::emu::HttpServiceLoop::kSilentHoldMs;
  static constexpr int kTrickleByteMs = 5;         // a trickled reply sends one byte this often
  static constexpr size_t kOversizeBytes = 1 << 20;

  // The options must outlive the service.
  explicit BoxHttpService(const BoxOptions& options);
  // Stops the service.
  ~BoxHttpService();
  BoxHttpService(const BoxHttpService&) = delete;
  BoxHttpService& operator=(const BoxHttpService&) = delete;

  // Listens on bind_address (network byte order, 0 for every address) at port and starts serving;
  // false with an error text when the port cannot be bound.
  bool start(uint32_t bind_address, uint16_t port, std::string* error);
  // Stops serving and joins the thread; harmless when not running.
  void stop();
  // The port bound by start().
  uint16_t port() const { return loop_.port(); }
  // Replaces the report the documents are built from; never waits: while a request reads the
  // report, this one is left out.
  void publish(const BoxReport& report);
  // The reply bytes for one request text (status line, head and body), as the service sends them,
  // for a request that came on a connection with the given ends; the fault for the path, when one
  // is scripted, is told through *fault.
  std::string reply_for(const std::string& request, const HttpFault** fault,
                        const kel::emu::HttpConnectionEnds& ends = {});
  // True once after an accepted reboot request has been answered.
  bool take_reboot_request() { return reboot_requested_.exchange(false); }

 private:
  kel::emu::HttpAnswer answer(const std::string& request, const kel::emu::HttpConnectionEnds& ends);

  const BoxOptions& options_;
  BoxDiagRoutes diag_routes_;  // logs, diagnostics, mixer, clock-anchor probe, scripted counters
  std::mutex report_mutex_;
  BoxReport report_;
  std::atomic<bool> reboot_requested_{false};
  kel::emu::HttpServiceLoop loop_;
};

}  // namespace kel::boxemu
