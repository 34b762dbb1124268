// Agent, version and host polls of BaseActor.
#include <algorithm>
#include <set>

#include "base/mutex.h"
#include "configuration/configuration.h"
#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/base_actor/follower_call.h"
#include "state_manager/state_manager.h"

namespace merrow::base_actor {

namespace {

using namespace std::chrono_literals;

// Both retry loops ask first and pause afterwards, so a host that fails at once is asked one time
// more than the pauses that fit into the limit: 30 s gives questions at 0, 5, ... 30 s, which is
// 7, and 120 s gives 25.
constexpr base::Duration kPollRetryPause = 5s;

// The overall limit of one poll: the remote calls end at `ctx` (real time);
// the retry loops give up once the limit has passed on the actor's clock.
struct PollLimit {
  // Made from the actor's walk, so the end of the walk ends the poll as well as the timeout does.
  base::ContextPtr ctx;
  base::TimePoint deadline;
  // Borrowed from the actor. Copies of this struct travel into the per-host tasks, so the clock
  // has to live as long as the last of them.
  const base::Clock* clock;

  // Either end is enough. The comparison includes the deadline itself, so an attempt that fails
  // exactly then is the last one.
  bool Passed() const { return ctx->Done() || clock->Now() >= deadline; }
  // Clamped at zero because the clock may move past the deadline between a check of Passed and
  // this call. Used for logging only.
  double SecondsLeft() const {
    return std::chrono::duration<double>(std::max(deadline - clock->Now(), base::Duration::zero())).count();
  }
};

// Measures the same duration twice, once as a context timeout and once on the actor's clock, so
// that the loops also end when only the actor's clock is moved forward.
PollLimit NewPollLimit(const BaseActor& actor, base::Duration limit) {
  return {base::Context::WithTimeout(actor.Walk(), limit), actor.Clock().Now() + limit,
          &actor.Clock()};
}

// While the leader idles (a reconciliation state other than working towards
// the desired state) the polls give up sooner.
base::Duration PollLimitFor(const agent_state::PublicState& state, base::Duration idle, base::Duration working) {
  // A state that is not set counts as working, not as idling, and so gets the longer limit.
  const bool idling = state.ReconciliationState &&
                      *state.ReconciliationState != agent_state::ReconciliationState::WORKING_TOWARDS_DESIRED_STATE;
  return idling ? idle : working;
}

// Gives a copy, or a default record for a host that was never stored. Callers use it as the base
// for an unreachable host and set Available to false themselves.
agent_state::AgentInfo StoredAgentInfo(const agent_state::PublicState& state, const std::string& ip) {
  if (state.InternalState && state.InternalState->MerrowInfoPerIp) {
    auto it = state.InternalState->MerrowInfoPerIp->find(ip);
    if (it != state.InternalState->MerrowInfoPerIp->end()) return it->second;
  }
  return {};
}

// What the per-host tasks of one poll collect, under its own lock.
template <class V>
struct Collected {
  base::Mutex mu;
  // Keyed by host, so a second Set for the same host replaces the first value.
  std::map<std::string, V> values GUARDED_BY(mu);

