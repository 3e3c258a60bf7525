#pragma once
// One-shot exchanges over plain blocking TCP sockets with short time-outs (connected with
// platform::net::connect_with_timeout): send a whole request and take exactly one receive. Nothing here keeps state.
#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kel::driver {

// Sets the send and receive time-outs to timeout_ms, sends every byte of request, waits up to
// timeout_ms for data and takes one receive of at most max_reply bytes; the bytes received, empty
// on any failure or when the peer sent nothing in time. A reply split over segments arrives cut to
// the first receive.
std::string send_request_with_timeout(int fd, std::string_view request, int timeout_ms, size_t max_reply);

// Closes the descriptor held in fd unless it is -1; fd becomes -1.
void close_fd(int& fd);

}  // namespace kel::driver
