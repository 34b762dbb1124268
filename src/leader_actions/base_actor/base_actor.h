// BaseActor: the toolkit object that every leader actor holds a pointer to.
// The worker makes two: one for the reconciliation actors and one for the
// observation actors, so setting the progress through any actor of a list
// sets it for the whole list. It holds no connection, credential or cache:
// every operation reads the replicated state afresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_state/state.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/result.h"
#include "leader_actions/base_actor/action_output.h"
#include "leader_actions/base_actor/backup_metadata.h"
#include "leader_actions/base_actor/parallel.h"

namespace grpc {
class Channel;
}
namespace fa_v1 {
class VmData;
enum ChangeNodeParams_commandKind : int;
}
namespace merrow::state_manager {
class StateManager;
}
namespace merrow::sinks {
class SinkFactory;
}

namespace merrow::base_actor {

using GrpcConn = std::shared_ptr<grpc::Channel>;
// Looks a host name up and gives its addresses in the resolver's order.
using HostResolver = std::function<base::Result<std::vector<std::string>>(const std::string& hostname)>;

// The polls below fan out over hosts on tasks that may outlive the call
// (a version poll returns at the first failing host): they keep the object
// alive through shared_from_this, so an object that polls must be owned by a
// shared_ptr.
class BaseActor : public std::enable_shared_from_this<BaseActor> {
 public:
  // Everything the object works with, given whole at its construction.
  struct Parts {
    base::LoggerPtr log;
    std::shared_ptr<state_manager::StateManager> stateManager;
    // Whether the object serves the reconciliation actors (its user log
    // lines carry the progress and are logged at info level) or the
    // observation actors.
    bool reconciliation = false;
    // The context the actions run under (see Walk).
    base::ContextPtr walk;
    // The clock that measures the overall limits of the polls and waits and
    // the sleeper of their pauses. Both must outlive every poll and wait.
    // The remote calls stay bound by real-time limits, except that a wait's
    // status call is cut to what is left of the wait's limit on this clock.
    base::Clock& clock;
    base::Sleeper& sleeper;
    // The factory of the sinks the backup actors use (in the agent the one
    // the start-up made). It must outlive this object's work.
    std::shared_ptr<sinks::SinkFactory> sinks;
    // The resolver of the service-discovery name (in the agent the host's,
    // utils::ResolveHost). The look-up blocks for as long as it takes.
    HostResolver resolve;
  };

  // Throws std::invalid_argument when a part is missing (no state manager,
  // walk, sinks or resolver): that is a programming error.
  explicit BaseActor(Parts parts);

  // The context the actions run under: every limit of a follower call or a
  // fan-out that an actor or an operation without a context of its own
  // starts is derived from it. A running action is never cut short, so it
  // ends only with the worker that made it, never during a walk.
  const base::ContextPtr& Walk() const { return walk_; }

  // A copy of the replicated state.
  base::Result<agent_state::PublicState> GetState() const;

  void SetTimeProgressSoFar(uint8_t progress) { time_progress_so_far_.store(progress); }
  uint8_t TimeProgressSoFar() const { return time_progress_so_far_.load(); }

  // Stores "<progress prefix>: <message>" as the user log. A failure is
  // logged, not passed on.
  void LogToUser(const std::string& message);
  template <class... A>
  void LogToUserf(std::string_view format, const A&... a) {
    LogToUser(base::Sprintf(format, a...));
  }
  // Stores the developer error message. A failure is logged, not passed on.
  void LogToDeveloper(const std::string& message);

  // The text LogToUser stores for `message` at the current progress.
  std::string UserLogText(const std::string& message) const;

  // Dials the follower on `ip` and records in the replicated state whether
  // it was reachable (only the host's Available flag changes). The caller
  // owns the connection and drops it when its call is done.
  base::Result<GrpcConn> CreateAuthenticatedGrpcConnSetState(const std::string& ip);

  // ---- agent, version and host polls (polls.cpp) ----
  //
  // Every host is asked over its own connection, on its own task, and every
  // dial records the host's reachability. The overall limits depend on the
  // reconciliation state: while it is set and is not
  // WORKING_TOWARDS_DESIRED_STATE (the leader idles) they are short (agent
  // poll 30 s, version poll 180 s), otherwise long (120 s, 600 s).

