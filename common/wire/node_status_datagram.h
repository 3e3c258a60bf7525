#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "common/wire/byte_order.h"

namespace kel::driver {

// "KEL_" as a little-endian u32 (wire bytes "_LEK").
inline constexpr uint32_t kNodeStatusMagic = 0x4B454C5F;
inline constexpr size_t kNodeStatusSize = 1016;
// Shortest status datagram a reader accepts (through the receive port at 332).
inline constexpr size_t kNodeStatusMinLength = 334;
inline constexpr uint32_t kNodeStatusVersionNoUid = 7;
inline constexpr uint32_t kNodeStatusVersionWithUid = 8;
inline constexpr size_t kNodeStatusMaxClients = 4;

inline constexpr uint8_t kNodeStatusFlagGoodbye = 0x01;
inline constexpr uint8_t kNodeStatusFlagInputRead = 0x02;

struct NodeStatusClient {
  char name[48];
  wire::Le32 pid;
};

// One supported-rate entry of a box (version 13 and later).
struct StageboxRateEntry {
  wire::Le32 rate;
  wire::Le16 inputs;
  wire::Le16 outputs;
};

// The 1016-byte KEL_ node status record: the common layout up to version 8 and the fields a box
// appends in versions 9 to 20, laid out byte for byte (alignment 1, multi-byte fields
// little-endian). Blocks named reserved are carried but not interpreted here.
struct NodeStatusDatagram {
  wire::Le32 magic;                         // 0
  wire::Le32 version;                       // 4
  uint8_t flags;                            // 8
  uint8_t client_count;                     // 9
  wire::Le16 rx_target_ms;                  // 10
  char node_name[32];                       // 12
  NodeStatusClient clients[kNodeStatusMaxClients];  // 44
  uint8_t reserved_bitmap[32];              // 252
  uint8_t hot_bitmap[32];                   // 284
  wire::Le32 channel_count;                 // 316
  wire::Le32 channel_count_again;           // 320
  uint8_t fixed_324;                        // 324: 0
  uint8_t fixed_325;                        // 325: 1
  wire::Le16 fixed_326;                     // 326: 1500
  wire::Le16 window_first;                  // 328
  wire::Le16 window_last;                   // 330
  wire::Le16 receive_port;                  // 332: a box's data port
  uint8_t verifier_active;                  // 334
  uint8_t verifier_locked;                  // 335
  wire::Le16 verifier_channel;              // 336
  wire::Le64 verifier_compared;             // 338
  wire::Le64 verifier_mismatched;           // 346
  wire::Le32 verifier_relocks;              // 354
  wire::Le32 verifier_last_realignment;     // 358
  wire::LeI64 verifier_total_realignment;   // 362
  wire::Le16 server_tag;                    // 370
  wire::Le16 reserved_372;                  // 372
  char build[24];                           // 374
  uint8_t node_uid[16];                     // 398
  uint8_t uid_source;                       // 414
  uint8_t uid_marker;                       // 415: 2 in version 8
  wire::Le16 field_416;                     // 416: 0xFFFF by default
  uint8_t reserved_418[6];                  // 418
  uint8_t reserved_424[24];                 // 424
  uint8_t reserved_448[21];                 // 448
  uint8_t byte_469;                         // 469: 1 by default
  uint8_t reserved_470[10];                 // 470
  uint8_t reserved_480[32];                 // 480
  char model[16];                           // 512
  uint8_t playout_byte;                     // 528
  uint8_t byte_529;                         // 529: 1 by default
  wire::Le16 input_channels;                // 530
  wire::Le16 output_channels;               // 532
  uint8_t reserved_534[10];                 // 534
  uint8_t rate_mask;                        // 544
  uint8_t rate_entry_count;                 // 545
  uint8_t reserved_546[4];                  // 546
  StageboxRateEntry rate_entries[6];        // 550
  uint8_t reserved_598[4];                  // 598
  uint8_t owner_address[4];                 // 602: IPv4, network byte order
  wire::Le16 owner_port;                    // 606
  uint8_t owner_state;                      // 608
  uint8_t reserved_609;                     // 609
  wire::Le32 owner_uid;                     // 610
  uint8_t reserved_614[4];                  // 614
  uint8_t reserved_618[16];                 // 618
  uint8_t reserved_634[32];                 // 634
  uint8_t reserved_666[32];                 // 666
  uint8_t latency_mode;                     // 698: 1 low, else reserve
  uint8_t reserved_699[13];                 // 699
  char card_name[48];                       // 712
  uint8_t reserved_760[256];                // 760
};

static_assert(sizeof(NodeStatusClient) == 52);
static_assert(sizeof(StageboxRateEntry) == 8);
static_assert(sizeof(NodeStatusDatagram) == kNodeStatusSize);
static_assert(alignof(NodeStatusDatagram) == 1);
static_assert(std::is_trivially_copyable_v<NodeStatusDatagram>);
static_assert(offsetof(NodeStatusDatagram, node_name) == 12);
static_assert(offsetof(NodeStatusDatagram, clients) == 44);
static_assert(offsetof(NodeStatusDatagram, reserved_bitmap) == 252);
static_assert(offsetof(NodeStatusDatagram, hot_bitmap) == 284);
static_assert(offsetof(NodeStatusDatagram, channel_count) == 316);
static_assert(offsetof(NodeStatusDatagram, fixed_326) == 326);
static_assert(offsetof(NodeStatusDatagram, receive_port) == 332);
static_assert(offsetof(NodeStatusDatagram, verifier_compared) == 338);
static_assert(offsetof(NodeStatusDatagram, verifier_total_realignment) == 362);
static_assert(offsetof(NodeStatusDatagram, server_tag) == 370);
static_assert(offsetof(NodeStatusDatagram, build) == 374);
static_assert(offsetof(NodeStatusDatagram, node_uid) == 398);
static_assert(offsetof(NodeStatusDatagram, uid_source) == 414);
static_assert(offsetof(NodeStatusDatagram, field_416) == 416);
static_assert(offsetof(NodeStatusDatagram, byte_469) == 469);
static_assert(offsetof(NodeStatusDatagram, model) == 512);
static_assert(offsetof(NodeStatusDatagram, playout_byte) == 528);
static_assert(offsetof(NodeStatusDatagram, input_channels) == 530);
static_assert(offsetof(NodeStatusDatagram, output_channels) == 532);
static_assert(offsetof(NodeStatusDatagram, rate_mask) == 544);
static_assert(offsetof(NodeStatusDatagram, rate_entry_count) == 545);
static_assert(offsetof(NodeStatusDatagram, rate_entries) == 550);
static_assert(offsetof(NodeStatusDatagram, owner_address) == 602);
static_assert(offsetof(NodeStatusDatagram, owner_port) == 606);
static_assert(offsetof(NodeStatusDatagram, owner_state) == 608);
static_assert(offsetof(NodeStatusDatagram, owner_uid) == 610);
static_assert(offsetof(NodeStatusDatagram, latency_mode) == 698);
static_assert(offsetof(NodeStatusDatagram, card_name) == 712);
static_assert(offsetof(NodeStatusDatagram, reserved_760) == 760);

// A client line of the status: a name (cut to 47 bytes) and a process id.
struct NodeStatusClientEntry {
  std::string_view name;
  uint32_t pid = 0;
};

// What a node puts into its status record; the writer cuts texts to their fields.
struct NodeStatusContent {
  bool goodbye = false;
  bool host_input_read = false;
  uint32_t rx_target_ms = 0;                // low 16 bits are sent
  std::string_view node_name;               // cut to 31 bytes
  const NodeStatusClientEntry* clients = nullptr;  // ranked; the first four are sent
  size_t client_count = 0;
  const uint8_t* hot_channels = nullptr;    // 256 marks, 1 = active; null = all quiet
  uint32_t channel_count = 0;
  uint16_t window_first = 0;
  uint16_t window_last = 0;
  uint16_t server_tag = 0;
  uint16_t receive_port = 0;
  bool verifier_active = false;
  bool verifier_locked = false;
  uint16_t verifier_channel = 0;
  uint64_t verifier_compared = 0;
  uint64_t verifier_mismatched = 0;
  uint64_t verifier_relocks = 0;            // low 32 bits are sent
  int64_t verifier_last_realignment = 0;    // low 32 bits are sent
  int64_t verifier_total_realignment = 0;
  std::string_view build;                   // the first 23 bytes are sent
  std::array<uint8_t, 16> node_uid{};
  uint8_t uid_source = 0;
};

// The record with every fixed value of a node's status (magic, version 7, bytes 325, 326, 416,
// 469, 529) and everything else zero.
NodeStatusDatagram node_status_defaults();
// True when a node uid is set: neither all zero nor all 0xFF.
bool node_uid_is_set(const uint8_t uid[16]);
// Builds the status record: version 8 with the uid when it is set, else version 7 with the uid
// bytes zero. Never fails; texts too long for their fields are cut.
NodeStatusDatagram build_node_status(const NodeStatusContent& content);
// The record as its 1016 wire bytes.
std::array<uint8_t, kNodeStatusSize> node_status_bytes(const NodeStatusDatagram& record);

enum class NodeStatusParseStatus : uint8_t {
  Ok,
  TooShort,  // null or below 334 bytes
  BadMagic,  // not KEL_
};

// A status record read from a peer. Fields of groups the datagram does not carry hold their
// default values.
struct NodeStatusReading {
  NodeStatusParseStatus status = NodeStatusParseStatus::TooShort;
  NodeStatusDatagram record{};
  bool verifier_valid = false;              // version >= 3 and length >= 400
  bool build_valid = false;                 // version >= 7 and length >= 400
  bool uid_valid = false;                   // version >= 8 and length >= 416
  bool ok() const { return status == NodeStatusParseStatus::Ok; }
};

// Reads a node status datagram of any version: at most its first 1016 bytes over the defaults,
// with the verifier, build and uid groups kept only when version and length carry them; texts
// are NUL-terminated and the client count is capped at 4. Bytes from 416 on are kept as received.
// Returns a reading whose status says why it was rejected; never reads past data + length.
NodeStatusReading parse_node_status(const uint8_t* data, size_t length);

}  // namespace kel::driver
