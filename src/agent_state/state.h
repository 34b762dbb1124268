// The replicated cluster state: PublicState with the InternalState that the
// leader observed and recorded and the DesiredState that the management
// service asks for, the records inside them, and the read-only queries over
// the internal and the desired state.
//
// JSON form (binding, byte for byte): keys are the member names in declared
// order; every member is written; an absent optional value, list or map is
// written as null, a present empty one as [] or {}; map keys are text in
// ascending byte order (node id "10" before "2"); enumerations are their
// text. Reading matches keys exactly, else without regard to case, ignores
// unknown keys, and fails as a whole on any bad value (a LogicalClock of -1
// or 2^32, a port above 65535, NumSlots 128, a float where an integer
// belongs, an unknown enumeration text). `Log` is never written or read.
//
// Ownership: a PublicState owns its parts; copies are independent. The one
// replicated instance lives in the state machine under its reader-writer
// lock; readers get a copy through a JSON round trip (PublicState::DeepCopy).
// The records carry no lock; the queries only read and may run on any thread
// that holds a copy or the read lock.
//
// Lists and maps that may be absent are std::optional; OrEmpty (nullable.h)
// reads an absent one as empty, Created makes it present before a write.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_state/backup.h"
#include "agent_state/cloud_resources/vms.h"
#include "agent_state/enums.h"
#include "agent_state/host_dialer.h"
#include "agent_state/link_probe.h"
#include "agent_state/nullable.h"
#include "agent_state/uuid.h"
#include "agent_state/virelo_node.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/result.h"
#include "config_virelo/ini_file.h"
#include "config_virelo/json_map.h"
#include "config_virelo/slot_changes.h"

namespace merrow::agent_state {

using cloud_resources::DesiredVm;
using cloud_resources::DesiredVms;
using cloud_resources::VireloInstallation;
using cloud_resources::VM;
using cloud_resources::VmAlias;
using cloud_resources::Vms;
using config_virelo::IniFile;
using config_virelo::NdbdSlotsDefault;

// Identity and build of the agent that leads.
struct LeaderAgentInfo {
  std::string Hostname;
  std::string Version;
  std::string CommitId;
  std::string BuildTime;

  bool operator==(const LeaderAgentInfo&) const = default;
  MERROW_FIELDS(LeaderAgentInfo, Hostname, Version, CommitId, BuildTime)
};

// The agent of one host as last polled.
struct AgentInfo {
  bool Available = false;  // the agent answered the last poll
  std::string VersionInstalled;
  std::string VersionRunning;
  LogicalClock RunningSince = 0;

  bool operator==(const AgentInfo&) const = default;
  MERROW_FIELDS(AgentInfo, Available, VersionInstalled, VersionRunning, RunningSince)
};

// Host IP -> agent. Every query gives new values and leaves the map as it is;
// lists come in ascending IP order.
class MerrowInfoPerIp : public config_virelo::JsonMap<std::string, AgentInfo> {
 public:
  using config_virelo::JsonMap<std::string, AgentInfo>::JsonMap;

  // All IPs.
  std::vector<std::string> GetIps() const;
  // All IPs (the keys, not the records).
  std::vector<std::string> Values() const { return GetIps(); }
  std::vector<std::string> GetAllAvailableIps() const;
  std::set<std::string> GetAllAvailableIpsMap() const;
  std::vector<std::string> GetAllUnavailableIps() const;
  // The entries whose Available equals `available`.
  MerrowInfoPerIp FilterAvailability(bool available) const;
  // The entries of the listed IPs that the map holds.
  MerrowInfoPerIp FilterIps(const std::vector<std::string>& ips) const;
  // Without the entries whose VersionInstalled / VersionRunning equals `version`.
  MerrowInfoPerIp ExcludeInstalledVersion(const std::string& version) const;
  MerrowInfoPerIp ExcludeRunningVersion(const std::string& version) const;
  // IPs whose RunningSince is lower than `clock`.
  std::vector<std::string> GetIpsStartedBefore(LogicalClock clock) const;
  // Whether `ip` has an entry with Available true.
  bool IsAvailable(const std::string& ip) const;
};

// The live state of one slot.
struct VireloSlotLiveInfo {
  VireloSlotStatus Status{};
  std::string RunningVireloVersion;  // the database version the slot runs

  bool operator==(const VireloSlotLiveInfo&) const = default;
  MERROW_FIELDS(VireloSlotLiveInfo, Status, RunningVireloVersion)
};

// Node id -> live state. Node-id lists come in ascending order.
class VireloSlotLiveInfoPerNodeId : public config_virelo::JsonMap<int64_t, VireloSlotLiveInfo> {
 public:
  using config_virelo::JsonMap<int64_t, VireloSlotLiveInfo>::JsonMap;

  // Status STARTED.
  std::vector<int64_t> GetConnectedSlotIds() const;
  // Status NOT_FOUND or NOT_CONNECTED (a STARTING slot is neither).
  std::vector<int64_t> GetDisconnectedSlotIds() const;
  // Some data node (node ids 1 to 64) is STARTED.
  bool IsVireloRunning() const;
  // Whether `nodeId` has an entry with status STARTED.
  bool IsStarted(int64_t nodeId) const;
};

struct VireloState {
  std::string MgmConnectionString;  // the management servers' connection string

