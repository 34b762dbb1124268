// Who a server is. The server id of an agent is its host name; the consensus
// library wants a number, which is derived from the name here and nowhere
// else; the address is "<host name>:<gRPC port>", so the name can always be
// read back from an address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace merrow::raft {

using RaftId = uint64_t;

// The library's numeric id of the server named `server_id`: the last 8 bytes
// of a SHA-1 digest of the name, never 0. The same name gives the same number
// on every host and in every build.
RaftId NumericIdOf(std::string_view server_id);

// The address of the server `host`: the host, a colon and the agent's gRPC
// port from the configuration.
std::string ServerAddressOf(std::string_view host);

// The server id (host name) inside an address: everything before the last
// colon; the whole text when there is no colon.
std::string ServerIdFromAddress(std::string_view address);

}  // namespace merrow::raft
