/*
 * Brings the set of managed hosts in line with the desired state and prunes what is stored about
 * hosts that left. Requesting and discarding follow one path: IsActionRequired leaves its work
 * list in a member, and PerformAction reads the state again, posts a full host list built with
 * that member, polls for the result, stores it and reports a mismatch after that. The member holds
 * until IsActionRequired is called again. The clean-up edits a copy of the stored state and writes
 * it back map by map. The first failing step ends an action, and what was stored before it stays.
 */
#include "leader_actions/reconciliation_actions/managed_host_actors.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "config_virelo/ini_file.h"
#include "configuration/configuration.h"
#include "state_manager/state_manager.h"

namespace merrow::reconciliation_actions {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kCurrentVmsLimit = 600s;
// As long as an agent poll waits for a host while reconciling.
constexpr base::Duration kSecondLookLimit = 120s;

base_actor::ActionOutput HostsFailed(base::Error err) { return {"", std::move(err)}; }

// The managed hosts whose agents are recorded unavailable although they
// carry an active slot of the stored configuration.
std::vector<std::string> UnavailableHostsCarryingSlots(const agent_state::PublicState& state) {
  std::vector<std::string> out;
  if (!state.InternalState || !state.InternalState->ManagedVms) return out;
  const agent_state::InternalState& internal = *state.InternalState;
  // Usable hosts are matched by alias, because a managed host may lack an address; slots are
  // matched by address. With A usable, B unavailable with an active slot and C unavailable without
  // one, the result is B's address alone.
  std::set<std::string> useable;
  for (const agent_state::VM& vm : internal.GetUseableManagedVms()) useable.insert(vm.VmAlias);
  std::set<std::string> carrying;
  for (const std::string& ip : config_virelo::GetAllSlots(internal.ConfigIni).FilterByActive().GetUniqueIps()) {
    carrying.insert(ip);
  }
  for (const agent_state::VM& vm : *internal.ManagedVms) {
    if (!useable.contains(vm.VmAlias) && vm.Ip && carrying.contains(*vm.Ip)) out.push_back(*vm.Ip);
  }
  return out;
}

// Pings again the managed hosts recorded unavailable that carry active slots.
// True when some were asked: their records may have changed, and the caller
// reads the state afresh.
bool SecondLookAtHostsCarryingSlots(base_actor::BaseActor& base, const agent_state::PublicState& state) {
  const std::vector<std::string> again = UnavailableHostsCarryingSlots(state);
  if (again.empty() || configuration::IsStateTransformationTest()) return false;
  base.Log->Warnf("Agents of hosts %v are recorded unavailable but carry active slots; asking them again", again);
  // The true returned below means that hosts were asked, not that they answered; the outcome of
  // the ping is not looked at here.
  base.PingAgain(again, kSecondLookLimit);
  return true;
}

// Logs every managed host that the list to post leaves out, and why.
void LogLeftOutHosts(base_actor::BaseActor& base, const agent_state::PublicState& state, bool askedAgain) {
  if (!state.InternalState || !state.InternalState->ManagedVms) return;
  std::set<std::string> useable;
  for (const agent_state::VM& vm : state.InternalState->GetUseableManagedVms()) useable.insert(vm.VmAlias);
  const std::vector<std::string> carrying = UnavailableHostsCarryingSlots(state);
  for (const agent_state::VM& vm : *state.InternalState->ManagedVms) {
    if (useable.contains(vm.VmAlias)) continue;
    // The address is tested first because the later branches dereference it.
    if (!vm.Ip) {
      base.Log->Infof("Managed host '%s' is left out of the desired VMs: it has no address", vm.VmAlias);
    } else if (std::find(carrying.begin(), carrying.end(), *vm.Ip) == carrying.end()) {
      base.Log->Infof("Managed host '%s' (%s) is left out of the desired VMs: its agent is unavailable", vm.VmAlias,
                      *vm.Ip);
    } else if (askedAgain) {
      base.Log->Warnf(
          "Managed host '%s' (%s) is left out of the desired VMs: its agent did not answer again within %v, although "
          "it carries active slots",
          vm.VmAlias, *vm.Ip, kSecondLookLimit);
    } else {
      // Reached when a host carries slots but was not asked again, which here means the
      // state-transformation test: otherwise SecondLookAtHostsCarryingSlots would have pinged it
      // and returned true.
      base.Log->Warnf(
          "Managed host '%s' (%s) is left out of the desired VMs: its agent is unavailable, although it carries "
          "active slots",
          vm.VmAlias, *vm.Ip);
    }
  }
}

agent_state::Vms UseableManagedVms(const agent_state::PublicState& state) {
  return state.InternalState ? state.InternalState->GetUseableManagedVms() : agent_state::Vms{};
}

// The hosts the service reports once it has settled; `nil` names the error
// of a service that reports no list at all.
base::Result<agent_state::Vms> PollReportedVms(const base::ContextPtr& ctx, resource_manager::ResourceManager& rm,
                                               const char* failed, const char* nil) {
  // Three outcomes are kept apart: a failed poll, a reply without a list, and a list. An empty
  // list counts as a list and is returned as such, so the caller goes on to compare and store it.
  base::Result<std::optional<agent_state::Vms>> reported =
      rm.PollCurrentVms(base::Context::WithTimeout(ctx, kCurrentVmsLimit));
  if (!reported.ok()) return base::Errorf("%s; reason: %w", failed, reported.error());
  if (!*reported) return base::Error(nil);
  return std::move(**reported);
}

}  // namespace