  bool operator==(const VireloState&) const = default;
  MERROW_FIELDS(VireloState, MgmConnectionString)
};

// The configuration a data node was last started with. JSON nests the
// VireloState as an object under "VireloState".
struct NdbdState {
  agent_state::VireloState VireloState;
  NdbdSlotsDefault NdbdDefault;
  std::optional<std::vector<int64_t>> NdbdNodeIds;  // all data-node slots, in configuration order
  std::optional<std::vector<int64_t>> ApiNodeIds;   // all API slots, in configuration order

  bool operator==(const NdbdState&) const = default;
  MERROW_FIELDS(NdbdState, VireloState, NdbdDefault, NdbdNodeIds, ApiNodeIds)
};

// The configuration an API host was last given. The VireloState is embedded:
// MgmConnectionString stands in the ApiState object itself.
struct ApiState : VireloState {
  std::optional<std::vector<int64_t>> AssignedNodeIds;
  std::optional<std::vector<int64_t>> NdbdNodeIds;  // all data-node slots, in configuration order

  bool operator==(const ApiState&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("MgmConnectionString", self.MgmConnectionString);
    v("AssignedNodeIds", self.AssignedNodeIds);
    v("NdbdNodeIds", self.NdbdNodeIds);
  }
};

// The benchmark configuration written on one API host.
struct BenchConfig {
  std::optional<std::vector<std::string>> MySQLdIPs;      // distinct IPs of the active MySQL servers
  std::optional<std::vector<std::string>> MGMdAddresses;  // the active management servers' addresses

  bool operator==(const BenchConfig&) const = default;
  MERROW_FIELDS(BenchConfig, MySQLdIPs, MGMdAddresses)
};

using BenchConfigPerIp = std::map<std::string, BenchConfig>;
using NdbdStatePerNodeId = std::map<int64_t, NdbdState>;
using ApiStatePerIp = std::map<std::string, ApiState>;
using PostInitPerIp = std::map<std::string, bool>;
using ConsulStatusPerIp = std::map<std::string, ConsulStatus>;
using VireloRunningSincePerSlot = std::map<int64_t, LogicalClock>;
using VireloVersionInstalledPerIp = std::map<std::string, std::string>;

// What the leader observed and did.
//
// Terms of the queries: a slot is an entry of ConfigIni; its host is its host
// name (empty when absent); it is active when NodeActive is 1 (and only then). A host's
// agent is available when MerrowInfoPerIp holds the host's IP with Available
// true. A slot is started when SlotLiveInfoPerNodeId holds its node id with
// status STARTED. A managed host is usable when its Ip is present and its
// agent is available. No query fails: missing parts (no ConfigIni, absent
// maps, hosts without IP or zone, slots without node group) give empty or
// false results.
struct InternalState {
  base::LoggerPtr Log;  // never in JSON; set again after every decoding
  int64_t ReconciliationIterationsForDesiredState = 0;
  std::optional<Vms> ManagedVms;
  std::optional<VireloSlotLiveInfoPerNodeId> SlotLiveInfoPerNodeId;
  std::optional<agent_state::BenchConfigPerIp> BenchConfigPerIp;
  std::optional<agent_state::NdbdStatePerNodeId> NdbdStatePerNodeId;
  std::optional<agent_state::ApiStatePerIp> ApiStatePerIp;
  std::optional<agent_state::VireloRunningSincePerSlot> VireloRunningSincePerSlot;
  std::optional<agent_state::VireloVersionInstalledPerIp> VireloVersionInstalledPerIp;
  std::optional<agent_state::MerrowInfoPerIp> MerrowInfoPerIp;
  bool UserPrivilegesApiBenchmarkingGranted = false;
  std::optional<agent_state::PostInitPerIp> PostInitPerIp;
  std::optional<ConsulStatusPerIp> MySQLdConsulStatusPerIp;
  std::optional<Backups> OnDemandBackups;
  std::optional<Backup> RestoredFromBackup;
  std::optional<IniFile> ConfigIni;

  // The logger, or one that writes nothing when Log is null.
  base::Logger& Logger() const;

  // ---- queries ----

