// Small builders for slot and file fixtures in this package's tests.
#pragma once

#include <optional>
#include <string>

#include "config_virelo/ini_file.h"
#include "config_virelo/slots.h"

namespace merrow::config_virelo::testing {

// Turns a few positional arguments into a slot value, so that a test can write each slot as one
// call. The builders share no state: each fills a default-constructed slot and returns it by
// value, and an omitted optional argument is stored as std::nullopt.
inline MgmdSlot Mgmd(int64_t id, std::optional<std::string> host, std::optional<int64_t> active = std::nullopt,
                     std::optional<uint16_t> port = std::nullopt) {
  MgmdSlot s;
  s.NodeId = id;
  s.HostName = std::move(host);
  s.NodeActive = active;
  s.PortNumber = port;
  return s;
}

// The group stands before the host, and neither has a default: pass std::nullopt to leave one
// unset.
inline NdbdSlot Ndbd(int64_t id, std::optional<int64_t> group, std::optional<std::string> host,
                     std::optional<int64_t> active = std::nullopt) {
  NdbdSlot s;
  s.NodeId = id;
  s.NodeGroup = group;
  s.HostName = std::move(host);
  s.NodeActive = active;
  return s;
}

inline MysqldSlot Mysqld(int64_t id, std::optional<std::string> host, std::optional<int64_t> active = std::nullopt) {
  MysqldSlot s;
  s.NodeId = id;
  s.HostName = std::move(host);
  s.NodeActive = active;
  return s;
}

inline ApiSlot Api(int64_t id, std::optional<std::string> host, std::optional<int64_t> active = std::nullopt) {
  ApiSlot s;
  s.NodeId = id;
  s.HostName = std::move(host);
  s.NodeActive = active;
  return s;
}

}  // namespace merrow::config_virelo::testing