  // Asks every known agent (the hosts of MerrowInfoPerIp, then
  // AllAvailableIps, each once) for its versions and running-since value,
  // retrying 5 s apart until the overall limit. A host that never answers is
  // given its stored record with Available false; the poll itself fails only
  // when the state cannot be read.
  base::Result<agent_state::MerrowInfoPerIp> PollAllAgentsInfo();
  // PollAllAgentsInfo merged over the stored MerrowInfoPerIp and stored.
  base::Status PollAndUpdateAllAgentsInfo();
  // Stores a fresh agent poll, then fails when more than `allowedBehind`
  // agents are unavailable or off the desired agent version or running-since
  // value.
  base::Status AssertAllAgentInfos(int allowedBehind);
  // The installed database version of each host, asked once each; any host
  // that fails fails the whole poll.
  base::Result<std::map<std::string, std::string>> GetVireloVersions(const std::vector<std::string>& ips);
  // Pings every host of AllAvailableIps, 5 s apart, until each answers or
  // 600 s have passed; an answer marks the host available.
  base::Status AssertDesiredVmsAvailability();
  // Asks each host once for its agent information and stores every answer,
  // an unreachable host as its stored record with Available false.
  base::Status UpdateAgentInfos(const std::vector<std::string>& ips);
  // Memory and CPU figures of each distinct non-empty host.
  base::Result<std::map<std::string, ::fa_v1::VmData>> GetVmData(const std::vector<std::string>& ips);
  // The desired TotalMemoryConfig, as it is.
  base::Result<std::optional<std::string>> GetNewTotalMemoryConfig(const agent_state::IniFile& ini,
                                                                   const agent_state::DesiredState& desired) const;

  // ---- slot states (slot_states.cpp) ----

  // Asks the usable management servers, started ones first, one after
  // another until one answers, for the status of every node it knows, and
  // replaces the stored slot live information with the answer. Succeeds
  // without asking anyone when there is no config.ini or no usable
  // management server. On any failure the stored information stays.
  base::Status CheckAllSlotStates();

  // ---- config.ini creation and distribution (config_ini.cpp) ----
  //
  // The replicated ConfigIni is the only source of the cluster
  // configuration; hosts receive it as the JSON of the IniFile and render
  // config.ini from it. Nothing is ever read back from a host.

  // The first configuration for an initial start: the one the desired state
  // asks for, with AdjustIniParams applied. Records nothing; the initial
  // start records it once the management servers have been started.
  base::Result<agent_state::IniFile> CreateInitialIniFile();
  // Copies the desired TotalMemoryConfig (absent stays absent) into the
  // data-node default section. Never fails.
  base::Status AdjustIniParams(agent_state::IniFile& ini, const agent_state::DesiredState& desired) const;
  // Sends `ini` to every management-server host (with a stored
  // configuration: the usable management servers of it, started first;
  // without: the managed hosts made for management servers, then the
  // external management nodes) and records it with setConfigIni once every
  // host has accepted it. A failed host leaves the stored configuration as
  // it was.
  base::Status SaveConfigIni(const agent_state::IniFile& ini);

  // ---- slot start, stop and wait (slot_start_stop.cpp) ----
  //
  // One follower call per dial; every call has its own limit, counted from
  // the context the operation receives (StartSlot and StopSlot pass one
  // without deadline). The waits ask the named management server about the
  // slot every 3 s and record what they learn (live information, running
  // since); their overall limits are measured on the actor's clock, and a
  // wait ends at its limit only through the status call that then fails.
  // A MySQL-server slot is started only through StartAndWaitForMysqld; API
  // slots have nothing to start, stop or wait for.