  // IsVireloRunning of SlotLiveInfoPerNodeId.
  bool IsVireloRunning() const;
  // The distinct hosts of the active, started MySQL-server slots whose agent
  // is available, in configuration order.
  std::vector<std::string> GetStartedMysqldIps() const;
  // The hosts of the active management slots whose agent is available, one
  // entry per slot: the started ones first, then, unless `mustBeStarted`, the
  // others; each group in configuration order.
  std::vector<std::string> GetPingableMgmdIps(bool mustBeStarted) const;
  // True, with an error log, when a configuration exists and
  // GetPingableMgmdIps(false) is empty.
  bool AreInErrorState() const;
  // The managed hosts whose Ip is present and is the IP of an available
  // agent, in ManagedVms order (placement takes the first suitable one).
  Vms GetUseableManagedVms() const;
  // VmAlias -> node ids: the started slots (by live-information entry, in
  // ascending node id) whose host is the IP of a usable managed host; with
  // `includeApisUnknownStatus` also every active API slot on such a host,
  // whatever its live status, each node id once. Several hosts with one IP:
  // the first in ManagedVms order gives the alias.
  std::map<VmAlias, std::vector<int64_t>> GetConnectedSlotIdsPerVmAlias(bool includeApisUnknownStatus) const;
  // The managed hosts, in ManagedVms order, whose alias is a key of
  // GetConnectedSlotIdsPerVmAlias(true).
  Vms GetManagedVmsInUse() const;
  // Availability zone -> node group -> number of started data nodes on usable
  // managed hosts.
  std::map<std::string, std::map<int64_t, int64_t>> GetNumActiveReplicasPerGroupPerAz() const;
  // The two above on GetConnectedSlotIdsPerVmAlias(true) already computed, so
  // that one check computes it once. (The replica count reads only data-node
  // ids, which that map holds as GetConnectedSlotIdsPerVmAlias(false) does:
  // node ids are unique across slot types.)
  Vms GetManagedVmsInUse(const std::map<VmAlias, std::vector<int64_t>>& connected) const;
  std::map<std::string, std::map<int64_t, int64_t>> GetNumActiveReplicasPerGroupPerAz(
      const std::map<VmAlias, std::vector<int64_t>>& connected) const;
  // Node group -> number of active, started data-node slots; groups without
  // one are absent.
  std::map<int64_t, int64_t> GetActiveReplicationPerNodeGroup() const;
  // Some node group of the configuration has no active, started data node.
  bool IsAnyNodeGroupDown() const;
  // No active MySQL-server slot is started (debug log at the first one that is).
  bool AreAllMysqldsDown() const;
  // The hosts of MySQLdConsulStatusPerIp that are not DEREGISTERED, whose
  // agent is available and that host no MySQL server of the configuration.
  std::vector<std::string> GetMySQLdIpsToDeregisterConsul() const;
  // The hosts of the configuration's MySQL servers, in configuration order,
  // whose agent is available and whose Consul entry is DEREGISTERED.
  std::vector<std::string> GetMySQLdIpsToReregisterConsul() const;
  // getVireloNodesFromIni of ConfigIni.
  VireloNodes GetVireloNodesFromIni() const { return getVireloNodesFromIni(ConfigIni); }

  // ---- slot changes of a plan (slot_planning.cpp) ----

  // One change per slot of ConfigIni, ordered by node id: a slot that
  // `nodeIdToVm` names moves to that node's Ip and is active, every other
  // slot is inactive (and keeps its host).
  config_virelo::SlotChanges generateSlotChanges(const std::map<int64_t, VireloNode>& nodeIdToVm) const;
  // `changes` without the parts that equal the slot as it is, and without
  // the changes that are then empty; order kept.
  config_virelo::SlotChanges filterApplyableSlotChanges(const config_virelo::SlotChanges& changes) const;
  // The three safety checks of a plan on ConfigIni, in order: no node group
  // down, not every MySQL server down, no blocking hosts.
  base::Status validateSlotChanges(const config_virelo::SlotChanges& changes) const;

  // JSON (state_json.cpp).
  void WriteJson(base::json::Writer& w) const;
  base::Status ReadJson(const base::json::Node& n);

  MERROW_FIELDS(InternalState, ReconciliationIterationsForDesiredState, ManagedVms, SlotLiveInfoPerNodeId,
                BenchConfigPerIp, NdbdStatePerNodeId, ApiStatePerIp, VireloRunningSincePerSlot,
                VireloVersionInstalledPerIp, MerrowInfoPerIp, UserPrivilegesApiBenchmarkingGranted, PostInitPerIp,
                MySQLdConsulStatusPerIp, OnDemandBackups, RestoredFromBackup, ConfigIni)
};

// The state the management service asks for.
struct DesiredState {
  LogicalClock Id = 0;  // each new one must be larger
  bool VireloRunning = false;
  LogicalClock VireloRunningSince = 0;  // slots running since a lower value are restarted
  std::string VireloVersion;
  std::string VireloDownloadLink;
  LogicalClock MerrowRunningSince = 0;  // agents running since a lower value are restarted
  std::string MerrowVersion;
  std::string MerrowDownloadLink;
  bool GrantUserPrivilegesApiBenchmarking = false;
  std::string BrimlakeNodeIp;  // set together with SearchDomain or not at all
  std::string SearchDomain;
  std::optional<Backups> OnDemandBackups;
  std::optional<Backup> RestoreFromBackup;
  std::optional<std::string> TotalMemoryConfig;  // required for an all-in-one host
  std::optional<VireloNodes> ExternallyManagedNodes;
  int64_t NumTotalMysqldSlots = 0;
  int64_t NumTotalApiSlots = 0;
  int64_t NumMysqldSlotsPerVm = 0;
  int64_t NumApiSlotsPerVm = 0;
  bool AllowRequestingTemporaryVms = false;
  bool AllowOfflineReconfiguration = false;
  bool IsAllInOneManagedVM = false;
  int64_t MaxReplicationFactor = 0;
  int64_t ActiveReplicationFactor = 0;
  int64_t NumNodeGroups = 0;
  int64_t NumManagedMgmdVms = 0;
  int64_t NumManagedMysqldVms = 0;
  int64_t NumManagedApiVms = 0;
  uint16_t DefaultMgmdPort = 0;
  uint16_t DefaultNdbdPort = 0;
  uint16_t DefaultMysqldPort = 0;
  std::string Region;
  std::optional<std::vector<std::string>> AvailabilityZones;
  std::string VmTypeMgmds;
  std::string VmTypeNdbds;
  std::string VmTypeMysqlds;
  std::string VmTypeApis;
  int64_t BlockStorageGiBPerMgmdVm = 0;
  int64_t BlockStorageGiBPerNdbdVm = 0;
  int64_t BlockStorageGiBPerMysqldVm = 0;
  int64_t BlockStorageGiBPerApiVm = 0;
  int64_t EphemeralStorageGiBPerNdbdVm = 0;

