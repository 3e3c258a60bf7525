#pragma once
// stagebox-listen [PORT] [--once]: a small HTTP server that files the reports boxes push to it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "cli/commands/stagebox_report_store.h"

namespace kel::cli {

struct StageboxListenArguments {
  uint16_t port = 5106;
  bool once = false;
};

struct StageboxListenLimits {
  std::chrono::milliseconds receive_timeout{3000};        // each wait for data from a peer
  std::chrono::milliseconds connection_deadline{30000};   // a whole connection
  std::chrono::milliseconds accept_wait{200};             // how often the running flag is read
  std::string store_root;                                 // empty: the default store root
  ReportStoreQuota quota;                                 // what the store may hold
  // Whether a peer (IPv4, network byte order) may push; empty: loopback or a local wired subnet.
  std::function<bool(uint32_t)> peer_allowed;
};

// The listener's port and single-report flag from argv[2] on: "--once" exactly sets the flag; a
// decimal number (the whole argument) from 1 to 65535 is the port (the last one wins); anything else is ignored.
StageboxListenArguments parse_stagebox_listen_arguments(int argc, const char* const* argv);

// True for a loopback address or one inside the subnet of a local wired interface.
bool is_local_report_peer(uint32_t address);

// The process's running flag of the listener, cleared by SIGINT and SIGTERM.
std::atomic<bool>& stagebox_listen_running();

// The SIGINT and SIGTERM handler: clears the running flag, nothing else.
void handle_stop_signal(int signal_number);

// Serves pushed reports on the port until running is false or, with once, one report is stored;
// returns 0 then, 1 when the listening socket cannot be set up.
int serve_stagebox_reports(const StageboxListenArguments& arguments, const StageboxListenLimits& limits,
                           std::atomic<bool>& running, std::ostream& out, std::ostream& err);

// Runs stagebox-listen for argv with the stop handlers installed; returns the exit status.
int run_stagebox_listen(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace kel::cli
