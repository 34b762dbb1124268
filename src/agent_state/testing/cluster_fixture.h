// Test fixtures of the cluster state: a valid desired state, and a builder of
// public states with config.ini slots (hosts, active flags, live status,
// running-since values), agents, managed hosts with zones. For tests only
// (target merrow::agent_state_testing); never linked into the agent.
//
//   auto f = ClusterFixture();                    // valid desired state, empty internal state
//   f.Mgmd(65, At("10.0.0.1").Started())
//    .Host("mgmd-0", "10.0.0.1", VireloInstallation::NDB_MGM, "zone-a");
//   bool down = f.internal().AreInErrorState();
//
//   auto running = ClusterFixture::Running();    // a whole cluster at its desired state
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent_state/state.h"
#include "base/logger.h"

namespace merrow::agent_state::testing {

using cloud_resources::VireloInstallation;

inline constexpr const char* kVireloVersion = "8.0.35";
inline constexpr const char* kMerrowVersion = "1.0";
inline constexpr const char* kRegion = "eu-north-1";
inline constexpr const char* kZoneA = "eu-north-1a";
inline constexpr const char* kZoneB = "eu-north-1b";

// A desired state that passes validation on its own: Id 1, running, one
// managed management host, MaxReplicationFactor 3 with 2 active replicas in
// 1 node group (2 managed data-node hosts), 2 managed MySQL-server hosts with
// 2 slots each (8 in all), 1 managed API host with 4 slots (8 in all), ports
// 1186/11860/3306, region kRegion, zones kZoneA and kZoneB, host types and
// storage for every node type, empty lists of backups and external nodes.
DesiredState ValidDesiredState();

// A UUID source for deterministic aliases: the n-th call (from 1) gives
// "%06x00-0000-4000-8000-%012x" of n, so aliases start "000001", "000002", ...
UuidSource SequentialUuids();

// A backup to the local-directory sink of tests.
Backup DockerBackup(uint32_t id, std::string testParameter = "param");

// One slot of the config.ini and what the internal state knows about it.
// Built fluently: At("10.0.0.1").Started().Group(0).Port(11860).
struct SlotSpec {
  std::optional<std::string> host;           // HostName; absent: none
  bool active = true;                        // NodeActive 1 or 0
  std::optional<VireloSlotStatus> status;    // live information; absent: none
  std::string version = kVireloVersion;      // RunningVireloVersion of the live information
  std::optional<LogicalClock> runningSince;  // VireloRunningSincePerSlot entry; absent: none
  std::optional<int64_t> nodeGroup;          // data nodes only
  std::optional<uint16_t> port;              // PortNumber / ServerPort / Port

  SlotSpec& Host(std::string h) { host = std::move(h); return *this; }
  SlotSpec& Inactive() { active = false; return *this; }
  SlotSpec& Status(VireloSlotStatus s) { status = s; return *this; }
  SlotSpec& Started() { return Status(VireloSlotStatus::STARTED); }
  SlotSpec& Version(std::string v) { version = std::move(v); return *this; }
  SlotSpec& RunningSince(LogicalClock c) { runningSince = c; return *this; }
  SlotSpec& Group(int64_t g) { nodeGroup = g; return *this; }
  SlotSpec& Port(uint16_t p) { port = p; return *this; }
};

// A slot on `host`.
inline SlotSpec At(std::string host) { return SlotSpec().Host(std::move(host)); }

// One agent of MerrowInfoPerIp: Agent(ip) is available at kMerrowVersion,
// running since 1; Agent(ip, AgentSpec().Unavailable()).
struct AgentSpec {
  bool available = true;
  std::string versionInstalled = kMerrowVersion;
  std::string versionRunning = kMerrowVersion;
  LogicalClock runningSince = 1;

  AgentSpec& Unavailable() { available = false; return *this; }
  AgentSpec& Installed(std::string v) { versionInstalled = std::move(v); return *this; }
  AgentSpec& Running(std::string v) { versionRunning = std::move(v); return *this; }
  AgentSpec& Since(LogicalClock c) { runningSince = c; return *this; }
};

class ClusterFixture {
 public:
  // A public state (NewPublicState) with ValidDesiredState(), an internal
  // state from NewInternalState and SequentialUuids(); no config.ini until a
  // slot is added or ini() is called.
  explicit ClusterFixture(base::LoggerPtr log = nullptr);

  // A cluster at its desired state for ValidDesiredState(), laid out as the
  // first config.ini would be:
  //   management  65 on 10.0.0.1:1186 (active), 66 on 10.0.0.1:1186 (inactive)
  //   data nodes  1 on 10.0.0.11, 2 on 10.0.0.12 (node group 0, port 11860),
  //               3 inactive on 10.0.0.11
  //   MySQL       67, 68 on 10.0.0.21 and 69, 70 on 10.0.0.22 (port 3306),
  //               71 to 74 inactive without host
  //   API         195 to 198 on 10.0.0.31, 199 to 202 inactive without host
  // Managed hosts "mgmd-0", "ndbd-0", "ndbd-1", "mysqld-0", "mysqld-1",
  // "api-0" with those IPs (zones A, A, B, A, B, A), their agents available
  // at kMerrowVersion running since 1, kVireloVersion installed everywhere,
  // every active slot STARTED at kVireloVersion and running since 1, the two
  // MySQL hosts REGISTERED with Consul, data-node and API states recorded.
  static ClusterFixture Running(base::LoggerPtr log = nullptr);

  PublicState& state() { return state_; }
  const PublicState& state() const { return state_; }
  InternalState& internal() { return *state_.InternalState; }
  DesiredState& desired() { return *state_.DesiredState; }
  // The config.ini, created on first use with NewIniFileWithDefaults and
  // NoOfReplicas = the desired MaxReplicationFactor.
  IniFile& ini();

  // Appends a slot (built with the kind's defaults) and records its live
  // information and running-since value from `want`.
  ClusterFixture& Mgmd(int64_t nodeId, SlotSpec want = {});
  ClusterFixture& Ndbd(int64_t nodeId, SlotSpec want = {});
  ClusterFixture& Mysqld(int64_t nodeId, SlotSpec want = {});
  ClusterFixture& Api(int64_t nodeId, SlotSpec want = {});
  // Sets the live information of a node id (with or without slot).
  ClusterFixture& Live(int64_t nodeId, VireloSlotStatus status, std::string version = kVireloVersion);
  // Sets the agent of a host.
  ClusterFixture& Agent(const std::string& ip, AgentSpec want = {});
  // Appends a managed host sized as the desired state asks for
  // `installation` (type, storage, region, open ports of its node type).
  ClusterFixture& ManagedVm(const VmAlias& alias, std::optional<std::string> ip, VireloInstallation installation,
                            std::optional<std::string> zone);
  // ManagedVm plus an available agent on its IP.
  ClusterFixture& Host(const VmAlias& alias, const std::string& ip, VireloInstallation installation,
                       std::optional<std::string> zone);

  // A copy of the state.
  PublicState Build() const { return state_; }

 private:
  void Record(int64_t nodeId, const SlotSpec& want);
  PublicState state_;
};

}  // namespace merrow::agent_state::testing