  // ---- derived values (desired_state.cpp) ----

  // MaxReplicationFactor x NumNodeGroups.
  int64_t GetTotalNumNdbdSlots() const;
  // ActiveReplicationFactor x NumNodeGroups.
  int64_t GetTotalNumNdbdVms() const;
  // GetTotalNumNdbdVms minus the external data nodes (may be negative).
  int64_t GetTotalNumManagedNdbdVms() const;
  // NumManagedMysqldVms plus the external MySQL servers.
  int64_t GetTotalNumMysqldVms() const;
  // NumManagedMysqldVms plus the distinct non-empty IPs of the external MySQL servers.
  int64_t GetTotalNumMysqldVmsKnownIps() const;
  // No managed host of any type is requested.
  bool NoManagedVmsRequested() const;
  // One external host and no managed host: true; external hosts otherwise:
  // false; no external host: IsAllInOneManagedVM.
  bool IsAllInOneVm() const;
  // The host is in another region or zone (or has none), or its type or
  // storage differs from what this state asks for `type`.
  bool ShouldVmBeReplaced(const VM& vm, VireloNodeType type) const;
  // Fails unless some MySQL server with a known IP is requested or, with
  // general.fallback-service-discovery on, some MySQL server at all.
  base::Status AssertMysqldVMsWithIpAvailable() const;
  // IP-less nodes for the requested managed hosts: management servers, data
  // nodes (plus NumNodeGroups with `withTemporaryNdbds`), MySQL servers (plus
  // one with `withTemporaryMysqld`), API nodes.
  VireloNodes CreateDummyManagedVireloNodes(bool withTemporaryNdbds, bool withTemporaryMysqld) const;
  // Node group -> replica indexes (0 to R - 1) that external data nodes take,
  // handed out from the last replica index and the last node group down.
  std::map<int64_t, std::set<int64_t>> GetReplicasTakenByExternal(int64_t replicationFactor) const;
  // Zone -> node group -> replicas placed there: replica r of group g goes to
  // zone r modulo the number of zones, unless an external node takes it.
  std::map<std::string, std::map<int64_t, int64_t>> GetNumReplicasPerGroupPerAz(int64_t replicationFactor) const;
  // Sorts, IN PLACE, ExternallyManagedNodes (SortVireloNodes),
  // OnDemandBackups (by Id) and AvailabilityZones (bytewise). Copies are
  // deep: sorting a copy leaves the original as it was.
  void SortAllFields();

  // ---- slots of the first config.ini (initial_ini.cpp) ----
  // Each takes the nodes of its own type from `nodes`, in list order, and
  // numbers its slots from the type's first node id.

  // Management slots 65 (and 66) for one or two management nodes, ranks 1
  // and 2; a single node gets an inactive slot 66 on its host with
  // DefaultMgmdPort. Fails when `nodes` hold no management node.
  base::Result<config_virelo::MgmdSlots> CreateInitialMgmdSlots(const VireloNodes& nodes) const;
  // For each MySQL-server node its slot count (NumSlots, else
  // NumMysqldSlotsPerVm) of active slots on its IP (no host for an empty
  // IP), then inactive slots without host up to NumTotalMysqldSlots.
  config_virelo::MysqldSlots CreateInitialMysqldSlots(const VireloNodes& nodes) const;
  // As for MySQL servers, with NumApiSlotsPerVm and NumTotalApiSlots; API
  // slots carry no port.
  config_virelo::ApiSlots CreateInitialApiSlots(const VireloNodes& nodes) const;

  // ---- validation (validation.cpp) ----

  // Checks this state, a candidate, on its own and against `old`, the
  // desired state it would replace (null when there is none); the first
  // failing rule decides and its text is the reason given to the management
  // service. Changes nothing. One rule dials every externally managed host
  // on grpc.listen-port through `dialer`, side by side from several threads
  // (so `dialer` must be thread-safe) within one 15 s deadline (skipped
  // under IsUnitTest); it needs no lock of the state, so
  // callers copy the two states and validate outside their lock.
  // Besides the declared rules, versions must be one path component,
  // BrimlakeNodeIp an IP address, SearchDomain and external node IPs host
  // names or addresses, TotalMemoryConfig free of control characters, and
  // no count negative or so large that its products overflow.
  base::Status Validate(const DesiredState* old, HostDialer& dialer) const;

  // JSON (state_json.cpp).
  void WriteJson(base::json::Writer& w) const;
  base::Status ReadJson(const base::json::Node& n);

