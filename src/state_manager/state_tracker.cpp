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

// Decodes the payload into `Rec` (null leaves it as made) and checks its
// enumerations: a member that was left out reads as 0, which no table holds.
template <class Rec, class Fn>
base::Result<Effect> With(const base::json::Node& payload, Fn fn) {
  Rec rec{};
  MERROW_RETURN_IF_ERROR(base::json::ReadValue(payload, rec, "Payload"));
  MERROW_RETURN_IF_ERROR(agent_state::CheckEnumerations(rec, "Payload"));
  return Effect([rec = std::move(rec), fn](PublicState& s) { return fn(rec, s); });
}

base::Result<agent_state::InternalState*> NeedInternal(PublicState& s, std::string_view action) {
  if (!s.InternalState) return base::Errorf("action %s needs an internal state, but there is none", action);
  return &*s.InternalState;
}

base::Result<const IniFile*> NeedConfigIni(const agent_state::InternalState& in, std::string_view action) {
  if (!in.ConfigIni) return base::Errorf("action %s needs a config.ini, but the internal state has none", action);
  return &*in.ConfigIni;
}

// The node ids of the MySQL-server slots on `ip`, active or not.
std::vector<int64_t> MysqldNodeIdsOn(const IniFile& ini, const std::string& ip) {
  std::vector<int64_t> out;
  for (const auto& slot : ini.MysqldSlots) {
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

struct Action {
  std::string_view name;
  Decoder decode;
};

// The handlers, in lookup order (the order of kActionTypes).
constexpr std::array<Action, 35> kActions = {{
    {"setReconciliationState",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setReconciliationState>(p, [](const setReconciliationState& r, PublicState& s) {
         s.ReconciliationState = r.State;
         if (r.State == ReconciliationState::AT_DESIRED_STATE && s.InternalState) {
           s.InternalState->ReconciliationIterationsForDesiredState = 0;
         }
         return base::Ok();
       });
     }},
    {"setLeaderInfo",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setLeaderInfo>(p, [](const setLeaderInfo& r, PublicState& s) {
         s.LeaderAgentInfo = r.LeaderInfo;
         return base::Ok();
       });
     }},
    {"setUserLog",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setUserLog>(p, [](const setUserLog& r, PublicState& s) {
         s.CurrentUserLog = r.UserLog;
         return base::Ok();
       });
     }},
    {"setDeveloperError",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setDeveloperError>(p, [](const setDeveloperError& r, PublicState& s) {
         s.DeveloperErrorMessage = r.DeveloperErrorMessage;
         return base::Ok();
       });
     }},
    {"setInternalState",
     [](const base::json::Node& p, const base::LoggerPtr& log) {
       return With<setInternalState>(p, [log](const setInternalState& r, PublicState& s) {
         s.InternalState = r.InternalState;
         if (s.InternalState) s.InternalState->Log = log;
         return base::Ok();
       });
     }},
    {"setNewDesiredState",
     [](const base::json::Node& p, const base::LoggerPtr& log) {
       return With<setNewDesiredState>(p, [log](const setNewDesiredState& r, PublicState& s) {
         s.DesiredState = r.DesiredState;
         s.ReconciliationState.reset();
         s.DeveloperErrorMessage.reset();
         if (s.InternalState) s.InternalState->ReconciliationIterationsForDesiredState = 0;
         if (r.DesiredState) {
           log->Infof("Set new desired state: %+v", *r.DesiredState);
         } else {
           log->Infof("Set new desired state: %+v", "<nil>");
         }
         return base::Ok();
       });
     }},
    {"initialiseInternalStateIfNil",
     [](const base::json::Node&, const base::LoggerPtr& log) -> base::Result<Effect> {
       return Effect([log](PublicState& s) {
         if (!s.InternalState) s.InternalState = agent_state::NewInternalState(log);
         return base::Ok();
       });
     }},
    {"setStateNil",
     [](const base::json::Node& p, const base::LoggerPtr& log) {
       return With<setStateNil>(p, [log](const setStateNil&, PublicState& s) {
         s = agent_state::NewPublicState(log);
         return base::Ok();
       });
     }},
    {"setSingleSlotVireloRunningSince",
     [](const base::json::Node& p, const base::LoggerPtr& log) {
       return With<setSingleSlotVireloRunningSince>(
           p, [log](const setSingleSlotVireloRunningSince& r, PublicState& s) -> base::Status {
             auto in = NeedInternal(s, "setSingleSlotVireloRunningSince");
             if (!in.ok()) return in.error();
             log->Debugf("Setting single node id %d to runningSince %d", r.NodeId, r.StartTime);
             agent_state::Created((*in)->VireloRunningSincePerSlot)[r.NodeId] = r.StartTime;
             return base::Ok();
           });
     }},
    {"setMysqldsVireloRunningSince",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setMysqldsVireloRunningSince>(
           p, [](const setMysqldsVireloRunningSince& r, PublicState& s) -> base::Status {
             auto in = NeedInternal(s, "setMysqldsVireloRunningSince");
             if (!in.ok()) return in.error();
             auto ini = NeedConfigIni(**in, "setMysqldsVireloRunningSince");
             if (!ini.ok()) return ini.error();
             auto ids = MysqldNodeIdsOn(**ini, r.Ip);
             auto& m = agent_state::Created((*in)->VireloRunningSincePerSlot);
             for (int64_t id : ids) m[id] = r.StartTime;
             return base::Ok();
           });
     }},
    {"setSingleSlotLiveInfo",
     [](const base::json::Node& p, const base::LoggerPtr& log) {
       return With<setSingleSlotLiveInfo>(p, [log](const setSingleSlotLiveInfo& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "setSingleSlotLiveInfo");
         if (!in.ok()) return in.error();
         log->Debugf("Setting single node id %d to liveInfo %+v", r.NodeId, r.LiveInfo);
         agent_state::Created((*in)->SlotLiveInfoPerNodeId)[r.NodeId] = r.LiveInfo;
         return base::Ok();
       });
     }},
    {"setSlotLiveInfoMysqlds",
     [](const base::json::Node& p, const base::LoggerPtr& log) {
       return With<setSlotLiveInfoMysqlds>(p, [log](const setSlotLiveInfoMysqlds& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "setSlotLiveInfoMysqlds");
         if (!in.ok()) return in.error();
         auto ini = NeedConfigIni(**in, "setSlotLiveInfoMysqlds");
         if (!ini.ok()) return ini.error();
         auto ids = MysqldNodeIdsOn(**ini, r.Ip);
         auto& m = agent_state::Created((*in)->SlotLiveInfoPerNodeId);
         for (int64_t id : ids) {
           log->Debugf("Setting node id %d to liveInfo %v", id, r.LiveInfo);
           m[id] = r.LiveInfo;
         }
         return base::Ok();
       });
     }},
    {"setAllSlotLiveInfos",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setAllSlotLiveInfos>(p, [](const setAllSlotLiveInfos& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "setAllSlotLiveInfos");
         if (!in.ok()) return in.error();
         (*in)->SlotLiveInfoPerNodeId = r.AllLiveInfo;
         return base::Ok();
       });
     }},
    {"setInstalledVireloVersion",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setInstalledVireloVersion>(p, [](const setInstalledVireloVersion& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "setInstalledVireloVersion");
         if (!in.ok()) return in.error();
         agent_state::Created((*in)->VireloVersionInstalledPerIp)[r.Ip] = r.VireloVersion;
         return base::Ok();
       });
     }},
    {"setAllInstalledVireloVersions",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setAllInstalledVireloVersions>(
           p, [](const setAllInstalledVireloVersions& r, PublicState& s) -> base::Status {
             auto in = NeedInternal(s, "setAllInstalledVireloVersions");
             if (!in.ok()) return in.error();
             (*in)->VireloVersionInstalledPerIp = r.InstalledVersionPerIp;
             return base::Ok();
           });
     }},
    {"setAllPostInitRun",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setAllPostInit>(p, [](const setAllPostInit& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "setAllPostInitRun");
         if (!in.ok()) return in.error();
         (*in)->PostInitPerIp = r.PostInitPerIp;
         return base::Ok();
       });
     }},
    {"setPostInitRun",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setPostInit>(p, [](const setPostInit& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "setPostInitRun");
         if (!in.ok()) return in.error();
         agent_state::InternalState& is = **in;
         agent_state::Created(is.PostInitPerIp)[r.IP] = true;
         if (is.ConfigIni) {
           for (const auto& slot : is.ConfigIni->MysqldSlots) {
             if (slot.GetHostname() == r.IP && slot.GetNodeActive() == 1) {
               agent_state::Created(is.MySQLdConsulStatusPerIp)[r.IP] = ConsulStatus::REGISTERED;
               break;
             }
           }
         }
         return base::Ok();
       });
     }},
    {"setAllMySQLdConsulStatus",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setAllMySQLdConsulStatus>(p, [](const setAllMySQLdConsulStatus& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "setAllMySQLdConsulStatus");
         if (!in.ok()) return in.error();
         (*in)->MySQLdConsulStatusPerIp = r.MySQLdConsulStatePerIp;
         return base::Ok();
       });
     }},
    {"setMySQLdConsulStatus",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setMySQLdConsulStatus>(p, [](const setMySQLdConsulStatus& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "setMySQLdConsulStatus");
         if (!in.ok()) return in.error();
         agent_state::Created((*in)->MySQLdConsulStatusPerIp)[r.IP] = r.JoinStatus;
         return base::Ok();
       });
     }},
    {"setApiBenchmarkingPrivilegesGranted",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setApiBenchmarkingPrivilegesGranted>(
           p, [](const setApiBenchmarkingPrivilegesGranted& r, PublicState& s) -> base::Status {
             auto in = NeedInternal(s, "setApiBenchmarkingPrivilegesGranted");
             if (!in.ok()) return in.error();
             (*in)->UserPrivilegesApiBenchmarkingGranted = r.Granted;
             return base::Ok();
           });
     }},
    {"setRestoredFromBackup",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setRestoredFromBackup>(p, [](const setRestoredFromBackup& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "setRestoredFromBackup");
         if (!in.ok()) return in.error();
         (*in)->RestoredFromBackup = r.Backup;
         return base::Ok();
       });
     }},
    {"setInstalledAgentVersion",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setInstalledAgentVersion>(p, [](const setInstalledAgentVersion& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "setInstalledAgentVersion");
         if (!in.ok()) return in.error();
         agent_state::Created((*in)->MerrowInfoPerIp)[r.Ip].VersionInstalled = r.InstalledVersion;
         return base::Ok();
       });
     }},
    {"setAgentAvailable",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setAgentAvailable>(p, [](const setAgentAvailable& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "setAgentAvailable");
         if (!in.ok()) return in.error();
         agent_state::Created((*in)->MerrowInfoPerIp)[r.Ip].Available = r.Available;
         return base::Ok();
       });
     }},
    {"setAgentInfo",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setAgentInfo>(p, [](const setAgentInfo& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "setAgentInfo");
         if (!in.ok()) return in.error();
         agent_state::Created((*in)->MerrowInfoPerIp)[r.Ip] = r.Info;
         return base::Ok();
       });
     }},
    {"setAllAgentsInfo",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setAllAgentsInfo>(p, [](const setAllAgentsInfo& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "setAllAgentsInfo");
         if (!in.ok()) return in.error();
         (*in)->MerrowInfoPerIp = r.InfoPerIp;
         return base::Ok();
       });
     }},
    {"setAllBenchConfPerIP",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setAllBenchConfPerIP>(p, [](const setAllBenchConfPerIP& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "setAllBenchConfPerIP");
         if (!in.ok()) return in.error();
         (*in)->BenchConfigPerIp = r.ConfigPerIp;
         return base::Ok();
       });
     }},
    {"setManagedVMs",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setManagedVMs>(p, [](const setManagedVMs& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "setManagedVMs");
         if (!in.ok()) return in.error();
         (*in)->ManagedVms = r.CurrentVms;
         return base::Ok();
       });
     }},
    {"addCreatedBackup",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<addCreatedBackup>(p, [](const addCreatedBackup& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "addCreatedBackup");
         if (!in.ok()) return in.error();
         auto& list = agent_state::Created((*in)->OnDemandBackups);
         for (const auto& b : list) {
           if (b.Id == r.NewBackup.Id) return base::Ok();
         }
         list.push_back(r.NewBackup);
         return base::Ok();
       });
     }},
    {"removeDeletedBackup",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<removeDeletedBackup>(p, [](const removeDeletedBackup& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "removeDeletedBackup");
         if (!in.ok()) return in.error();
         (*in)->OnDemandBackups = agent_state::OrEmpty((*in)->OnDemandBackups).RemoveId(r.RemovedBackup.Id);
         return base::Ok();
       });
     }},
    {"setConfigIni",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<setConfigIni>(p, [](const setConfigIni& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "setConfigIni");
         if (!in.ok()) return in.error();
         (*in)->ConfigIni = r.ConfigIni;
         return base::Ok();
       });
     }},
    {"increaseReconciliationLoopCount",
     [](const base::json::Node&, const base::LoggerPtr&) -> base::Result<Effect> {
       return Effect([](PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "increaseReconciliationLoopCount");
         if (!in.ok()) return in.error();
         (*in)->ReconciliationIterationsForDesiredState += 1;
         return base::Ok();
       });
     }},
    {"updateNdbdSlotState",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<updateNdbdSlotState>(p, [](const updateNdbdSlotState& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "updateNdbdSlotState");
         if (!in.ok()) return in.error();
         auto ini = NeedConfigIni(**in, "updateNdbdSlotState");
         if (!ini.ok()) return ini.error();
         agent_state::NdbdState state;
         state.VireloState.MgmConnectionString = (*ini)->GetMgmConnectionString();
         state.NdbdDefault = (*ini)->NdbdSlotsDefault;
         state.NdbdNodeIds = NodeIdsOf((*ini)->NdbdSlots);
         state.ApiNodeIds = NodeIdsOf((*ini)->ApiSlots);
         agent_state::Created((*in)->NdbdStatePerNodeId)[r.NodeId] = std::move(state);
         return base::Ok();
       });
     }},
    {"removeNdbdSlotStates",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<removeNdbdSlotStates>(p, [](const removeNdbdSlotStates& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "removeNdbdSlotStates");
         if (!in.ok()) return in.error();
         if (auto& m = (*in)->NdbdStatePerNodeId) {
           for (int64_t id : agent_state::OrEmpty(r.NodeIds)) m->erase(id);
         }
         return base::Ok();
       });
     }},
    {"updateApiSlotState",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<updateApiSlotState>(p, [](const updateApiSlotState& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "updateApiSlotState");
         if (!in.ok()) return in.error();
         auto ini = NeedConfigIni(**in, "updateApiSlotState");
         if (!ini.ok()) return ini.error();
         agent_state::ApiState state;
         state.MgmConnectionString = (*ini)->GetMgmConnectionString();
         state.NdbdNodeIds = NodeIdsOf((*ini)->NdbdSlots);
         agent_state::Created((*in)->ApiStatePerIp)[r.ApiIp] = std::move(state);
         return base::Ok();
       });
     }},
    {"removeApiSlotStates",
     [](const base::json::Node& p, const base::LoggerPtr&) {
       return With<removeApiSlotStates>(p, [](const removeApiSlotStates& r, PublicState& s) -> base::Status {
         auto in = NeedInternal(s, "removeApiSlotStates");
         if (!in.ok()) return in.error();
         if (auto& m = (*in)->ApiStatePerIp) {
           for (const auto& ip : agent_state::OrEmpty(r.ApiIps)) m->erase(ip);
         }
         return base::Ok();
       });
     }},
}};