  void Set(const std::string& ip, V v) {
    base::MutexLock l(mu);
    values[ip] = std::move(v);
  }
  // Takes a snapshot under the lock instead of handing out a reference or moving the map away: a
  // fan-out can return early, and tasks that are still running may call Set later. For the same
  // reason the pollers hold this object through a shared_ptr captured by each task.
  std::map<std::string, V> Copy() {
    base::MutexLock l(mu);
    return values;
  }
};

// One GetAgentInfo question to `ip`.
base::Result<agent_state::AgentInfo> AskAgentOnce(BaseActor& actor, const std::string& ip,
                                                  const base::ContextPtr& ctx) {
  // In this mode the answer is built from the replicated state and no call goes out. The versions
  // and the clock come from the desired state, so an agent looks as if it had already reached it;
  // only the availability is taken from the agent's own record.
  if (configuration::IsStateTransformationTest()) {
    base::Result<agent_state::PublicState> state = actor.GetState();
    if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
    agent_state::AgentInfo info;
    // A host without a record counts as available; a stored record can turn this off.
    info.Available = true;
    if (state->InternalState && state->InternalState->MerrowInfoPerIp) {
      auto it = state->InternalState->MerrowInfoPerIp->find(ip);
      if (it != state->InternalState->MerrowInfoPerIp->end()) info.Available = it->second.Available;
    }
    if (state->DesiredState) {
      info.VersionInstalled = state->DesiredState->MerrowVersion;
      info.VersionRunning = state->DesiredState->MerrowVersion;
      info.RunningSince = state->DesiredState->MerrowRunningSince;
    }
    return info;
  }
  base::Result<::fa_v1::GetAgentInfoReply> reply = CallFollower<fa_v1::ClusterClient>(
      actor, ip, ctx, std::nullopt,
      [](fa_v1::ClusterClient& c, const base::ContextPtr& limit) { return c.GetAgentInfo(limit, {}); });
  if (!reply.ok()) return reply.error();
  actor.Log->Debugf("reply.RunningSince: %d", reply->runningsince());
  // Filled by position: available, installed version, running version, running since. A change in
  // the order of the fields of AgentInfo has to be followed here, since the two version strings
  // could swap without a compile error.
  return agent_state::AgentInfo{true, reply->softwareversioninstalled(), reply->softwareversionrunning(),
                                reply->runningsince()};
}

// AskAgentOnce, again every 5 s until it answers or the limit has passed.
base::Result<agent_state::AgentInfo> AskAgentWithRetries(BaseActor& actor, const std::string& ip,
                                                         const PollLimit& limit) {
  // The number of attempts has no bound of its own; only an answer or the limit ends the loop.
  // Attempts count from 0, so a host that fails twice and then answers is logged as a success on
  // attempt 2.
  for (int attempt = 0;; ++attempt) {
    base::Result<agent_state::AgentInfo> info = AskAgentOnce(actor, ip, limit.ctx);
    if (info.ok()) {
      actor.Log->Debugf("Ping to node host '%s' succeeded on attempt number %d; agentInfo: %v", ip, attempt, *info);
      return info;
    }
    actor.Log->Errorf("error pinging host '%s' on attempt %d; reason: %v", ip, attempt, info.error());
    // Checked after the question and not before it, so every host is asked at least once and the
    // returned error can wrap the reason of the last failure.
    if (limit.Passed()) {
      return base::Errorf("not trying to get agent info at '%s' again; context deadline expired; reason: %w", ip,
                          info.error());
    }
    actor.Sleeper().Sleep(kPollRetryPause, limit.ctx.get());
  }
}

// One GetVireloVersionInstalled question to `ip`.
base::Result<std::string> AskVireloVersion(BaseActor& actor, const std::string& ip, const base::ContextPtr& ctx) {
  // Every host reports the desired version in this mode, whichever ip is asked; without a desired
  // state the version is empty.
  if (configuration::IsStateTransformationTest()) {
    base::Result<agent_state::PublicState> state = actor.GetState();
    if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
    return state->DesiredState ? state->DesiredState->VireloVersion : std::string();
  }
  base::Result<::fa_v1::GetSoftwareVersionReply> reply = CallFollower<fa_v1::ClusterClient>(
      actor, ip, ctx, std::nullopt,
      [](fa_v1::ClusterClient& c, const base::ContextPtr& limit) { return c.GetVireloVersionInstalled(limit, {}); });
  if (!reply.ok()) return reply.error();
  // The message is optional and goes to the log only; it does not make the answer a failure.
  if (reply->has_message()) actor.Log->Debugf("Message from host '%s': %s", ip, reply->message().message());
  return reply->softwareversion();
}

// One ping of `ip`; an answer marks the host available.
base::Status PingOnce(BaseActor& actor, const std::string& ip, const base::ContextPtr& ctx) {
  // In state-transformation tests the remote ping is left out, but the host is still marked
  // available below, so the state changes just as it would after an answer.
  if (!configuration::IsStateTransformationTest()) {
    base::Status pinged = AskFollower<fa_v1::ClusterClient>(
        actor, ip, ctx, std::nullopt,
        [](fa_v1::ClusterClient& c, const base::ContextPtr& limit) { return c.Ping(limit, {}); }, ReplyLog::kDebug);
    if (!pinged.ok()) return pinged;
  }
  // The outcome of the store is the outcome of the ping. When the store fails, PingUntilAnswered
  // treats the host as not reached and pings it again after the pause.
  return actor.StateManager->SetAgentAvailable(ip, true);
}

// Same loop shape as AskAgentWithRetries: ping, then check the limit, then pause. Success needs
// both the answer and the stored availability, because PingOnce returns the result of the store.
base::Status PingUntilAnswered(BaseActor& actor, const std::string& ip, const PollLimit& limit) {
  for (int attempt = 0;; ++attempt) {
    base::Status st = PingOnce(actor, ip, limit.ctx);
    if (st.ok()) {
      actor.Log->Infof("Ping agent on host '%s' succeeded on attempt number %d", ip, attempt);
      return st;
    }
    actor.Log->Errorf("error connecting to agent on host '%s' via ping on attempt %d; reason: %v", ip, attempt,
                      st.error());
    if (limit.Passed()) {
      return base::Errorf("not trying ping agent info at '%s' again; context deadline expired; reason: %w", ip,
                          st.error());
    }
    actor.Log->Errorf("Seconds left until timeout: %f", limit.SecondsLeft());
    actor.Sleeper().Sleep(kPollRetryPause, limit.ctx.get());
  }
}

}  // namespace

// Asks the known agents and the available hosts of the state and returns what it learnt without
// storing it. A silent host does not make the poll fail: it appears in the result with its stored
// versions and Available false. Only the first read of the state can end the poll with an error.
base::Result<agent_state::MerrowInfoPerIp> BaseActor::PollAllAgentsInfo() {
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  std::vector<std::string> ips;
  // The two sources overlap, and the fan-out starts one task per entry, so a repeated host would
  // be asked twice. The set drops repeats while the vector keeps the order in which hosts were
  // first seen.
  std::set<std::string> seen;
  auto add = [&](const std::string& ip) {
    if (seen.insert(ip).second) ips.push_back(ip);
  };
  if (state->InternalState && state->InternalState->MerrowInfoPerIp) {
    for (const auto& [ip, info] : *state->InternalState->MerrowInfoPerIp) add(ip);
  }
  for (const std::string& ip : state->AllAvailableIps()) add(ip);
  LogToUserf("Starting to poll agent info on hosts %v", ips);

  // One limit for all hosts, fixed before the fan-out starts, so their retries end together
  // however many hosts there are.
  const PollLimit limit = NewPollLimit(*this, PollLimitFor(*state, 30s, 120s));
  auto collected = std::make_shared<Collected<agent_state::AgentInfo>>();
  // No overall wait: every host's retries end at the poll's limit.
  base::Status st = FanOut(*this, ips, Walk(), [collected, limit](BaseActor& self, const std::string& ip) {
    self.Log->Debugf("Pinging host '%s'", ip);
    base::Result<agent_state::AgentInfo> info = AskAgentWithRetries(self, ip, limit);
    if (info.ok()) {
      collected->Set(ip, *info);
    } else {
      self.Log->Errorf("Failed pinging host '%s'", ip);
      // Read again here because the retries may have taken the whole limit; the record that is
      // kept should be the current one, not the one from the start of the poll.
      base::Result<agent_state::PublicState> now = self.GetState();
      if (now.ok()) {
        agent_state::AgentInfo stored = StoredAgentInfo(*now, ip);
        stored.Available = false;
        collected->Set(ip, stored);
      } else {
        // The host is then missing from the result. PollAndUpdateAllAgentsInfo leaves the stored
        // record of such a host as it is.
        self.Log->Errorf("Failed to get state; reason: '%s'", now.error());
      }
    }
    // Success even for a silent host: an error would end the wait of the fan-out at the first such
    // host, and the answers of slower hosts would be missing from the result.
    return base::Ok();
  });
  if (!st.ok()) Log->Errorf("failed pinging all agents successfully; reason: %v", st.error());
  return agent_state::MerrowInfoPerIp(collected->Copy());
}

// Polls first and reads the state afterwards, so that the merge starts from records as they are
// after the poll, which can last up to two minutes.
base::Status BaseActor::PollAndUpdateAllAgentsInfo() {
  base::Result<agent_state::MerrowInfoPerIp> polled = PollAllAgentsInfo();
  if (!polled.ok()) return polled.error();
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  agent_state::MerrowInfoPerIp merged;
  if (state->InternalState && state->InternalState->MerrowInfoPerIp) merged = *state->InternalState->MerrowInfoPerIp;
  // Polled hosts overwrite their records; hosts the poll returned nothing for keep theirs, since
  // the merged map started as a copy of the stored one.
  for (const auto& [ip, info] : *polled) merged[ip] = info;
  if (base::Status st = StateManager->SetAllAgentsInfo(merged); !st.ok()) {
    return base::Errorf("failed to set state for infos on all merrows; reason: %w", st.error());
  }
  return base::Ok();
}

// Polls and stores first, then judges the stored records, so agents that the poll did not cover
// are counted too. Up to allowedBehind agents may be off the desired state; with two behind, a
// value of 1 fails and a value of 2 passes.
base::Status BaseActor::AssertAllAgentInfos(int allowedBehind) {
  MERROW_RETURN_IF_ERROR(PollAndUpdateAllAgentsInfo());
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  const std::string version = state->DesiredState ? state->DesiredState->MerrowVersion : std::string();
  const agent_state::LogicalClock since = state->DesiredState ? state->DesiredState->MerrowRunningSince : 0;
  agent_state::MerrowInfoPerIp behind;
  if (state->InternalState && state->InternalState->MerrowInfoPerIp) {
    for (const auto& [ip, info] : *state->InternalState->MerrowInfoPerIp) {
      // All four conditions must hold. Versions are compared for equality, so a newer one is also
      // off the desired state. The clock is a lower bound: with a desired clock of 5, an agent
      // running since 5 or 6 passes and one running since 4 does not.
      const bool atDesired = info.Available && info.RunningSince >= since && info.VersionInstalled == version &&
                             info.VersionRunning == version;
      if (!atDesired) behind[ip] = info;
    }
  }
  // The cast keeps the comparison signed, as allowedBehind is an int.
  if (static_cast<int>(behind.size()) <= allowedBehind) return base::Ok();
  base::Error err = base::Errorf(
      "the following agents do not have the desired agent version (%s) installed and/or running and/or are not "
      "running since the specified logical clock %d: %v",
      version, since, behind);
  Log->Errorf("%v", err);
  return err;
}

// Asks each entry once, without retries, and needs an answer from all of them: a single failed
// host fails the whole call and the versions already collected are not returned.
base::Result<std::map<std::string, std::string>> BaseActor::GetVireloVersions(const std::vector<std::string>& ips) {
  LogToUser("Starting to fetch installed Virelo versions");
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  // The same context bounds each remote call and the wait of the fan-out. No deadline on the
  // actor's clock is needed because nothing is retried here.
  const base::ContextPtr limit = base::Context::WithTimeout(Walk(), PollLimitFor(*state, 180s, 600s));
  auto collected = std::make_shared<Collected<std::string>>();
  base::Status st = FanOut(*this, ips, limit, [collected, limit](BaseActor& self, const std::string& ip) {
    self.Log->Debugf("Getting Virelo version on host '%s'", ip);
    base::Result<std::string> version = AskVireloVersion(self, ip, limit);
    if (!version.ok()) return base::Status(version.error());
    self.Log->Debugf("Found Virelo version '%s' on host '%s'", *version, ip);
    collected->Set(ip, *version);
    return base::Ok();
  });
  if (!st.ok()) return base::Errorf("failed to get installed Virelo versions per VM; reason: %w", st.error());
  std::map<std::string, std::string> versions = collected->Copy();
  Log->Debugf("Successfully fetched installed Virelo versions: %v", versions);
  return versions;
}

// Waits until every available host of the state has answered a ping, retrying each one for up to
// 600 s whatever the reconciliation state. PingOnce marks each answering host available, so hosts
// that answered stay marked even when another one makes the call fail.
base::Status BaseActor::AssertDesiredVmsAvailability() {
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  const std::vector<std::string> ips = state->AllAvailableIps();
  LogToUserf("Asserting host availability for hosts: %v", ips);
  const PollLimit limit = NewPollLimit(*this, 600s);
  base::Status st = FanOut(*this, ips, limit.ctx, [limit](BaseActor& self, const std::string& ip) {
    self.Log->Debugf("Pinging agent on host '%s'", ip);
    base::Status pinged = PingUntilAnswered(self, ip, limit);
    if (!pinged.ok()) {
      self.Log->Errorf("Failed pinging host '%s'", ip);
      return pinged;
    }
    self.Log->Debugf("Successfully pinged host '%s'", ip);
    return pinged;
  });
  if (!st.ok()) return base::Errorf("failed pinging agents of desired IPs successfully; reason: %w", st.error());
  return base::Ok();
}

// Asks each host once and stores the collected records one by one. An unreachable host is not an
// error for the caller; only a failed store is.
base::Status BaseActor::UpdateAgentInfos(const std::vector<std::string>& ips) {
  LogToUser("Starting to update agent infos");
  const base::ContextPtr limit = base::Context::WithTimeout(Walk(), 180s);
  auto collected = std::make_shared<Collected<agent_state::AgentInfo>>();
  base::Status st = FanOut(*this, ips, limit, [collected, limit](BaseActor& self, const std::string& ip) {
    base::Result<agent_state::AgentInfo> info = AskAgentOnce(self, ip, limit);
    if (info.ok()) {
      collected->Set(ip, *info);
      return base::Ok();
    }
    // Unreachable: only the flag changes, the versions stay as stored.
    base::Result<agent_state::PublicState> now = self.GetState();
    agent_state::AgentInfo stored = now.ok() ? StoredAgentInfo(*now, ip) : agent_state::AgentInfo{};
    stored.Available = false;
    // Collected before the error is returned: the error wakes the waiting fan-out, and the record
    // has to be in the map by the time it is copied.
    collected->Set(ip, stored);
    return base::Status(info.error());
  });
  // A host that did not answer is stored all the same; the fan-out's error
  // is only logged, and carried as the previous error of a failed store.
  std::optional<base::Error> previous;
  if (!st.ok()) {
    Log->Errorf("failed updating agent infos; reason: %v", st.error());
    previous = st.error();
  }
  bool storeFailed = false;
  // Works on a copy, so the lock of the collection is not held during the stores. A failed store
  // does not stop the loop, and the remaining hosts are still written.
  for (const auto& [ip, info] : collected->Copy()) {
    if (base::Status set = StateManager->SetAgentInfo(ip, info); !set.ok()) {
      // Each failure wraps the text of the one before, so the last error carries the whole chain,
      // starting with the error of the fan-out or <nil> if there was none.
      previous = base::Errorf("failed setting info of agent; reason: %v; previous error: %v", set.error(),
                              previous ? previous->Text() : std::string("<nil>"));
      Log->Errorf("%v", *previous);
      storeFailed = true;
    }
  }
  // The flag is needed beside previous, which may hold nothing but the fan-out's error, and that
  // one must not reach the caller.
  if (storeFailed) return *previous;
  Log->Infof("Successfully fetched & updated agent infos");
  return base::Ok();
}

base::Result<std::map<std::string, ::fa_v1::VmData>> BaseActor::GetVmData(const std::vector<std::string>& ips) {
  std::vector<std::string> hosts;
  std::set<std::string> seen;
  for (const std::string& ip : ips) {
    // Empty names are dropped before they reach the set, and repeats after it: the list a, empty,
    // a becomes one question to a.
    if (!ip.empty() && seen.insert(ip).second) hosts.push_back(ip);
  }
  LogToUserf("Fetching host data from hosts: %v", hosts);
  const base::ContextPtr limit = base::Context::WithTimeout(Walk(), 120s);
  auto collected = std::make_shared<Collected<::fa_v1::VmData>>();
  base::Status st = FanOut(*this, hosts, limit, [collected, limit](BaseActor& self, const std::string& ip) {
    base::Result<::fa_v1::GetVmDataReply> reply = CallFollower<fa_v1::ClusterClient>(
        self, ip, limit, 120s, [](fa_v1::ClusterClient& c, const base::ContextPtr& call) { return c.GetVmData(call, {}); });
    if (!reply.ok()) return base::Status(reply.error());
    // An answer without specs counts as a failed host, so each entry of a successful result has
    // its vmspecs set and callers can read them directly.
    if (!reply->has_vmdata() || !reply->vmdata().has_vmspecs()) {
      return base::Status(base::Errorf("reply from host '%s' carries no VM specs", ip));
    }
    collected->Set(ip, reply->vmdata());
    return base::Ok();
  });
  if (!st.ok()) return base::Errorf("failed to get VM data from all ips %v; reason: %w", hosts, st.error());
  return collected->Copy();
}

// The answer depends on the desired state alone; the ini file is accepted but not read.
base::Result<std::optional<std::string>> BaseActor::GetNewTotalMemoryConfig(
    const agent_state::IniFile&, const agent_state::DesiredState& desired) const {
  return desired.TotalMemoryConfig;
}

}  // namespace merrow::base_actor