  bool operator==(const DesiredState&) const = default;
  MERROW_FIELDS(DesiredState, Id, VireloRunning, VireloRunningSince, VireloVersion, VireloDownloadLink,
                MerrowRunningSince, MerrowVersion, MerrowDownloadLink, GrantUserPrivilegesApiBenchmarking,
                BrimlakeNodeIp, SearchDomain, OnDemandBackups, RestoreFromBackup, TotalMemoryConfig,
                ExternallyManagedNodes, NumTotalMysqldSlots, NumTotalApiSlots, NumMysqldSlotsPerVm,
                NumApiSlotsPerVm, AllowRequestingTemporaryVms, AllowOfflineReconfiguration, IsAllInOneManagedVM,
                MaxReplicationFactor, ActiveReplicationFactor, NumNodeGroups, NumManagedMgmdVms,
                NumManagedMysqldVms, NumManagedApiVms, DefaultMgmdPort, DefaultNdbdPort, DefaultMysqldPort, Region,
                AvailabilityZones, VmTypeMgmds, VmTypeNdbds, VmTypeMysqlds, VmTypeApis, BlockStorageGiBPerMgmdVm,
                BlockStorageGiBPerNdbdVm, BlockStorageGiBPerMysqldVm, BlockStorageGiBPerApiVm,
                EphemeralStorageGiBPerNdbdVm)
};

// The hosts of one kind that a managed-host delta asks for.
struct VmRequest {
  VireloNodeType nodeType = VireloNodeType::NDB_MGM;
  int64_t numVmsNeeded = 0;
  int64_t blockStorageGiB = 0;
  int64_t ephemeralStorageGiB = 0;
  std::string vmType;
  std::vector<uint16_t> openPorts;
  // Data-node hosts for one more replica than ActiveReplicationFactor.
  bool isTemporary = false;
  // The installations an existing host may have; a new host gets the first
  // of them in enumeration order.
  std::vector<VireloInstallation> acceptedInstallations;
};

// The two lists of a managed-host delta.
struct ManagedVmDelta {
  DesiredVms AdditionalVms;  // new hosts to request, in creation order
  Vms VmsToRemove;           // usable hosts that nothing needs, in usable-host order
};

// Puts back what PublicState::addPotentialManagedVms replaced in an internal
// state (ManagedVms and MerrowInfoPerIp, absent ones absent again). It runs
// once: when called, or else when destroyed, so that every way out of the
// caller's scope (returns and exceptions alike) restores the state. Moving
// it hands the duty over. The internal state must stay where it is (not be
// moved or destroyed) until then. A default-made one does nothing.
class PotentialManagedVmsUndo {
 public:
  PotentialManagedVmsUndo() = default;
  PotentialManagedVmsUndo(agent_state::InternalState& target, std::optional<Vms> managedVms,
                          std::optional<agent_state::MerrowInfoPerIp> merrowInfo);
  PotentialManagedVmsUndo(PotentialManagedVmsUndo&& o) noexcept;
  PotentialManagedVmsUndo& operator=(PotentialManagedVmsUndo&& o) noexcept;
  PotentialManagedVmsUndo(const PotentialManagedVmsUndo&) = delete;
  PotentialManagedVmsUndo& operator=(const PotentialManagedVmsUndo&) = delete;
  ~PotentialManagedVmsUndo() { (*this)(); }

  // Restores the remembered values; later calls do nothing.
  void operator()() noexcept;

 private:
  agent_state::InternalState* target_ = nullptr;
  std::optional<Vms> managed_vms_;
  std::optional<agent_state::MerrowInfoPerIp> merrow_info_;
};

// Alias -> the node types of the slots of its node ids (the first slot with
// each id in `ini`, in the order of GetAllSlots; no slots when null); every
// alias of `nodeIdsPerVmAlias` gets an entry, possibly empty, and a node id
// without slot adds nothing.
std::map<VmAlias, std::set<VireloNodeType>> GetNodeTypesPerManagedVm(
    const std::map<VmAlias, std::vector<int64_t>>& nodeIdsPerVmAlias, const config_virelo::IniFile* ini);

// `inUse`, followed by one placeholder host per entry of `toRequest` (in
// order): that record with the IP "managed-ip-" and the first five characters
// of its alias. Planning places nodes on these before the hosts exist.
Vms GetDummyIntermediateManagedVms(const Vms& inUse, const DesiredVms& toRequest);

// What DecideErrorState found out.
struct ErrorStateDecision {
  enum class Verdict {
    NotInError,
    InError,
    // In error unless an HTTP request to `link` gets any response.
    InErrorUnlessLinkResponds,
  };
  Verdict verdict = Verdict::NotInError;
  std::string link;  // VireloDownloadLink, for InErrorUnlessLinkResponds

  // The final answer once the link was probed (`linkResponded` is ignored
  // for the other verdicts); logs the error when the link did not respond.
  bool Conclude(bool linkResponded, base::Logger& log) const;
};

// A slot plan and the result of its safety checks (see
// PublicState::GenerateApplyableSlotChanges).
struct SlotPlan {
  config_virelo::SlotChanges Changes;
  base::Status Status;
};

// The whole replicated document.
//
// Operations on managed hosts, desired nodes, the first config.ini and the
// public-state queries need both InternalState and DesiredState; callers
// guarantee them. Without them the queries give empty or false results and
// the operations that return a Result fail; none faults. They read the
// document (addPotentialManagedVms alone changes it, until its undo), take no
// lock and perform no I/O; they log through Logger().
struct PublicState {
  base::LoggerPtr Log;  // never in JSON; set again after every decoding
  std::optional<agent_state::LeaderAgentInfo> LeaderAgentInfo;
  std::optional<agent_state::InternalState> InternalState;  // absent until the first reconciliation run
  std::optional<agent_state::DesiredState> DesiredState;    // absent until one is accepted
  std::optional<agent_state::ReconciliationState> ReconciliationState;
  std::optional<std::string> CurrentUserLog;
  std::optional<std::string> DeveloperErrorMessage;

