/*
 * Maps a host name to a numeric id or an address, and an address back to its host.
 */
#include "raft/identity.h"

#include "configuration/configuration.h"
#include "raft/raft_c.h"

namespace merrow::raft {

RaftId NumericIdOf(std::string_view server_id) {
  // A view need not end in NUL; the copy does.
  std::string name(server_id);
  RaftId id = raft_digest(name.c_str(), 0);
  return id == 0 ? 1 : id;
}

std::string ServerAddressOf(std::string_view host) { return configuration::GetServerGRPCAddress(host); }

std::string ServerIdFromAddress(std::string_view address) {
  // Searching from the end keeps colons inside the host: "[::1]:70" gives "[::1]".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, colon));
}

}  // namespace merrow::raft