  // Starts a management-server or data-node slot (no wait); an API slot
  // succeeds at once; any other type fails with "node type %s for node id
  // %d is not supported".
  base::Status StartSlot(const config_virelo::SlotIntf& slot, bool initial, const agent_state::IniFile& ini);
  // Mgmd.Start on `ip` with the JSON of `ini` (65 s). Records nothing.
  base::Status StartMgmd(const base::ContextPtr& ctx, const std::string& ip, int64_t nodeId,
                         const agent_state::IniFile& ini, bool initial);
  // Ndbd.Start on `ip` (900 s), then records the data node's configuration
  // state (updateNdbdSlotState).
  base::Status StartNdbd(const base::ContextPtr& ctx, const std::string& ip, int64_t nodeId,
                         const std::string& mgmConnectionString, bool initial);
  // StartSlot, then WaitStart on `mgmdIp` (300 s for a management server,
  // the wait's own 4 h for a data node).
  base::Status StartAndWaitForSlot(const std::string& mgmdIp, const config_virelo::SlotIntf& slot, bool initial,
                                   const agent_state::IniFile& ini);
  // Stops the slot's process on its host; a MySQL-server slot is
  // deregistered from service discovery first. A slot whose host agent is
  // unavailable is skipped silently (success), one without host with a
  // warning.
  base::Status StopSlot(const config_virelo::SlotIntf& slot);
  // Mgmd.Stop (65 s) / Ndbd.Stop (3600 s) on the slot's host. Record nothing.
  base::Status StopMgmd(const base::ContextPtr& ctx, const config_virelo::SlotIntf& slot);
  base::Status StopNdbd(const base::ContextPtr& ctx, const config_virelo::SlotIntf& slot);
  // StopSlot, then WaitStop on `mgmdIp` (API slots: no wait).
  base::Status StopAndWaitForSlot(const config_virelo::SlotIntf& slot, const std::string& mgmdIp);
  // Polls `mgmdIp` until it reports the slot started (then records running
  // since = desired Id and STARTED), not found (records NOT_FOUND, fails),
  // or a status call fails; at most 4 h within `ctx`.
  base::Status WaitStart(const base::ContextPtr& ctx, const std::string& mgmdIp, const config_virelo::SlotIntf& slot);
  // Polls `mgmdIp` until it reports the slot not connected (records
  // NOT_CONNECTED), not found (records NOT_FOUND, fails), or a status call
  // fails; at most 40 min.
  base::Status WaitStop(const std::string& mgmdIp, const config_virelo::SlotIntf& slot);
  // For a node found in its start phases (one this walk did not start):
  // polls `mgmdIp` every 3 s while it reports the slot Starting, at most 4 h
  // within `ctx`. Started records STARTED with the reported version and
  // answers true; NotConnected (the start failed or was given up) records
  // NOT_CONNECTED and answers false; NotFound records NOT_FOUND and fails;
  // any other answer is asked again. A failed status call fails the wait;
  // that is how it ends at its limit. The running-since clock is left as
  // it is. In the test modes the start is taken as finished (STARTED at the
  // host's installed version).
  base::Result<bool> WaitWhileStarting(const base::ContextPtr& ctx, const std::string& mgmdIp,
                                       const config_virelo::SlotIntf& slot);

  // ---- MySQL server start, stop and Consul registration (mysqld_ops.cpp) ----
  //
  // One MySQL server per host serves all of the host's MySQL-server slots;
  // their live information and running-since are recorded for all at once.

  // Starts the MySQL server of `ip` for its active slots in `state`'s
  // configuration, waits until it answers queries (asking the host every
  // 2 s over one connection, for as long as `ctx` allows, or 1200 s when
  // `ctx` has no deadline), and, when the platform head node is set,
  // re-registers it with Consul.
  base::Status StartAndWaitForMysqld(const base::ContextPtr& ctx, const std::string& ip,
                                     const agent_state::PublicState& state);
  // Asks the host to register its MySQL server with Consul again (180 s)
  // and records the Consul status it reports.
  base::Status ReregisterMySQLd(const base::ContextPtr& ctx, const std::string& ip);
  // Deregisters the MySQL server of the slot's host from Consul, then stops
  // it (300 s). A failed deregistration leaves the server running.
  base::Status StopMySQLd(const base::ContextPtr& ctx, const config_virelo::SlotIntf& slot, bool ignoreFailure);
  // Asks the host to deregister its MySQL server from Consul (120 s) and
  // records the Consul status it reports; a server still registered fails.
  base::Status DeregisterMySQLd(const base::ContextPtr& ctx, const std::string& ip);

