/*
 * Picks the node's timings for tests or normal runs and derives the consensus library's
 * millisecond settings from them; the leader lease has no part in that conversion.
 */
#include "raft/settings.h"

#include <algorithm>

#include "configuration/configuration.h"

namespace merrow::raft {

Timings TimingsFor(bool unit_test) {
  Timings t;
  t.commit_timeout = 50ms;
  if (unit_test) {
    t.heartbeat_timeout = 100ms;
    t.election_timeout = 150ms;
    t.leader_lease_timeout = 80ms;
  } else {
    t.heartbeat_timeout = 1s;
    t.election_timeout = 1s;
    t.leader_lease_timeout = 500ms;
  }
  return t;
}

Timings CurrentTimings() { return TimingsFor(configuration::IsUnitTest()); }

LibraryTimings ToLibraryTimings(const Timings& t) {
  auto ms = [](base::Duration d) {
    return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  LibraryTimings out;
  // The cast drops fractions of a millisecond, so the floor of 1 keeps a tiny timeout from
  // becoming 0.
  out.election_ms = std::max(1u, ms(std::max(t.heartbeat_timeout, t.election_timeout)));
  // Outside tests, min(1s / 10, 50ms) gives 50; in tests, min(100ms / 10, 50ms) gives 10.
  out.heartbeat_ms = std::max(1u, ms(std::min(t.heartbeat_timeout / 10, t.commit_timeout)));
  // The library requires the heartbeat to be shorter than the election timeout.
  if (out.heartbeat_ms >= out.election_ms) out.heartbeat_ms = std::max(1u, out.election_ms / 2);
  out.install_snapshot_ms = 5 * out.election_ms;
  return out;
}

}  // namespace merrow::raft
