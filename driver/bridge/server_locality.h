#pragma once
// Whether the mixer server runs on this host, and the server address the bridge reads from its
// configured text.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/net/interface_table.h"

namespace kel::driver {

// The interface table for a refresh flag (kel::net::get_interface_table in the bridge).
using InterfaceTableSource = std::function<std::shared_ptr<const net::InterfaceTable>(bool refresh)>;

// Where the mixer server is, as far as the bridge knows.
struct ServerLocality {
  bool is_local = false;       // the server runs on this host
  bool address_known = false;  // a server address (or a text naming this host) is configured
};

// The configured server text as the bridge reads it: cut at its first NUL byte and trimmed of
// spaces, tabs, carriage returns and newlines at both ends.
std::string_view trimmed_server_text(std::string_view text);

// The server address (network byte order) for a configured text: "localhost" is 127.0.0.1, an
// empty text and "auto" are 0, otherwise the dotted quad; 0 when the text does not parse.
uint32_t parse_server_address(std::string_view text);

// Classifies the server: the texts "127.0.0.1" and "localhost" are local and known at once;
// otherwise address 0 is unknown, 127.x.x.x is local, and any other address is local when one of
// the host's interfaces holds it (the table is asked, with refresh, only then; null counts as empty).
ServerLocality classify_server_locality(std::string_view server_ip, uint32_t server_address,
                                        const InterfaceTableSource& interface_table);
// The same against the process-wide interface table.
ServerLocality classify_server_locality(std::string_view server_ip, uint32_t server_address);

}  // namespace kel::driver