  // ---- software installation (software.cpp) ----
  //
  // A follower installs a version under its per-product mutex and reports
  // success; only then is the host's installed version recorded (under
  // state-transformation test mode it is recorded without any call). Nothing
  // is restarted. A fan-out that fails early cancels nothing: a host that
  // finishes afterwards still records its version.

  // Installs the agent `version` from `downloadLink` on every host at once:
  // 900 s for the whole fan-out, 840 s for each host's call.
  base::Status InstallNewAgentParallel(const std::vector<std::string>& ips, const std::string& downloadLink,
                                       const std::string& version);
  // Installs the database `version` from `downloadLink` on every host: at once
  // (6000 s for the fan-out, 1800 s per call), or host by host (1800 s per
  // call, no overall limit, the first failure ends the walk) in the container
  // test mode when the hosts are not detached. Logs its duration on every
  // way out.
  base::Status InstallNewVireloAll(const std::vector<std::string>& ips, const std::string& downloadLink,
                                   const std::string& version);

  // ---- post-init of new hosts (post_init.cpp) ----

  // Runs the platform join on each host of GetIpsToRunPostInit, one after
  // another with a pause of 3 s after each (none when detached); the first
  // failure ends the walk and is returned unchanged. Nothing to do: no
  // message, no call.
  base::Status PostInitNewNodesToBrimlakeCluster();
  // Asks `ip` to join the platform whose head node is `headNodeIp` (600 s
  // within `ctx`) and records that it did. An empty head-node address does
  // nothing and succeeds.
  base::Status BrimlakePostInit(const base::ContextPtr& ctx, const std::string& ip, const std::string& headNodeIp,
                                const std::string& searchDomain);

  // ---- slot layout changes (slot_layout.cpp) ----
  //
  // The cluster's layout is edited through a started management server, one
  // node command at a time; after each command the stored configuration is
  // changed in exactly that field and distributed (SaveConfigIni), so it
  // always equals what the management servers were last told. The started
  // management servers are read once per operation; a slot's management
  // client is the first of them, skipping the slot's own host for a
  // management-server slot. When moving or deactivating slots, the list
  // follows the operation's own steps: a host whose management slot it has
  // deactivated or moved is no client for the later changes, and a
  // management server it has started and seen started on its new host is
  // one. The first failure ends an operation; nothing is undone. An empty
  // started list, a node id without slot in the stored configuration or a
  // slot without a qualifying management client fails the operation before
  // any call for that change.

  // Moves active slots to the hosts of their IP-only changes: a slot's old
  // host is stopped once per node type, then each slot is deactivated,
  // re-addressed and activated; when the last slot of a type has reached its
  // new host, that host's node is started initially (a MySQL server through
  // its readiness wait) and the host joins the data platform.
  base::Status ChangeActiveSlots(const config_virelo::SlotChanges& isActiveChangeIpChanges);
  // Re-addresses (when the change carries an IP) and activates idle slots,
  // all through the first started management server, starts each host's
  // node once its last slot of a type has arrived, and finally runs the
  // post-init of every host that still needs it.
  base::Status ChangeIdleSlots(const config_virelo::SlotChanges& activationChanges);
  // Stops each slot's node (once per node type and host; a management
  // server is not stopped, its deactivation ends it), deactivates the slot
  // and, when the change carries an IP, re-addresses it.
  base::Status DeactivateSlots(const config_virelo::SlotChanges& deactivationChanges);
  // Sends one node command for `change` to the management server on
  // `mgmdIp` (600 s) and saves the stored configuration with that one field
  // changed. Activate and Deactivate need ChangeNodeActiveTo, ChangeIp needs
  // ChangeIpTo; any other command, or a change without its field, is refused
  // before anything is sent. Under state-transformation test mode nothing is
  // sent but the configuration is saved as usual.
  base::Status ApplyAndSaveSlotChange(const std::string& mgmdIp, const config_virelo::SlotChange& change,
                                      ::fa_v1::ChangeNodeParams_commandKind command);