base::Status CompareDesiredAndReportedVms(agent_state::DesiredVms desired, const agent_state::Vms& reported) {
  agent_state::DesiredVms got = reported.ToDesired();
  // Sorting hosts and ports on both sides makes the order of the reply irrelevant: b, a sent and
  // a, b reported are equal. Whole vectors are compared, so a host reported twice is a difference.
  // What gets sorted is the by-value copy, not the caller's list.
  desired.SortByVmAlias();
  desired.SortAllOpenPorts();
  got.SortByVmAlias();
  got.SortAllOpenPorts();
  if (desired.AsVector() == got.AsVector()) return base::Ok();
  base::Error diff = base::Errorf("diff between desired VMs and received VMs:\n%s",
                                  base::json::Diff(base::json::Encode(desired), base::json::Encode(got)));
  return base::Errorf("desired VMs are not equal to VMs received from VM manager; reason: %w", diff);
}

// ---- RequestNewVmsActor ----

bool RequestNewVmsActor::IsActionRequired(const agent_state::PublicState& state) {
  const bool ndbds = state.AreTemporaryNdbdsRequired();
  const bool mysqlds = state.AreTemporaryMysqldsRequired();
  Base().Log->Infof("Risking downtime for ndbds: %v", ndbds);
  Base().Log->Infof("Risking downtime for MySQLds: %v", mysqlds);
  base::Result<agent_state::ManagedVmDelta> delta = state.GetManagedVmDelta(ndbds, mysqlds);
  if (!delta.ok()) {
    Base().Log->Errorf("failed to compute the required VMs; reason: %v", delta.error());
    // Drops the list of an earlier check, so that a failed computation cannot leave old hosts to
    // be posted. The error is logged and the action counts as not required.
    additional_required_vms_.clear();
    return false;
  }
  additional_required_vms_ = delta->AdditionalVms;
  if (additional_required_vms_.empty()) return false;
  Base().Log->Infof("We require the following new hosts: %+v", additional_required_vms_);
  return true;
}

base_actor::ActionOutput RequestNewVmsActor::PerformAction() {
  LogToUser("Starting to request required VMs now");
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return HostsFailed(base::Errorf("failed to get state; reason: %w", state.error()));
  const bool askedAgain = SecondLookAtHostsCarryingSlots(Base(), *state);
  if (askedAgain) {
    state = GetState();
    if (!state.ok()) return HostsFailed(base::Errorf("failed to get state; reason: %w", state.error()));
    // The call is also made for its side effect: it recomputes additional_required_vms_ from the
    // new state. Suppose three hosts were usable, a fourth was silent and one new host was on the
    // list. If the fourth answers, the old list would make the post below 4 + 1 = 5 hosts;
    // recomputed, it may be empty, and the action ends without posting.
    if (!IsActionRequired(*state)) {
      Base().Log->Infof("No new hosts are required once the hosts that answered again are counted");
      return {"No new VMs are required after all", std::nullopt};
    }
  }
  LogLeftOutHosts(Base(), *state, askedAgain);
  const agent_state::Vms useable = UseableManagedVms(*state);
  agent_state::DesiredVms desired = useable.ToDesired();
  // The post carries the complete set, not the additions alone: three usable hosts and two new
  // ones make a list of five.
  desired.insert(desired.end(), additional_required_vms_.begin(), additional_required_vms_.end());
  if (base::Status st = resource_manager_->PostDesiredVms(desired); !st.ok()) {
    return HostsFailed(base::Errorf("failed posting desired VMs; reason: %w", st.error()));
  }
  Base().Log->Infof("Successfully posted desired state via VM manager");

  agent_state::Vms reported;
  if (configuration::IsStateTransformationTest()) {
    // No service is polled under this test: a list made from the usable and the additional hosts
    // takes the place of the reply, and the comparison and the store below still run.
    reported = agent_state::GetDummyIntermediateManagedVms(useable, additional_required_vms_);
  } else {
    base::Result<agent_state::Vms> polled =
        PollReportedVms(Base().Walk(), *resource_manager_, "failed polling current VMs", "the current VMs are nil");
    if (!polled.ok()) return HostsFailed(polled.error());
    reported = std::move(*polled);
  }
  Base().Log->Infof("Current VMs received from VM manager: %+v", reported);

  // The comparison is made first, but its error is returned after the store. The reported hosts
  // are recorded even when they differ from the request, so the next check computes its delta from
  // them; returning earlier would leave the old hosts in the state.
  base::Status compared = CompareDesiredAndReportedVms(desired, reported);
  if (!compared.ok()) Base().Log->Errorf("%v", compared.error());
  if (base::Status st = Base().StateManager->SetManagedVMs(reported); !st.ok()) {
    return HostsFailed(base::Errorf("failed to request available VMs; reason: %w", st.error()));
  }
  if (!compared.ok()) return HostsFailed(compared.error());

  // The pause before the availability check is 5 s under test and 15 s otherwise; unit tests skip
  // it.
  if (!configuration::IsUnitTest()) Base().Sleeper().Sleep(configuration::IsTest() ? 5s : 15s);
  // By now the reported hosts are stored, so a failure here does not undo the request.
  if (base::Status st = Base().AssertDesiredVmsAvailability(); !st.ok()) return HostsFailed(st.error());
  return {"Successfully requested required resources", std::nullopt};
}