  // The logger, or one that writes nothing when Log is null.
  base::Logger& Logger() const;

  // A copy made by a JSON round trip, as readers of the replicated state get
  // it; the copy (and its internal state) gets this state's logger. Fails
  // only when the state holds a value that cannot be stored (EncodePublicState).
  base::Result<PublicState> DeepCopy() const;

  // Where the aliases of new managed hosts get their UUIDs: NewRandomUuid
  // when empty. Never in JSON; DeepCopy keeps it.
  UuidSource Uuid;
  // The next UUID of Uuid (or a random one).
  std::string NewUuid() const;

  // ---- managed-host delta (managed_vm_delta.cpp) ----

  // The hosts that the desired state calls for, kind by kind (one
  // all-in-one host, or management, data-node, MySQL-server and API hosts),
  // compared with the usable managed hosts: fitting hosts are kept (those
  // with an IP of an active config.ini slot first), every other needed host
  // becomes a new DesiredVm with a fresh alias, and usable hosts that nothing
  // keeps are to be removed. `withTemporaryNdbds` asks for NumNodeGroups more
  // data-node hosts, `withTemporaryMysqlds` for one more MySQL-server host.
  // Fails when a new host of a kind other than data nodes is needed while the
  // desired state has no AvailabilityZones.
  base::Result<ManagedVmDelta> GetManagedVmDelta(bool withTemporaryNdbds, bool withTemporaryMysqlds) const;
  // One kind of GetManagedVmDelta: `request.numVmsNeeded` hosts as `request` describes them
  // (none for 0 or below). Data-node hosts take their zones from the replica
  // spread (for ActiveReplicationFactor, plus 1 with `isTemporary`); other
  // kinds go round robin over AvailabilityZones and fail without zones.
  // Appends the kept hosts to `allocatedVms`; returns the new ones.
  base::Result<DesiredVms> DefineAdditionalRequiredVms(const Vms& useableVms, DesiredVms& allocatedVms,
                                                       const VmRequest& request) const;
  // For a dry run of slot planning: when a config.ini exists, replaces the
  // internal state's ManagedVms by its usable hosts plus placeholders for the
  // hosts still to request (GetManagedVmDelta with the two switches), and
  // MerrowInfoPerIp by an available agent for each of them. Returns the undo
  // that puts both back (see PotentialManagedVmsUndo). Without a config.ini
  // it changes nothing. Fails, changing nothing, when the delta fails. Never
  // call it on the replicated state itself or on one another thread reads.
  base::Result<PotentialManagedVmsUndo> addPotentialManagedVms(bool withTemporaryNdbds, bool withTemporaryMysqlds);

  // ---- desired nodes (desired_nodes.cpp) ----

  // Every node the desired state asks for: ExternallyManagedNodes as given,
  // then the nodes placed on managed hosts, one per host: management servers,
  // then either the all-in-one data node and MySQL server (on the first
  // management server's host) or the data nodes, MySQL servers and API nodes.
  // Fails when a node cannot be placed: no suitable usable host, no
  // AvailabilityZones for a type placed round robin, or no managed
  // management server to carry the all-in-one nodes.
  base::Result<VireloNodes> GenerateDesiredVireloNodes(bool withTemporaryNdbds, bool withTemporaryMysqlds) const;
  // The placed nodes of one type; adds the chosen hosts' aliases to
  // `allocatedVms`. Fails as GenerateDesiredVireloNodes does.
  base::Result<VireloNodes> GenerateDesiredVireloNodesPerType(VireloNodeType type, std::set<VmAlias>& allocatedVms,
                                                              bool withTemporaryNdbds,
                                                              bool withTemporaryMysqlds) const;

  // ---- the first config.ini (initial_ini.cpp) ----

  // The first config.ini for the desired state: the defaults (for a restore
  // when RestoreFromBackup is set), NoOfReplicas = MaxReplicationFactor, and
  // the slots of the desired nodes without temporary hosts, with the spare
  // inactive slots. Fails when the desired nodes fail or a slot list cannot
  // be made (no management node; spare data-node slots due with no data
  // node, no node group or fewer spare slots than node groups).
  base::Result<IniFile> CreateInitialInifile() const;
  // Data-node slots 1... for the data nodes of `nodes`, with node groups from
  // the replica spread (managed hosts, by zone) or from the replica
  // positions that external data nodes take; then MaxReplicationFactor x
  // NumNodeGroups minus those as inactive spares on the first data node's
  // host, an equal share per node group.
  base::Result<config_virelo::NdbdSlots> CreateInitialNdbdSlots(const VireloNodes& nodes) const;

  // ---- public-state queries (public_state_queries.cpp) ----

