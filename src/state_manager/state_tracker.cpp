/*
 * Turns committed Raft log entries into changes of one in-memory state, and writes and reads that
 * state as snapshots. Apply parses an entry, finds its handler by action name in a compile-time
 * table, decodes the payload into a typed record without holding the state lock, then runs the
 * resulting effect under the write lock. Handlers that work on the internal state go through a
 * wrapper that fails when it is absent, so an earlier entry has to create it first. A failed
 * action either is skipped or raises a fatal flag, depending on which build wrote the entry; Apply
 * and Restore both refuse work once that flag is set.
 */
#include "state_manager/state_tracker.h"

#include <array>
#include <functional>
#include <utility>

#include "agent_state/enum_check.h"
#include "base/json.h"
#include "configuration/configuration.h"
#include "pkg/version.h"
#include "state_manager/actions.h"

namespace merrow::state_manager {

using agent_state::PublicState;

std::string_view OwnBuildVersion() { return pkg::BuildVersion; }

namespace {

// What an action does to the state, made from its decoded payload; run
// under the write lock. It fails only before it changes anything.
using Effect = std::function<base::Status(PublicState&)>;
using Decoder = base::Result<Effect> (*)(const base::json::Node& payload, const base::LoggerPtr& log);

// One row of the handler table. The decoder is a plain function pointer, not a std::function, so
// that the whole table can be constexpr and be checked by static_assert below.
struct Action {
  std::string_view name;
  Decoder decode;
};

// Decodes the payload into `Rec` (null leaves it as made) and checks its
// enumerations: a member that was left out reads as 0, which no table holds.
// An action without payload ignores whatever its entry holds. The effect is
// Fn (a lambda without captures) on the record.
template <class Rec, class Fn>
base::Result<Effect> Decode(const base::json::Node& payload, const base::LoggerPtr& log) {
  // The payload node is not even looked at here, so an odd payload cannot make such an action
  // fail.
  if constexpr (NoPayload<Rec>) {
    return Effect([log](PublicState& s) { return Fn{}(Rec{}, s, log); });
  } else {
    Rec rec{};
    MERROW_RETURN_IF_ERROR(base::json::ReadValue(payload, rec, "Payload"));
    MERROW_RETURN_IF_ERROR(agent_state::CheckEnumerations(rec, "Payload"));
    // The effect owns the record by value, so it no longer depends on the JSON document it was
    // read from. Handlers see the record as const and therefore copy values out of it.
    return Effect([rec = std::move(rec), log](PublicState& s) { return Fn{}(rec, s, log); });
  }
}

// The handler of the action of record `Rec`: fn(record, state, log).
template <class Rec, class Fn>
constexpr Action On(Fn) {
  // The lambda argument serves only to deduce Fn. Decode builds a fresh Fn{} when the effect runs,
  // which works only for lambdas without captures; a capturing handler would not compile.
  return {Rec::kName, &Decode<Rec, Fn>};
}

// As On, for an action on the internal state, which must exist:
// fn(record, internal state, log).
template <class Rec, class Fn>
constexpr Action OnInternal(Fn) {
  // The wrapper is itself free of captures, so On accepts it like a direct handler. The return
  // type is spelled out because the two returns may yield different types, an error and a status.
  return On<Rec>([](const Rec& r, PublicState& s, const base::LoggerPtr& log) -> base::Status {
    // Tested when the effect runs, under the write lock, so it sees the state exactly as the
    // entries before this one left it.
    if (!s.InternalState) return base::Errorf("action %s needs an internal state, but there is none", Rec::kName);
    return Fn{}(r, *s.InternalState, log);
  });
}

// The pointer leads into the live state, so it holds only while the write lock is held and
// ConfigIni is not replaced. The record parameter is there to deduce Rec, whose name goes into the
// error.
template <class Rec>
base::Result<const IniFile*> NeedConfigIni(const agent_state::InternalState& in, const Rec&) {
  if (!in.ConfigIni) return base::Errorf("action %s needs a config.ini, but the internal state has none", Rec::kName);
  return &*in.ConfigIni;
}

// The node ids of the MySQL-server slots on `ip`, active or not.
std::vector<int64_t> MysqldNodeIdsOn(const IniFile& ini, const std::string& ip) {
  std::vector<int64_t> out;
  for (const auto& slot : ini.MysqldSlots) {
    // The host is compared as exact text. With slots 51 on host a, 52 on host b and 53 on host a,
    // asking for a gives 51 and 53; an unknown host gives an empty list, not an error.
    if (slot.GetHostname() == ip) out.push_back(slot.GetNodeId());
  }
  return out;
}

template <class List>
std::vector<int64_t> NodeIdsOf(const List& slots) {
  std::vector<int64_t> out;
  out.reserve(slots.size());
  for (const auto& slot : slots) out.push_back(slot.GetNodeId());
  return out;
}

using agent_state::InternalState;
using base::LoggerPtr;

// The handlers, one per action.
constexpr std::array kActions = {
    On<setReconciliationState>([](const setReconciliationState& r, PublicState& s, const LoggerPtr&) {
      s.ReconciliationState = r.State;
      // Reaching the desired state ends the count of loops spent on it; other states leave the
      // counter running.
      if (r.State == ReconciliationState::AT_DESIRED_STATE && s.InternalState) {
        s.InternalState->ReconciliationIterationsForDesiredState = 0;
      }
      return base::Ok();
    }),
    On<setLeaderInfo>([](const setLeaderInfo& r, PublicState& s, const LoggerPtr&) {
      s.LeaderAgentInfo = r.LeaderInfo;
      return base::Ok();
    }),
    On<setUserLog>([](const setUserLog& r, PublicState& s, const LoggerPtr&) {
      s.CurrentUserLog = r.UserLog;
      return base::Ok();
    }),
    On<setDeveloperError>([](const setDeveloperError& r, PublicState& s, const LoggerPtr&) {
      s.DeveloperErrorMessage = r.DeveloperErrorMessage;
      return base::Ok();
    }),
    On<setInternalState>([](const setInternalState& r, PublicState& s, const LoggerPtr& log) {
      s.InternalState = r.InternalState;
      // The internal state was just replaced as a whole, logger included, so this tracker's logger
      // is put back in. When the record holds no internal state, the old one is dropped and
      // internal actions fail until one is set again.
      if (s.InternalState) s.InternalState->Log = log;
      return base::Ok();
    }),
    On<setNewDesiredState>([](const setNewDesiredState& r, PublicState& s, const LoggerPtr& log) {
      s.DesiredState = r.DesiredState;
      // A new target makes the old progress meaningless: the reconciliation state stays unset
      // until setReconciliationState gives one, the old error goes, and the loop counter restarts.
      // A count of 3 for the previous target becomes 0.
      s.ReconciliationState.reset();
      s.DeveloperErrorMessage.reset();
      if (s.InternalState) s.InternalState->ReconciliationIterationsForDesiredState = 0;
      if (r.DesiredState) {
        log->Infof("Set new desired state: %+v", *r.DesiredState);
      } else {
        log->Infof("Set new desired state: %+v", "<nil>");
      }
      return base::Ok();
    }),
    On<initialiseInternalStateIfNil>([](const initialiseInternalStateIfNil&, PublicState& s, const LoggerPtr& log) {
      // An existing internal state is kept, so repeating this entry does no harm.
      if (!s.InternalState) s.InternalState = agent_state::NewInternalState(log);
      return base::Ok();
    }),
    On<setStateNil>([](const setStateNil&, PublicState& s, const LoggerPtr& log) {
      // Replaces the whole state, so the internal state, desired state and messages set by earlier
      // entries are lost together.
      s = agent_state::NewPublicState(log);
      return base::Ok();
    }),
    OnInternal<setSingleSlotVireloRunningSince>(
        [](const setSingleSlotVireloRunningSince& r, InternalState& in, const LoggerPtr& log) -> base::Status {
          log->Debugf("Setting single node id %d to runningSince %d", r.NodeId, r.StartTime);
          agent_state::Created(in.VireloRunningSincePerSlot)[r.NodeId] = r.StartTime;
          return base::Ok();
        }),
    OnInternal<setMysqldsVireloRunningSince>(
        [](const setMysqldsVireloRunningSince& r, InternalState& in, const LoggerPtr&) -> base::Status {
          auto ini = NeedConfigIni(in, r);
          // Returning before Created is called keeps the rule that a failing effect has changed
          // nothing.
          if (!ini.ok()) return ini.error();
          auto ids = MysqldNodeIdsOn(**ini, r.Ip);
          auto& m = agent_state::Created(in.VireloRunningSincePerSlot);
          // Each MySQL-server slot on the host gets the same start time, inactive ones too. If the
          // host has no such slot, the action still succeeds and sets no entry.
          for (int64_t id : ids) m[id] = r.StartTime;
          return base::Ok();
        }),
    OnInternal<setSingleSlotLiveInfo>(
        [](const setSingleSlotLiveInfo& r, InternalState& in, const LoggerPtr& log) -> base::Status {
          log->Debugf("Setting single node id %d to liveInfo %+v", r.NodeId, r.LiveInfo);
          agent_state::Created(in.SlotLiveInfoPerNodeId)[r.NodeId] = r.LiveInfo;
          return base::Ok();
        }),
    OnInternal<setSlotLiveInfoMysqlds>(
        [](const setSlotLiveInfoMysqlds& r, InternalState& in, const LoggerPtr& log) -> base::Status {
          auto ini = NeedConfigIni(in, r);
          if (!ini.ok()) return ini.error();
          auto ids = MysqldNodeIdsOn(**ini, r.Ip);
          auto& m = agent_state::Created(in.SlotLiveInfoPerNodeId);
          for (int64_t id : ids) {
            log->Debugf("Setting node id %d to liveInfo %v", id, r.LiveInfo);
            m[id] = r.LiveInfo;
          }
          return base::Ok();
        }),
    OnInternal<setAllSlotLiveInfos>([](const setAllSlotLiveInfos& r, InternalState& in, const LoggerPtr&) {
      // Replaces the map instead of merging, as the other setAll actions do: a node id missing
      // from the payload loses its earlier entry.
      in.SlotLiveInfoPerNodeId = r.AllLiveInfo;
      return base::Ok();
    }),
    OnInternal<setInstalledVireloVersion>([](const setInstalledVireloVersion& r, InternalState& in, const LoggerPtr&) {
      agent_state::Created(in.VireloVersionInstalledPerIp)[r.Ip] = r.VireloVersion;
      return base::Ok();
    }),
    OnInternal<setAllInstalledVireloVersions>(
        [](const setAllInstalledVireloVersions& r, InternalState& in, const LoggerPtr&) {
          in.VireloVersionInstalledPerIp = r.InstalledVersionPerIp;
          return base::Ok();
        }),
    OnInternal<setAllPostInit>([](const setAllPostInit& r, InternalState& in, const LoggerPtr&) {
      in.PostInitPerIp = r.PostInitPerIp;
      return base::Ok();
    }),
    OnInternal<setPostInit>([](const setPostInit& r, InternalState& in, const LoggerPtr&) {
      agent_state::Created(in.PostInitPerIp)[r.IP] = true;
      if (in.ConfigIni) {
        for (const auto& slot : in.ConfigIni->MysqldSlots) {
          // One active slot on the host is enough, since the status is kept per host and not per
          // slot. With an inactive slot first and an active one second on the same host, the
          // second marks the host REGISTERED and the loop stops. Without a config.ini or an active
          // slot, the status stays as it was.
          if (slot.GetHostname() == r.IP && slot.GetNodeActive() == 1) {
            agent_state::Created(in.MySQLdConsulStatusPerIp)[r.IP] = ConsulStatus::REGISTERED;
            break;
          }
        }
      }
      return base::Ok();
    }),
    OnInternal<setAllMySQLdConsulStatus>([](const setAllMySQLdConsulStatus& r, InternalState& in, const LoggerPtr&) {
      in.MySQLdConsulStatusPerIp = r.MySQLdConsulStatePerIp;
      return base::Ok();
    }),
    OnInternal<setMySQLdConsulStatus>([](const setMySQLdConsulStatus& r, InternalState& in, const LoggerPtr&) {
      agent_state::Created(in.MySQLdConsulStatusPerIp)[r.IP] = r.JoinStatus;
      return base::Ok();
    }),
    OnInternal<setApiBenchmarkingPrivilegesGranted>(
        [](const setApiBenchmarkingPrivilegesGranted& r, InternalState& in, const LoggerPtr&) {
          in.UserPrivilegesApiBenchmarkingGranted = r.Granted;
          return base::Ok();
        }),
    OnInternal<setRestoredFromBackup>([](const setRestoredFromBackup& r, InternalState& in, const LoggerPtr&) {
      in.RestoredFromBackup = r.Backup;
      return base::Ok();
    }),
    OnInternal<setInstalledAgentVersion>([](const setInstalledAgentVersion& r, InternalState& in, const LoggerPtr&) {
      // Changes one field and leaves the rest of the host's record alone; a host not seen before
      // gets a new record. setAgentInfo, by contrast, overwrites the whole record.
      agent_state::Created(in.MerrowInfoPerIp)[r.Ip].VersionInstalled = r.InstalledVersion;
      return base::Ok();
    }),
    OnInternal<setAgentAvailable>([](const setAgentAvailable& r, InternalState& in, const LoggerPtr&) {
      agent_state::Created(in.MerrowInfoPerIp)[r.Ip].Available = r.Available;
      return base::Ok();
    }),
    OnInternal<setAgentInfo>([](const setAgentInfo& r, InternalState& in, const LoggerPtr&) {
      agent_state::Created(in.MerrowInfoPerIp)[r.Ip] = r.Info;
      return base::Ok();
    }),
    OnInternal<setAllAgentsInfo>([](const setAllAgentsInfo& r, InternalState& in, const LoggerPtr&) {
      in.MerrowInfoPerIp = r.InfoPerIp;
      return base::Ok();
    }),
    OnInternal<setAllBenchConfPerIP>([](const setAllBenchConfPerIP& r, InternalState& in, const LoggerPtr&) {
      in.BenchConfigPerIp = r.ConfigPerIp;
      return base::Ok();
    }),
    OnInternal<setManagedVMs>([](const setManagedVMs& r, InternalState& in, const LoggerPtr&) {
      in.ManagedVms = r.CurrentVms;
      return base::Ok();
    }),
    OnInternal<addCreatedBackup>([](const addCreatedBackup& r, InternalState& in, const LoggerPtr&) {
      auto& list = agent_state::Created(in.OnDemandBackups);
      for (const auto& b : list) {
        // A backup whose id is already listed counts as success and the stored record stays, so
        // adding it twice leaves one entry and does not update it.
        if (b.Id == r.NewBackup.Id) return base::Ok();
      }
      list.push_back(r.NewBackup);
      return base::Ok();
    }),
    OnInternal<removeDeletedBackup>([](const removeDeletedBackup& r, InternalState& in, const LoggerPtr&) {
      in.OnDemandBackups = agent_state::OrEmpty(in.OnDemandBackups).RemoveId(r.RemovedBackup.Id);
      return base::Ok();
    }),
    OnInternal<setConfigIni>([](const setConfigIni& r, InternalState& in, const LoggerPtr&) {
      // Slot states recorded earlier by updateNdbdSlotState and updateApiSlotState are not
      // recomputed here; they keep the old configuration's values until those actions run again.
      in.ConfigIni = r.ConfigIni;
      return base::Ok();
    }),
    OnInternal<increaseReconciliationLoopCount>(
        [](const increaseReconciliationLoopCount&, InternalState& in, const LoggerPtr&) {
          // Goes back to 0 when a new desired state is set or the desired state is reached.
          in.ReconciliationIterationsForDesiredState += 1;
          return base::Ok();
        }),
    OnInternal<updateNdbdSlotState>([](const updateNdbdSlotState& r, InternalState& in, const LoggerPtr&) -> base::Status {
      auto ini = NeedConfigIni(in, r);
      if (!ini.ok()) return ini.error();
      // Records what the configuration says at this moment: the node ids of all data-node and API
      // slots, not just the one being updated. The record is complete before it replaces the
      // node's previous one.
      agent_state::NdbdState state;
      state.VireloState.MgmConnectionString = (*ini)->GetMgmConnectionString();
      state.NdbdDefault = (*ini)->NdbdSlotsDefault;
      state.NdbdNodeIds = NodeIdsOf((*ini)->NdbdSlots);
      state.ApiNodeIds = NodeIdsOf((*ini)->ApiSlots);
      agent_state::Created(in.NdbdStatePerNodeId)[r.NodeId] = std::move(state);
      return base::Ok();
    }),
    OnInternal<removeNdbdSlotStates>([](const removeNdbdSlotStates& r, InternalState& in, const LoggerPtr&) {
      // Without a map there is nothing to remove, and it stays absent instead of being created
      // empty.
      if (auto& m = in.NdbdStatePerNodeId) {
        for (int64_t id : agent_state::OrEmpty(r.NodeIds)) m->erase(id);
      }
      return base::Ok();
    }),
    OnInternal<updateApiSlotState>([](const updateApiSlotState& r, InternalState& in, const LoggerPtr&) -> base::Status {
      auto ini = NeedConfigIni(in, r);
      if (!ini.ok()) return ini.error();
      agent_state::ApiState state;
      state.MgmConnectionString = (*ini)->GetMgmConnectionString();
      state.NdbdNodeIds = NodeIdsOf((*ini)->NdbdSlots);
      agent_state::Created(in.ApiStatePerIp)[r.ApiIp] = std::move(state);
      return base::Ok();
    }),
    OnInternal<removeApiSlotStates>([](const removeApiSlotStates& r, InternalState& in, const LoggerPtr&) {
      if (auto& m = in.ApiStatePerIp) {
        for (const auto& ip : agent_state::OrEmpty(r.ApiIps)) m->erase(ip);
      }
      return base::Ok();
    }),
};

// One handler per name.
constexpr bool NamesUnique() {
  // Compares each pair once, 595 comparisons for 35 handlers. Apply takes the first match, so a
  // second handler of the same name would never run.
  for (size_t i = 0; i < kActions.size(); ++i) {
    for (size_t j = i + 1; j < kActions.size(); ++j) {
      if (kActions[i].name == kActions[j].name) return false;
    }
  }
  return true;
}
static_assert(NamesUnique(), "two handlers for one action name");
// Adding or removing a handler means changing this number as well, or the build fails.
static_assert(kActions.size() == 35);

// The attached StateMachineHalted kind lets a caller tell this refusal from an ordinary decoding
// error.
base::Error HaltedError() {
  return base::Error::WithKind("the state machine applies no more entries after an entry of its own build failed",
                               raft::StateMachineHalted{});
}

}  // namespace

// The state is built from log_, not from the moved-from parameter. This relies on log_ being
// declared before state_ in the class, because members are initialised in declaration order.
StateTracker::StateTracker(base::LoggerPtr log)
    : log_(log ? std::move(log) : base::Logger::NewNop()), state_(agent_state::NewPublicState(log_)) {}

std::unique_ptr<StateTracker> NewStateTracker(base::LoggerPtr log) {
  return std::make_unique<StateTracker>(std::move(log));
}

base::Result<std::string> StateTracker::Apply(std::string_view entry) {
  if (fatal_.load()) return HaltedError();
  auto doc = base::json::Document::Parse(entry);
  // Errors up to the version and action fields are returned directly. They do not go through the
  // build comparison at the end and so never raise the fatal flag.
  if (!doc.ok()) return doc.error();
  const base::json::Node root = doc->Root();
  if (!root.IsObject()) return base::json::detail::TypeError(root, "object", "logData");
  std::string version;
  std::string action;
  if (auto n = root.Find("AgentVersion")) MERROW_RETURN_IF_ERROR(base::json::ReadValue(*n, version, "AgentVersion"));
  if (auto n = root.Find("ActionType")) MERROW_RETURN_IF_ERROR(base::json::ReadValue(*n, action, "ActionType"));

  const std::string_view own = OwnBuildVersion();
  // A differing version is only noted here; the entry is still applied in the normal way. The
  // strings are compared whole, so 1.4.0 and 1.4.0-dev count as different builds.
  if (version != own) {
    log_->Debugf("The leader is sending a log using a different merrow version '%s'; we are running version '%s'",
                 version, own);
  }

  base::Status st;
  const Action* handler = nullptr;
  for (const Action& a : kActions) {
    if (a.name == action) {
      handler = &a;
      break;
    }
  }
  if (handler == nullptr) {
    st = base::Errorf("action type %s is not registered", action);
  } else {
    // An entry without a Payload is decoded as if it held null. The document is static, so it is
    // parsed once and stays alive for the node handed to the decoder.
    static const base::json::Document kNull = *base::json::Document::Parse("null");
    auto payload = root.Find("Payload");
    auto effect = handler->decode(payload ? *payload : kNull.Root(), log_);
    if (!effect.ok()) {
      st = effect.error();
    } else {
      // The lock ends with this block, so the logging and the fatal stop below run without it.
      base::WriterLock l(mu_);
      st = (*effect)(state_);
    }
  }
  if (st.ok()) return std::string();

  base::Error err = base::Errorf("we received an error applying a Raft log; reason: %w", st.error());
  // The same failure has two outcomes. If the entry carries our own version, the tracker halts and
  // answers an error; if it carries another, the failure is logged and the empty string returned,
  // so the caller sees the same answer as for an applied entry.
  if (version == own) {
    log_->Errorf("both leader and this agent have the same version '%s'; reason: %w", own, err);
    RequestFatalStop();
    return HaltedError();
  }
  log_->Errorf("The leader has agent version '%s' and we have agent version '%s'; we will ignore this error; "
               "reason: %w",
               version, own, err);
  return std::string();
}

void StateTracker::RequestFatalStop() {
  // The flag is set before the lock is taken. A queue being installed at the same moment is then
  // either seen here or sees the flag in SetSignalQueue, so the signal is not lost between the
  // two.
  fatal_.store(true);
  base::MutexLock l(signal_mu_);
  // A taken slot holds a signal that stops the agent already; the main
  // thread also reads the flag.
  if (signal_queue_) signal_queue_->TrySend(SIGABRT);
}

void StateTracker::SetSignalQueue(std::shared_ptr<base::Channel<int>> queue) {
  base::MutexLock l(signal_mu_);
  signal_queue_ = std::move(queue);
  // If both sides offer the signal, the second offer finds the slot taken and is dropped without
  // blocking.
  if (signal_queue_ && fatal_.load()) signal_queue_->TrySend(SIGABRT);
}

base::Result<std::string> StateTracker::Snapshot() {
  return Read([](const PublicState& s) { return agent_state::EncodePublicState(s); });
}

// Each failure returns before the write lock is taken, so the live state is replaced completely or
// not at all. The text is read twice: first for the writer's build information, then in full by
// DecodePublicState.
base::Status StateTracker::Restore(std::string_view snapshot) {
  if (fatal_.load()) return HaltedError();
  auto doc = base::json::Document::Parse(snapshot);
  if (!doc.ok()) return doc.error();
  LeaderAgentInfo theirs;
  // A snapshot that is not an object is not rejected here; it leaves the build information blank
  // and the full decoding below decides.
  if (doc->Root().IsObject()) {
    if (auto n = doc->Root().Find("LeaderAgentInfo")) {
      MERROW_RETURN_IF_ERROR(base::json::ReadValue(*n, theirs, "LeaderAgentInfo"));
    }
  }
  // A difference in either version or commit is enough for the warning; the build time is not
  // compared.
  if (theirs.Version != pkg::BuildVersion || theirs.CommitId != pkg::BuildCommitId) {
    log_->Warnf("Reading a snapshot that was created by an agent from a different build. Snapshot: %+v; Our build "
                "version: %s; Our commit Id: %s",
                theirs, pkg::BuildVersion, pkg::BuildCommitId);
  }
  auto restored = agent_state::DecodePublicState(snapshot, log_);
  if (!restored.ok()) return restored.error();
  // Done after decoding, because the snapshot carries its writer's identity and would otherwise
  // make this agent report that one as its own.
  restored->LeaderAgentInfo = LeaderAgentInfo{
      configuration::GetString(configuration::AGENT_HOSTNAME),
      std::string(pkg::BuildVersion),
      std::string(pkg::BuildCommitId),
      std::string(pkg::BuildTime),
  };
  base::WriterLock l(mu_);
  state_ = std::move(*restored);
  return base::Ok();
}

PublicState StateTracker::GetState() const {
  PublicState copy = Read([](const PublicState& s) { return s; });
  // The loggers are set after the read lock is released; that is possible because the copy belongs
  // to this call alone.
  copy.Log = log_;
  if (copy.InternalState) copy.InternalState->Log = log_;
  return copy;
}

}  // namespace merrow::state_manager
