#pragma once
// The PTP version 2 messages the engine sends and reads, over UDP: a 34-byte common header, then
// the body. Pure functions on byte buffers; nothing here keeps state.
#include <array>
#include <cstddef>
#include <cstdint>

#include "driver/bridge/ptp_dataset.h"

namespace kel {

// messageType, the low nibble of byte 0.
enum class PtpMessageType : uint8_t {
  kSync = 0,
  kDelayReq = 1,
  kFollowUp = 8,
  kDelayResp = 9,
  kAnnounce = 11,
};

inline constexpr size_t kPtpHeaderLength = 34;
inline constexpr size_t kPtpSyncLength = 44;       // also Follow_Up and Delay_Req
inline constexpr size_t kPtpDelayRespLength = 54;
inline constexpr size_t kPtpAnnounceLength = 64;
inline constexpr size_t kPtpMaxMessageLength = 64;  // the longest message sent
inline constexpr uint8_t kPtpVersion = 2;
inline constexpr uint8_t kPtpTimeSourceInternalOscillator = 0xA0;

// sourcePortIdentity (clockIdentity then portNumber) as it stands on the wire.
using PtpPortIdentity = std::array<uint8_t, 10>;

// What the common header says.
struct PtpHeader {
  uint8_t message_type = 0;    // low nibble of byte 0
  uint8_t version = 0;         // low nibble of byte 1
  uint16_t message_length = 0;
  uint8_t domain = 0;
  uint64_t clock_identity = 0;  // bytes 20-27 read as a little-endian number
  PtpPortIdentity source_port{};  // bytes 20-29 unchanged
  uint16_t sequence_id = 0;       // bytes 30-31, big-endian
  uint8_t control = 0;
  int8_t log_interval = 0;
};

// What a Delay_Resp body says.
struct PtpDelayResponse {
  int64_t receive_ns = 0;           // the master's receive time of the request
  PtpPortIdentity requesting_port{};  // bytes 44-53 unchanged
};

// Who sends: the clock identity (written little-endian into every header, port number 1) and
// the domain (its low byte is written).
struct PtpSender {
  uint64_t clock_identity = 0;
  uint32_t domain = 0;
};

// The port identity this engine writes into its headers for clock_identity.
PtpPortIdentity ptp_port_identity(uint64_t clock_identity);

// Reads the common header; false when fewer than 34 bytes are given.
bool parse_ptp_header(const uint8_t* data, size_t length, PtpHeader& out);
// Reads the time stamp at bytes 34-43 (48-bit seconds, 32-bit nanoseconds, both big-endian) as
// nanoseconds; false when the message is shorter than 44 bytes, the nanoseconds are 10^9 or more,
// or the value does not fit a signed 64-bit nanosecond count.
bool parse_ptp_timestamp(const uint8_t* data, size_t length, int64_t& ns);
// Reads a Delay_Resp body; false when shorter than 54 bytes or its time stamp is invalid.
bool parse_ptp_delay_resp(const uint8_t* data, size_t length, PtpDelayResponse& out);
// Reads the grandmaster data set of an Announce; false when shorter than 64 bytes.
bool parse_ptp_announce(const uint8_t* data, size_t length, PtpDataset& out);

// Writes ns (negative counts as 0) as a time stamp at out[0..9]: seconds in 6 bytes (the first
// always 0), then nanoseconds in 4, big-endian.
void write_ptp_timestamp(uint8_t* out, int64_t ns);

// Each encoder writes one whole message into out and returns its length; 0 when capacity is short.
// Sync with the origin time stamp.
size_t encode_ptp_sync(const PtpSender& from, uint16_t sequence, int8_t log_interval, int64_t origin_ns,
                       uint8_t* out, size_t capacity);
// Follow_Up with the precise origin time stamp of the Sync of the same sequence.
size_t encode_ptp_follow_up(const PtpSender& from, uint16_t sequence, int8_t log_interval, int64_t precise_origin_ns,
                            uint8_t* out, size_t capacity);
// Delay_Req with the origin time stamp.
size_t encode_ptp_delay_req(const PtpSender& from, uint16_t sequence, int64_t origin_ns, uint8_t* out,
                            size_t capacity);
// Delay_Resp to the request in request (at least 34 bytes; its sequenceId and sourcePortIdentity
// are copied unchanged) with the request's receive time; 0 when request is shorter.
size_t encode_ptp_delay_resp(const PtpSender& from, const uint8_t* request, size_t request_length,
                             int64_t receive_ns, uint8_t* out, size_t capacity);
// Announce offering the sender as grandmaster with the two priorities and the fixed clock quality.
size_t encode_ptp_announce(const PtpSender& from, uint16_t sequence, int8_t log_interval, uint8_t priority1,
                           uint8_t priority2, uint8_t* out, size_t capacity);

}  // namespace kel
