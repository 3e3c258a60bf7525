#pragma once
// One HTTP/1.1 exchange with the local mixer server's module endpoints on 127.0.0.1, bounded in
// time and size so that an absent, hung or trickling server cannot hold a module job.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kel::driver::modules {

inline constexpr char kMixerModulesPath[] = "/api/modules";
inline constexpr char kMixerReloadPath[] = "/api/modules/reload";
inline constexpr char kMixerPeerVersionsPath[] = "/api/modules/peer-versions";

struct MixerRequestLimits {
  int connect_ms = 300;           // wait for the connection
  int io_ms = 400;                // each send and each read
  int overall_ms = 5000;          // the whole exchange
  size_t reply_cap = 1048575;     // no further read once more bytes than this have arrived
};

// The request bytes for the method, path and body, naming the port in the Host header; the
// x-kel-token header only when token is non-empty.
std::string mixer_request_text(const std::string& method, const std::string& path, const std::string& body,
                               uint16_t port, const std::string& token);

// Sends request to 127.0.0.1:port and reads the reply until the server closes; true when a status
// line with a positive code was read. connected tells whether a TCP connection was made; status
// and reply_body are 0 and empty unless a reply was read. Port 0 sends nothing. When given,
// connect_timed_out tells whether the connection was still pending when its wait ran out (something
// may listen there but did not take it in time), as opposed to refused or failed at once.
bool mixer_exchange(uint16_t port, const std::string& request, const MixerRequestLimits& limits, bool& connected,
                    int& status, std::string& reply_body, bool* connect_timed_out = nullptr);

// The exchange with the mixer server at the port and token of the environment (read afresh);
// nothing is sent when the environment moves the port out of range.
bool mixer_server_request(const std::string& method, const std::string& path, const std::string& body,
                          bool& connected, int& status, std::string& reply_body, bool* connect_timed_out = nullptr);

}  // namespace kel::driver::modules
