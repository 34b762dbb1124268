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
#include "leader_actions/base_actor/parallel.h"

namespace grpc {
class Channel;
}
namespace fa_v1 {
class VmData;
}
namespace merrow::state_manager {
class StateManager;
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
  BaseActor(base::LoggerPtr log, std::shared_ptr<state_manager::StateManager> stateManager, bool reconciliation)
      : Log(std::move(log)), StateManager(std::move(stateManager)), reconciliation_(reconciliation) {}

  // The clock that measures the overall limits of the polls and waits and
  // the sleeper of their pauses (default: the process's). Both must outlive
  // every poll and wait. Set before the first one. The remote calls stay
  // bound by real-time limits, except that a wait's status call is cut to
  // what is left of the wait's limit on this clock.
  void SetTime(base::Clock* clock, base::Sleeper* sleeper) {
    clock_ = clock;
    sleeper_ = sleeper;
  }

  // A copy of the replicated state.
  base::Result<agent_state::PublicState> GetState() const;

  void SetTimeProgressSoFar(uint8_t progress) { timeProgressSoFar_.store(progress); }
  uint8_t TimeProgressSoFar() const { return timeProgressSoFar_.load(); }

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

  // ---- MySQL server discovery (service_discovery.cpp) ----

  // The resolver of the service-discovery name (default: the host's
  // resolver, utils::ResolveHost). Set before the first look-up.
  void SetHostResolver(HostResolver resolve) { resolve_ = std::move(resolve); }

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

  base::Clock& Clock() const { return *clock_; }
  base::Sleeper& Sleeper() const { return *sleeper_; }

  base::LoggerPtr Log;
  std::shared_ptr<state_manager::StateManager> StateManager;

 private:
  bool reconciliation_;
  std::atomic<uint8_t> timeProgressSoFar_{0};
  base::Clock* clock_ = &base::RealClock();
  base::Sleeper* sleeper_ = &base::RealSleeper();
  HostResolver resolve_;
};

}  // namespace merrow::base_actor