// ---- DiscardOldVmsActor ----

bool DiscardOldVmsActor::IsActionRequired(const agent_state::PublicState& state) {
  // RequestNewVmsActor passes its two answers about temporary nodes, while this check passes false
  // for both, so the two actors may work from different deltas of the same state.
  base::Result<agent_state::ManagedVmDelta> delta = state.GetManagedVmDelta(false, false);
  if (!delta.ok()) {
    Base().Log->Errorf("failed to compute the VMs to remove; reason: %v", delta.error());
    unnecessary_vms_to_discard_.clear();
    return false;
  }
  unnecessary_vms_to_discard_ = delta->VmsToRemove;
  if (unnecessary_vms_to_discard_.empty()) return false;
  Base().Log->Infof("We require to remove the following vms: %v", unnecessary_vms_to_discard_);
  return true;
}

base_actor::ActionOutput DiscardOldVmsActor::PerformAction() {
  LogToUser(base::Sprintf("Starting to discard redundant VMs now: %v", unnecessary_vms_to_discard_.GetIps()));
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return HostsFailed(base::Errorf("failed to get state; reason: %w", state.error()));
  // The second look matters here too, although the action is meant to shrink the set: the post
  // names the hosts to keep, so an unavailable host with active slots would be dropped along with
  // the ones on the list.
  const bool askedAgain = SecondLookAtHostsCarryingSlots(Base(), *state);
  if (askedAgain) {
    state = GetState();
    if (!state.ok()) return HostsFailed(base::Errorf("failed to get state; reason: %w", state.error()));
    // Refills unnecessary_vms_to_discard_ from the new state, so that the exclusion below matches
    // the hosts that now count as usable.
    if (!IsActionRequired(*state)) {
      Base().Log->Infof("No hosts have to be removed once the hosts that answered again are counted");
      return {"No VMs have to be discarded after all", std::nullopt};
    }
  }
  LogLeftOutHosts(Base(), *state, askedAgain);
  // What stays is the usable hosts minus the work list: with A, B and C usable and C to be
  // discarded, A and B are posted. An unavailable host D is not posted, whether it is on the work
  // list or not.
  const agent_state::Vms remaining =
      UseableManagedVms(*state).FilterExcludeVms(unnecessary_vms_to_discard_.ToDesired());
  const agent_state::DesiredVms desired = remaining.ToDesired();
  Base().Log->Infof("The following VMs are desired: %v", desired);
  if (base::Status st = resource_manager_->PostDesiredVms(desired); !st.ok()) {
    return HostsFailed(base::Errorf("failed posting desired vms; reason: %w", st.error()));
  }
  Base().Log->Infof("Successfully posted desired state via vm manager");

  agent_state::Vms reported;
  if (configuration::IsStateTransformationTest()) {
    reported = remaining;
  } else {
    base::Result<agent_state::Vms> polled =
        PollReportedVms(Base().Walk(), *resource_manager_, "failed polling current vms", "the current vms are nil");
    if (!polled.ok()) return HostsFailed(polled.error());
    reported = std::move(*polled);
  }

  base::Status compared = CompareDesiredAndReportedVms(desired, reported);
  if (!compared.ok()) Base().Log->Errorf("%v", compared.error());
  // As in the request, the reported hosts are stored before a mismatch is returned. No wait for
  // agents follows here.
  if (base::Status st = Base().StateManager->SetManagedVMs(reported); !st.ok()) {
    return HostsFailed(base::Errorf("failed to available vms; reason: %w", st.error()));
  }
  if (!compared.ok()) return HostsFailed(compared.error());
  return {"Successfully discarded unnecessary resources", std::nullopt};
}

