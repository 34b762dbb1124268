// The node's timings and snapshot rules, and how they map onto the settings
// of the consensus library.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace merrow::raft {

using namespace std::chrono_literals;

// The node's timings, in the terms the rest of the agent uses.
struct Timings {
  // A follower that hears nothing from a leader for this long starts an
  // election.
  base::Duration heartbeat_timeout{};
  // A candidate that wins no election in this long starts another.
  base::Duration election_timeout{};
  // A leader sends to every follower at least this often, so that followers
  // learn of committed entries soon.
  base::Duration commit_timeout{};
  // How long a leader stays leader without hearing from a quorum.
  base::Duration leader_lease_timeout{};

  // The pause after bootstrapping a new group, so that the node can elect
  // itself: one heartbeat timeout plus one election timeout.
  base::Duration BootstrapWait() const { return heartbeat_timeout + election_timeout; }
};

// The timings of a unit-test program (name ending in ".test") or of any other.
Timings TimingsFor(bool unit_test);
// TimingsFor(configuration::IsUnitTest()).
Timings CurrentTimings();

// The library's two clocks. It has one election timeout for followers and
// candidates alike (randomised between 1x and 2x) and one heartbeat setting,
// which is the interval at which a leader sends to an idle follower (and the
// interval of its tick). A leader that has not heard from a quorum for one
// election timeout steps down; the library has no separate lease.
struct LibraryTimings {
  unsigned heartbeat_ms = 0;
  unsigned election_ms = 0;
  // A leader that sent a follower a snapshot and has heard nothing of it for
  // this long sends it again. (The library waits 30 s by default, and a lost
  // answer to a snapshot would hold up that follower's log for that long.)
  unsigned install_snapshot_ms = 0;
};

// election = the longer of the heartbeat and election timeouts, so that no
// election starts sooner than either allows; heartbeat = the shorter of a
// tenth of the heartbeat timeout and the commit timeout, so that a leader
// sends at least as often as both ask for; install_snapshot = five election
// timeouts.
LibraryTimings ToLibraryTimings(const Timings& t);

// Snapshots: taken at most once per interval and only once this many entries
// were applied since the last one; this many entries are kept behind it; the
// store keeps this many snapshots.
inline constexpr base::Duration kSnapshotInterval = 120s;
inline constexpr uint32_t kSnapshotThreshold = 8192;
inline constexpr uint32_t kTrailingLogs = 10240;
inline constexpr int kRetainSnapshots = 3;

}  // namespace merrow::raft