constexpr bool SameOrder() {
  for (size_t i = 0; i < kActions.size(); ++i) {
    if (kActions[i].name != kActionTypes[i]) return false;
  }
  return true;
}
static_assert(SameOrder(), "the handlers must follow kActionTypes");

base::Error HaltedError() {
  return base::Error::WithKind("the state machine applies no more entries after an entry of its own build failed",
                               raft::StateMachineHalted{});
}

}  // namespace

StateTracker::StateTracker(base::LoggerPtr log)
    : log_(log ? std::move(log) : base::Logger::NewNop()), state_(agent_state::NewPublicState(log_)) {}

std::unique_ptr<StateTracker> NewStateTracker(base::LoggerPtr log) {
  return std::make_unique<StateTracker>(std::move(log));
}

base::Result<std::string> StateTracker::Apply(std::string_view entry) {
  if (fatal_.load()) return HaltedError();
  auto doc = base::json::Document::Parse(entry);
  if (!doc.ok()) return doc.error();
  const base::json::Node root = doc->Root();
  if (!root.IsObject()) return base::json::detail::TypeError(root, "object", "logData");
  std::string version;
  std::string action;
  if (auto n = root.Find("AgentVersion")) MERROW_RETURN_IF_ERROR(base::json::ReadValue(*n, version, "AgentVersion"));
  if (auto n = root.Find("ActionType")) MERROW_RETURN_IF_ERROR(base::json::ReadValue(*n, action, "ActionType"));

  const std::string_view own = OwnBuildVersion();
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
    static const base::json::Document kNull = *base::json::Document::Parse("null");
    auto payload = root.Find("Payload");
    auto effect = handler->decode(payload ? *payload : kNull.Root(), log_);
    if (!effect.ok()) {
      st = effect.error();
    } else {
      base::WriterLock l(mu_);
      st = (*effect)(state_);
    }
  }
  if (st.ok()) return std::string();

  base::Error err = base::Errorf("we received an error applying a Raft log; reason: %w", st.error());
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
  fatal_.store(true);
  base::MutexLock l(signal_mu_);
  // A taken slot holds a signal that stops the agent already; the main
  // thread also reads the flag.
  if (signal_queue_) signal_queue_->TrySend(SIGABRT);
}