  // ---- second looks at hosts recorded unavailable (second_look.cpp) ----
  //
  // One dropped connection marks a host unavailable; before a decision that
  // would give such a host up, these ask it again.

  // Pings each host, all at once, 5 s apart until it answers or `within` has
  // passed; an answer records the host available. Returns the hosts that
  // answered, in input order. Under state-transformation test mode nobody is
  // asked and nothing answers.
  std::vector<std::string> PingAgain(const std::vector<std::string>& ips, base::Duration within);
  // The installed database version of each host, asked once each and all at
  // once within the version poll's limit; a host that fails is logged and
  // left out of the answer instead of failing the others.
  std::map<std::string, std::string> GetVireloVersionsOfEach(const std::vector<std::string>& ips);

  // ---- slot restart (restart_slot.cpp) ----

  // Restarts one slot of the stored config.ini (never as an initial start)
  // while the rest of the cluster keeps running. The stop and the start are
  // confirmed through a started management server other than the slot itself
  // (a MySQL server's start by its own host); without one, pauses of 45 s
  // stand in and the start is awaited on the first pingable management
  // server for at most 180 s. A MySQL-server slot is not touched without
  // such a management server. A data node is not stopped while a data node
  // of its node group is recorded as still starting: that start is waited
  // for first (WaitWhileStarting). A stop that leaves a node group without a
  // started data node fails the restart before the start in test mode and is
  // logged as an error otherwise; all MySQL servers down is only a warning.
  // Nothing is undone after a failure.
  base::Status RestartSlot(const config_virelo::SlotIntf& slot);

  // ---- MySQL server discovery (service_discovery.cpp) ----

  // `mysqldIps` unchanged (order, repeats and empty entries kept), followed
  // by each address that service discovery answers for the MySQL servers'
  // name and that is not yet in the list, once, in the answer's order. An
  // answer is only as trustworthy as the DNS that gave it, so an address
  // that is not a host of this deployment (a key of MerrowInfoPerIp) is
  // logged and dropped. Never fails: with discovery switched off
  // (general.fallback-service-discovery), a failed look-up, an empty answer
  // or an unreadable state the result is the input. The look-up blocks for
  // as long as the resolver takes.
  base::Result<std::vector<std::string>> LoadMySQLdWithServiceDiscovery(const std::vector<std::string>& mysqldIps);

  // ---- backup metadata (backup_metadata.cpp) ----

  // The factory of the sinks the backup actors use.
  sinks::SinkFactory& Sinks() const { return *sinks_; }

  // Reads and decodes the backup's metadata document from `sink` within 60 s
  // (the caller built the sink and destroys it). Sink and decoding errors
  // are returned unchanged. Under state-transformation test mode no sink is
  // touched: the document of the desired restore source with data nodes
  // [1 2 3] and databases [database1 database2].
  base::Result<VireloBackupMetadata> FetchBackupMetadata(sinks::Sink& sink, const agent_state::Backup& backup);

  base::Clock& Clock() const { return clock_; }
  base::Sleeper& Sleeper() const { return sleeper_; }

  const base::LoggerPtr Log;
  const std::shared_ptr<state_manager::StateManager> StateManager;

 private:
  const bool reconciliation_;
  const base::ContextPtr walk_;
  std::atomic<uint8_t> time_progress_so_far_{0};
  base::Clock& clock_;
  base::Sleeper& sleeper_;
  const HostResolver resolve_;
  const std::shared_ptr<sinks::SinkFactory> sinks_;
};

// The management servers a slot restart may ask, judged on the state before
// the stop.
struct RestartClient {
  std::vector<std::string> pingable;  // GetPingableMgmdIps(false)
  // pingable without the slot's own host when the slot is a management server
  std::vector<std::string> usable;
  // the first usable one whose management server is started, if any
  std::optional<std::string> client;
};
RestartClient ChooseRestartClient(const agent_state::InternalState& internal, const config_virelo::SlotIntf& slot);

}  // namespace merrow::base_actor