// ---- CleanupStateActor ----

// Without an internal state there is nothing to clean up (and the check then
// fails for want of one).
bool CleanupStateActor::IsActionRequired(const agent_state::PublicState& state) {
  return state.InternalState && !state.IsStateCleanedUp();
}

base_actor::ActionOutput CleanupStateActor::PerformAction() {
  LogToUser("Starting to clean up the agent's internal state");
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return HostsFailed(base::Errorf("failed to get state; reason: %w", state.error()));
  const std::vector<std::string> desired = state->AllAvailableIps();
  Base().Log->Infof("All desired hosts: %v; removing old hosts from internal state", desired);

  // Edits are made on a copy, and the lists of hosts to remove come from the untouched state, so
  // the order of the prune calls does not matter.
  agent_state::InternalState internal = state->InternalState ? *state->InternalState : agent_state::InternalState{};
  // An absent map stays absent, and erasing an address that the map lacks does nothing, so a
  // second run over pruned maps changes nothing.
  auto prune = [](auto& map, const std::vector<std::string>& gone) {
    if (map) {
      for (const std::string& ip : gone) map->erase(ip);
    }
  };
  prune(internal.VireloVersionInstalledPerIp, state->HostsToRemoveFromVireloState(desired));
  prune(internal.MerrowInfoPerIp, state->HostsToRemoveFromAgentState(desired));
  prune(internal.BenchConfigPerIp, state->HostsToRemoveFromBenchState(desired));
  // API slot states are not pruned in the copy: the list of hosts is kept and handed to
  // RemoveApiSlotStates further down.
  const std::vector<std::string> apiGone = state->HostsToRemoveFromApiState(desired);
  prune(internal.PostInitPerIp, state->HostsToRemoveFromPostInitState(desired));
  prune(internal.MySQLdConsulStatusPerIp, state->HostsToRemoveFromMySQLdConsulState(desired));

  state_manager::StateManager& sm = *Base().StateManager;
  // Each map goes as its action's record, not through the setter of the map:
  // a map that the state lacks stays absent (JSON null) instead of becoming
  // an empty one.
  if (base::Status st = sm.Write(state_manager::setAllInstalledVireloVersions{internal.VireloVersionInstalledPerIp});
      !st.ok()) {
    return HostsFailed(base::Errorf("failed to set state for installed Virelo versions; reason: %w", st.error()));
  }
  // The writes are separate, so a failure leaves the earlier maps already pruned and the later
  // ones as they were. A further run can finish the job, as the work is derived from the state
  // each time.
  if (base::Status st = sm.Write(state_manager::setAllAgentsInfo{internal.MerrowInfoPerIp}); !st.ok()) {
    return HostsFailed(base::Errorf("failed to set state for available merrows; reason: %w", st.error()));
  }
  if (base::Status st = sm.Write(state_manager::setAllBenchConfPerIP{internal.BenchConfigPerIp}); !st.ok()) {
    return HostsFailed(
        base::Errorf("failed to set state for bench configurations per API IP; reason: %w", st.error()));
  }
  if (base::Status st = sm.RemoveApiSlotStates(apiGone); !st.ok()) {
    return HostsFailed(base::Errorf("failed to remove API states for hosts '%s'; reason: %w", apiGone, st.error()));
  }
  if (base::Status st = sm.Write(state_manager::setAllPostInit{internal.PostInitPerIp}); !st.ok()) {
    return HostsFailed(base::Errorf("failed to set state for Brimlake post-init per IP; reason: %w", st.error()));
  }
  // Like the other Write calls, this one carries the whole map as read at the start and then
  // pruned, so a step that changes one of these maps must not be placed between GetState and its
  // write.
  if (base::Status st = sm.Write(state_manager::setAllMySQLdConsulStatus{internal.MySQLdConsulStatusPerIp});
      !st.ok()) {
    return HostsFailed(base::Errorf("failed to set state for MySQLd Consul status per IP; reason: %w", st.error()));
  }
  return {"Successfully cleaned up internal state", std::nullopt};
}

}  // namespace merrow::reconciliation_actions