void StateTracker::SetSignalQueue(std::shared_ptr<base::Channel<int>> queue) {
  base::MutexLock l(signal_mu_);
  signal_queue_ = std::move(queue);
  if (signal_queue_ && fatal_.load()) signal_queue_->TrySend(SIGABRT);
}

base::Result<std::string> StateTracker::Snapshot() {
  return Read([](const PublicState& s) { return agent_state::EncodePublicState(s); });
}

base::Status StateTracker::Restore(std::string_view snapshot) {
  if (fatal_.load()) return HaltedError();
  auto doc = base::json::Document::Parse(snapshot);
  if (!doc.ok()) return doc.error();
  LeaderAgentInfo theirs;
  if (doc->Root().IsObject()) {
    if (auto n = doc->Root().Find("LeaderAgentInfo")) {
      MERROW_RETURN_IF_ERROR(base::json::ReadValue(*n, theirs, "LeaderAgentInfo"));
    }
  }
  if (theirs.Version != pkg::BuildVersion || theirs.CommitId != pkg::BuildCommitId) {
    log_->Warnf("Reading a snapshot that was created by an agent from a different build. Snapshot: %+v; Our build "
                "version: %s; Our commit Id: %s",
                theirs, pkg::BuildVersion, pkg::BuildCommitId);
  }
  auto restored = agent_state::DecodePublicState(snapshot, log_);
  if (!restored.ok()) return restored.error();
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
  copy.Log = log_;
  if (copy.InternalState) copy.InternalState->Log = log_;
  return copy;
}

}  // namespace merrow::state_manager
