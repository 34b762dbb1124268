// Raft entries and snapshots as the state machine applies and restores them.
// The first byte chooses: a snapshot to restore, or a run of entries (split
// at NUL bytes) to apply in order. A snapshot the tracker takes must restore.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/logger.h"
#include "state_manager/state_tracker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace merrow;
  if (size == 0) return 0;
  static const base::LoggerPtr log = base::Logger::NewNop();
  state_manager::StateTracker tracker(log);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    if (!tracker.Restore(rest).ok()) return 0;
  } else {
    while (!rest.empty()) {
      const size_t end = rest.find('\0');
      (void)tracker.Apply(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  auto snapshot = tracker.Snapshot();
  if (!snapshot.ok()) return 0;
  state_manager::StateTracker other(log);
  if (!other.Restore(*snapshot).ok()) std::abort();
  return 0;
}