  // The IPs of the managed hosts that have one (list order), then the
  // distinct non-empty IPs of the external nodes; an IP can appear in both.
  std::vector<std::string> AllAvailableIps() const;
  // The IPs of AllAvailableIps, in order, that carry no node of the current
  // config.ini.
  std::vector<std::string> UnusedVmIps() const;
  // ManagedVmsAtDesired holds and the nodes of the config.ini (or of the one
  // CreateInitialInifile would make) equal the desired nodes.
  bool VireloNodesAtDesired() const;
  // The active, not started slots (by live information, ascending node id)
  // on known, available hosts, API slots excepted; none while there is no
  // config.ini or the database is not desired to run.
  config_virelo::Slots GetSlotsToFix() const;
  // GetSlotsToFix is empty.
  bool AreSlotConnectionsAtDesired() const;
  // No managed host to request or remove; with AllowOfflineReconfiguration
  // also when they only exchange hosts one for one that differ in alias and
  // VM type alone. False when the delta fails.
  bool ManagedVmsAtDesired() const;
  // VireloNodesAtDesired and ManagedVmsAtDesired on a delta already computed
  // (GetManagedVmDelta(false, false)), so that one check computes it once.
  bool VireloNodesAtDesiredWith(const base::Result<ManagedVmDelta>& delta) const;
  bool ManagedVmsAtDesiredWith(const base::Result<ManagedVmDelta>& delta) const;
  // Every managed host carries a connected slot (always true while the
  // database is not desired to run).
  bool AreManagedVmsBeingUsed() const;
  bool AreManagedVmsBeingUsedWith(const std::map<VmAlias, std::vector<int64_t>>& connected) const;

  // ---- at-desired checks (at_desired.cpp) ----
  // Each reads the document, logs why it does not hold as warnings and
  // returns whether it holds. All but AreAtDesiredState and AreInErrorState
  // need both the internal and the desired state (false or empty without).
  // A per-node-id entry whose node id has no slot in ConfigIni is skipped; a
  // state without ConfigIni has no slots.

  // Holds without desired state; fails with only a desired state; otherwise
  // runs all 21 checks below (in the order listed), whatever each returns,
  // and logs one warning per failed check in that order.
  bool AreAtDesiredState() const;

  // Every available agent has MerrowVersion installed (running; running since
  // MerrowRunningSince or later), and every host of AllAvailableIps has an
  // agent entry. Unavailable agents are not counted.
  bool IsInstalledAgentVersionAtDesired() const;
  bool IsRunningAgentVersionAtDesired() const;
  bool IsAgentRunningSinceAtDesired() const;
  // Each managed host with connected slots (active API slots count) runs
  // one node type (several on the all-in-one host) and has the VM type and
  // storage the desired state asks for that type. Logs nothing.
  bool AreManagedVmsRunningCorrectNodeTypes() const;
  // Started data-node replicas per zone and node group match the desired
  // spread, or match it once each zone's counts are sorted.
  bool AreReplicasDistributedAcrossAzs() const;
  // The two above on GetConnectedSlotIdsPerVmAlias(true) already computed.
  bool AreManagedVmsRunningCorrectNodeTypesWith(const std::map<VmAlias, std::vector<int64_t>>& connected) const;
  bool AreReplicasDistributedAcrossAzsWith(const std::map<VmAlias, std::vector<int64_t>>& connected) const;
  // No started slot of `types` with a known host runs since a value lower
  // than VireloRunningSince (always true while the database is not desired
  // to run).
  bool VireloRunningSinceAtDesiredForTypes(const std::set<VireloNodeType>& types) const;
  bool VireloRunningSinceAtDesired() const;
  // Node id -> running version of the started management, data-node and
  // MySQL-server slots with a known host that run another version than
  // VireloVersion.
  std::map<int64_t, std::string> GetNodeIdsVireloVersionNotAtDesired() const;
  bool VireloVersionAtDesired() const;
  bool MgmdsVireloVersionAtDesired() const;
  // The config.ini memory setting equals the desired one.
  bool MgmdsConfigurationsAtDesired() const;
  // Every active data node with a recorded state runs the current connect
  // string (commas at both ends ignored) and memory setting.
  bool NdbdsConfigurationsAtDesired() const;
  // The on-demand backups equal the desired ones, in any order (absent
  // equals empty).
  bool BackupsAtDesired() const;
  // The restored backup is the one to restore from, by Id.
  bool RestoreFromBackupAtDesired() const;
  bool IsVireloRunningAtDesired() const;
  bool IsUserPrivilegesAtDesired() const;
  // The distinct hosts of the config.ini's nodes with an available agent that
  // have not run the post-init yet; empty unless BrimlakeNodeIp is set, the
  // database is desired to run and a config.ini exists.
  std::vector<std::string> GetIpsToRunPostInit() const;
  bool isPostInitAtDesired() const;
  bool isMySQLConsulRegistrationAtDesired() const;
  // Every active API host's benchmark configuration names the active
  // management servers and MySQL-server hosts (compared sorted).
  bool AreConfiguredBenchFilesAtDesired() const;
  // The six host-removal queries below are empty for AllAvailableIps.
  bool IsStateCleanedUp() const;
  // The keys of one per-host map of the internal state that are not in
  // `hosts`, in key order.
  std::vector<std::string> HostsToRemoveFromVireloState(const std::vector<std::string>& hosts) const;
  std::vector<std::string> HostsToRemoveFromAgentState(const std::vector<std::string>& hosts) const;
  std::vector<std::string> HostsToRemoveFromBenchState(const std::vector<std::string>& hosts) const;
  std::vector<std::string> HostsToRemoveFromApiState(const std::vector<std::string>& hosts) const;
  std::vector<std::string> HostsToRemoveFromPostInitState(const std::vector<std::string>& hosts) const;
  std::vector<std::string> HostsToRemoveFromMySQLdConsulState(const std::vector<std::string>& hosts) const;
  // Fails when the agent of an externally managed node's IP is known and not
  // available; a node without agent entry passes.
  base::Status assertExternallyManagedNodesAvailable() const;

