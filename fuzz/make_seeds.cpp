// Writes the seed corpora under <dir>/<target>/ from the system's own
// encoders, so that each fuzz target starts from valid input:
//   make_seeds fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent_state/state.h"
#include "agent_state/testing/cluster_fixture.h"
#include "base/json.h"
#include "follower_actions/fa_v1/mgmds/config_ini.h"
#include "state_manager/actions.h"
#include "state_manager/state_tracker.h"

namespace {

using namespace merrow;

void Write(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  // The running cluster of the tests: small enough to fuzz quickly.
  const agent_state::PublicState running = agent_state::testing::ClusterFixture::Running().state();

  const agent_state::DesiredState desired = agent_state::testing::ValidDesiredState();
  Write(root / "desired_state_fuzz", "valid.json", base::json::Encode(desired));

  if (auto text = agent_state::EncodePublicState(running); text.ok()) {
    Write(root / "public_state_fuzz", "running.json", *text);
  }
  if (auto text = agent_state::EncodePublicState(agent_state::NewPublicState(nullptr)); text.ok()) {
    Write(root / "public_state_fuzz", "new.json", *text);
  }

  if (running.InternalState && running.InternalState->ConfigIni) {
    Write(root / "config_ini_fuzz", "running.ini", mgmds::RenderConfigIni(*running.InternalState->ConfigIni));
  }

  // Entries: byte 0 even, entries split at NUL. Snapshots: byte 0 odd.
  std::string entries = "e";
  auto add = [&](base::Result<std::string> e) {
    if (!e.ok()) return;
    entries += *e;
    entries.push_back('\0');
  };
  state_manager::setUserLog user_log{"a user log"};
  add(state_manager::EncodeEntry("setUserLog", &user_log));
  state_manager::setNewDesiredState new_desired{desired};
  add(state_manager::EncodeEntry("setNewDesiredState", &new_desired));
  state_manager::setReconciliationState reconciliation{agent_state::ReconciliationState::AT_DESIRED_STATE};
  add(state_manager::EncodeEntry("setReconciliationState", &reconciliation));
  state_manager::setInternalState internal{running.InternalState};
  add(state_manager::EncodeEntry("setInternalState", &internal));
  add(state_manager::EncodeEntry("setStateNil", static_cast<const state_manager::setStateNil*>(nullptr)));
  Write(root / "state_entry_fuzz", "entries", entries);
  state_manager::StateTracker tracker(base::Logger::NewNop());
  auto running_text = agent_state::EncodePublicState(running);
  if (running_text.ok() && tracker.Restore(*running_text).ok()) {
    if (auto snapshot = tracker.Snapshot(); snapshot.ok()) Write(root / "state_entry_fuzz", "snapshot", "s" + *snapshot);
  }
  return 0;
}