  // ---- error state (error_state.cpp) ----

  // Whether reconciliation gives up on the current desired state, decided
  // without I/O as far as possible: in error, not in error, or "in error
  // unless the download link answers". The state machine decides under its
  // read lock, releases it, probes, then concludes.
  ErrorStateDecision DecideErrorState() const;
  // The whole decision, probing the link through `probe` when needed. Call
  // it only on a private copy or when waiting for the probe under the
  // caller's lock is acceptable.
  bool AreInErrorState(DownloadLinkProbe& probe) const;

  // ---- restart and temporary-host decisions (restart_decisions.cpp) ----
  // Each reads the document (AreMgmdNodesAtDesired works on a copy), logs
  // and returns a truth value; the checks they ask are asked in the order
  // listed and asking stops at the first that decides.

  // The management servers of the config.ini are the desired ones (placed
  // with the hosts still to come), by IP and port.
  bool AreMgmdNodesAtDesired() const;
  // The database runs and the running-since, version, memory setting,
  // data-node configuration or management-server check fails.
  bool IsRollingRestartRequired() const;
  bool IsAgentRollingRestartRequired() const;
  // With ActiveReplicationFactor at most 1, a rolling restart would take a
  // node group down on a host that stays.
  bool AreTemporaryNdbdsRequired() const;
  // A rolling restart would take the only MySQL server down on a host that
  // stays.
  bool AreTemporaryMysqldsRequired() const;
  bool AreTemporaryVmsRequired() const;

  // ---- slot planning (slot_planning.cpp) ----

  // The slot changes that make the active slots of the current config.ini
  // serve exactly the desired nodes (GenerateDesiredVireloNodes with the two
  // switches), ordered by node id, changes that change nothing left out.
  // Slots are never added or removed: existing node ids are re-pointed,
  // activated and deactivated. Without config.ini, or with one without
  // slots, the plan is empty. When a node cannot be placed or given slots,
  // Status holds that error and Changes is empty; otherwise Changes is the
  // plan and Status the result of its three safety checks (callers use the
  // plan only when Status is ok).
  SlotPlan GenerateApplyableSlotChanges(bool withTemporaryNdbds, bool withTemporaryMysqlds) const;
  // Node id -> the desired node its slot serves, for every node of `nodes`
  // (each gets slots of its own type and port: first those that need no
  // change, then inactive ones, then active ones whose node is not
  // connected, then any active one; data nodes within the replication
  // factor per node group and, on managed hosts, the replicas each zone may
  // hold). Fails when a node has no slot of its type and port or cannot be
  // filled.
  base::Result<std::map<int64_t, VireloNode>> reassignNodeIdsToVireloNodes(const VireloNodes& nodes) const;

  // ---- validation against the current state (current_state_validation.cpp) ----

  // Checks DesiredState, a candidate, against the cluster that InternalState
  // describes: restore, backups and privileges, node groups and slot totals,
  // ports, a dry run of the slot planning on the hosts to come, MySQL servers
  // in a rolling restart, temporary hosts and the post-init. Without
  // internal state only the restore and the slots a first start needs are
  // checked. Changes ManagedVms and MerrowInfoPerIp while the dry run lasts
  // and puts them back on every way out: call it only on a private copy.
  // Fails without a desired state.
  base::Status Validate();

  // JSON (state_json.cpp). WriteJson writes enumeration values outside their
  // tables as their unknown-integer text; EncodePublicState refuses them.
  void WriteJson(base::json::Writer& w) const;
  base::Status ReadJson(const base::json::Node& n);

  MERROW_FIELDS(PublicState, LeaderAgentInfo, InternalState, DesiredState, ReconciliationState, CurrentUserLog,
                DeveloperErrorMessage)
};

// A new public state: reconciliation state AT_DESIRED_STATE, leader
// information from general.agent-hostname (as it reads now, empty while the
// host name is still to be discovered) and the three build values, nothing
// else.
PublicState NewPublicState(base::LoggerPtr log);

// An empty internal state: count 0, ManagedVms and OnDemandBackups empty
// lists, SlotLiveInfoPerNodeId, BenchConfigPerIp, NdbdStatePerNodeId,
// ApiStatePerIp, MerrowInfoPerIp, PostInitPerIp and MySQLdConsulStatusPerIp
// empty maps; VireloRunningSincePerSlot, VireloVersionInstalledPerIp,
// RestoredFromBackup and ConfigIni absent.
InternalState NewInternalState(base::LoggerPtr log);

// The JSON text of the state. Fails, writing nothing, when some enumeration
// value lies outside its table (see CheckEnumerations), since that text could
// never be read back.
base::Result<std::string> EncodePublicState(const PublicState& state);
// Reads a JSON text; the state and its internal state get `log`. Besides the
// reading errors, fails when an enumeration member was left out (it would
// read as 0, which no table holds).
base::Result<PublicState> DecodePublicState(std::string_view text, base::LoggerPtr log);

}  // namespace merrow::agent_state
