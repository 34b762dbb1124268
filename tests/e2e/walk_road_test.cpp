// The walks a real cluster must survive: one running cluster of five
// simulated database hosts (the hosts running their programs through
// supervisorctl) with two management servers, two MySQL servers and four
// data nodes in two node groups, taken through the walks that cannot be
// finished when the leader decides on what it last recorded rather than on
// what the cluster is:
//
//   1. the cluster starts;
//   2. both management servers move to other hosts in one desired state,
//      and the leader of the rolling restart that follows is killed while a
//      data node is in its start phases: the next leader must not take it
//      for started, nor stop its node-group partner meanwhile;
//   3. the database is stopped, and the leader is killed in the pause after
//      the shutdown, before it records every slot disconnected: the next
//      leader must still reach the desired state;
//   4. the stopped cluster of two node groups is started again, which the
//      database allows only as a system restart (a data node of every node
//      group starting together).
//
// The steps share the one road in this order; a step whose predecessor did
// not finish fails at once. Each step prints which way the walk went (the
// branch it took) and how long it took; every step accepts one outcome only.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "record_checks.h"
#include "road.h"

namespace merrow::e2e {
namespace {

using namespace std::chrono_literals;
using agent_state::ReconciliationState;
using agent_state::VireloNode;
using agent_state::VireloNodeType;
using agent_state::VireloSlotStatus;
using config_virelo::SlotPtr;

constexpr int kHosts = 5;
constexpr auto kFormLimit = 120s;
constexpr auto kStartLimit = 300s;
constexpr auto kMoveLimit = 300s;
// The stop: the MySQL servers and the shutdown, then the pauses of 35 s
// after the shutdown and 90 s after the record, for each of the two leaders.
constexpr auto kStopLimit = 360s;
// How long the start phases of the data node run whose start the leader
// is killed in (the next leader must see the node still starting).
constexpr auto kStartingPhases = 30s;
// Where the management servers run at first, and where step 2 moves them.
constexpr int kMgmFrom[] = {0, 1};
constexpr int kMgmTo[] = {2, 3};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The text between the first `open` after `from` in `line` and the next `close`.
std::string Between(const std::string& line, const std::string& from, const std::string& open = "'",
                    const std::string& close = "'") {
  size_t at = line.find(from);
  if (at == std::string::npos) return "";
  at = line.find(open, at + from.size());
  if (at == std::string::npos) return "";
  at += open.size();
  const size_t end = line.find(close, at);
  return end == std::string::npos ? "" : line.substr(at, end - at);
}

std::string Describe(const std::vector<NodeRun>& runs, int64_t since = 0) {
  std::string out;
  for (const NodeRun& r : runs) {
    if (r.end_ms != -1 && r.end_ms < since) continue;
    out += base::Sprintf("\n  %s %d on %s (%s): %d .. %d%s%s", r.type, r.node, r.host, r.version, r.start_ms,
                         r.end_ms, r.initial ? " initial" : "", r.killed ? " killed" : "");
  }
  return out;
}

class WalkRoadTest : public ::testing::Test {
 protected:
  struct Shared {
    std::unique_ptr<DatabaseRoad> road;
    std::string finished;  // the last step that finished
    StepTimes seconds;
    std::vector<std::pair<std::string, std::string>> branches;
  };
  static inline Shared* shared_ = nullptr;

  static void SetUpTestSuite() { shared_ = new Shared(); }

  static void TearDownTestSuite() {
    if (!shared_) return;
    if (!shared_->seconds.empty()) {
      std::printf("[ walk     ] steps, their times and the branches they took:\n");
      PrintStepTimes("[ walk     ]", 34, shared_->seconds);
      for (const auto& [step, branch] : shared_->branches) {
        std::printf("[ walk     ]   %s: %s\n", step.c_str(), branch.c_str());
      }
    }
    shared_->road.reset();
    delete shared_;
    shared_ = nullptr;
  }

  DatabaseRoad& road() { return *shared_->road; }

  // Begins `step`, which follows `before` ("" for the first step); false
  // (with the test failed) when the road is not where the step begins.
  bool Begin(const std::string& step, const std::string& before) {
    step_ = step;
    started_ = std::chrono::steady_clock::now();
    std::printf("[ walk     ] step %s begins\n", step.c_str());
    std::fflush(stdout);
    if (before.empty()) {
      shared_->road.reset();
      shared_->finished.clear();
      RoadOptions options;
      options.hosts = kHosts;
      auto made = DatabaseRoad::Start(MERROW_AGENT_PROGRAM, options);
      if (!made.ok()) {
        ADD_FAILURE() << "the road cannot be set up: " << made.error().Text();
        return false;
      }
      shared_->road = std::move(*made);
      return Formed();
    }
    if (!shared_->road || shared_->finished != before) {
      ADD_FAILURE() << "step " << before << " did not finish, so " << step << " cannot begin";
      return false;
    }
    return true;
  }

  bool Formed() {
    std::string why;
    if (!road().WaitForGroup(kFormLimit, &why)) {
      ADD_FAILURE() << why << road().Tails();
      return false;
    }
    return true;
  }

  // Says which way the step went; the list at the end repeats it.
  void Branch(const std::string& text) {
    std::printf("[ walk     ] step %s: %s\n", step_.c_str(), text.c_str());
    std::fflush(stdout);
    shared_->branches.emplace_back(step_, text);
  }

  void End() {
    if (::testing::Test::HasFailure()) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    shared_->finished = step_;
    shared_->seconds.emplace_back(step_, seconds);
    std::printf("[ walk     ] step %s took %.1f s\n", step_.c_str(), seconds);
    std::fflush(stdout);
  }

  // The road's first desired state: management servers on hosts 0 and 1,
  // MySQL servers on hosts 0 and 1 (so that a rolling restart keeps the SQL
  // service up), data nodes on hosts 1 to 4 in two node groups of two.
  agent_state::DesiredState First() const {
    agent_state::DesiredState d = shared_->road->DesiredState(1, true);
    SimulatedHosts& hosts = shared_->road->hosts();
    agent_state::VireloNodes nodes;
    for (int i : kMgmFrom) nodes.push_back(VireloNode{0, hosts.Address(i), 1186, VireloNodeType::NDB_MGM, 0});
    for (int i : {0, 1}) nodes.push_back(VireloNode{0, hosts.Address(i), 3306, VireloNodeType::MYSQLD, 1});
    for (int i = 1; i < kHosts; ++i) nodes.push_back(VireloNode{0, hosts.Address(i), 11860, VireloNodeType::NDB_NDBD, 0});
    d.ExternallyManagedNodes = std::move(nodes);
    d.NumNodeGroups = 2;
    d.ActiveReplicationFactor = 2;
    return d;
  }

  // The desired state the road has now (the newest heartbeat's), with the
  // next Id and `change` applied.
  agent_state::DesiredState Next(const std::function<void(agent_state::DesiredState&)>& change) {
    auto last = road().LastHeartbeat();
    agent_state::DesiredState d = last && last->DesiredState ? *last->DesiredState : First();
    d.Id += 1;
    change(d);
    return d;
  }

  // Waits until a heartbeat after the first `after` shows desired state
  // `id` reached; ERROR_STATE ends the wait (the leader gives up until the
  // next desired state). A developer error on any heartbeat of that desired
  // state (a walk that failed on the way) fails it, unless `failed_walks` is
  // given, which then collects them.
  base::Result<agent_state::PublicState> ReachedWithoutFailure(agent_state::LogicalClock id,
                                                               std::chrono::seconds limit, size_t after,
                                                               std::vector<std::string>* failed_walks = nullptr) {
    const auto until = std::chrono::steady_clock::now() + limit;
    size_t seen = after;
    std::vector<std::string> errors;
    while (std::chrono::steady_clock::now() < until) {
      auto bodies = road().management().BodiesTo("current_state");
      for (; seen < bodies.size(); ++seen) {
        auto state = agent_state::DecodePublicState(bodies[seen], base::Logger::NewNop());
        if (!state.ok() || !state->DesiredState || state->DesiredState->Id != id) continue;
        const std::string error = state->DeveloperErrorMessage.value_or("");
        if (!error.empty() && (errors.empty() || errors.back() != error)) {
          errors.push_back(error);
          if (!failed_walks) return base::Error("a walk towards desired state " + std::to_string(id) + " failed: " + error);
        }
        if (state->ReconciliationState == ReconciliationState::ERROR_STATE) {
          return base::Error("desired state " + std::to_string(id) + " ended in ERROR_STATE: " + error);
        }
        if (state->ReconciliationState == ReconciliationState::AT_DESIRED_STATE) {
          if (failed_walks) *failed_walks = errors;
          return std::move(*state);
        }
      }
      std::this_thread::sleep_for(500ms);
    }
    auto last = road().LastHeartbeat(after);
    return base::Error(base::Sprintf(
        "desired state %d was not reached within %d s; the last heartbeat: desired state %d in state %d; user log: %s; "
        "developer error: %s",
        static_cast<int>(id), static_cast<int>(limit.count()),
        last && last->DesiredState ? static_cast<int>(last->DesiredState->Id) : -1,
        last && last->ReconciliationState ? static_cast<int>(*last->ReconciliationState) : -1,
        last ? last->CurrentUserLog.value_or("") : "", last ? last->DeveloperErrorMessage.value_or("") : ""));
  }

  // The developer error of the first heartbeat after the first `after` that
  // shows desired state `id` with one, or in ERROR_STATE; "" when none.
  std::string FailedWalk(agent_state::LogicalClock id, size_t after) {
    auto bodies = road().management().BodiesTo("current_state");
    for (size_t k = after; k < bodies.size(); ++k) {
      auto state = agent_state::DecodePublicState(bodies[k], base::Logger::NewNop());
      if (!state.ok() || !state->DesiredState || state->DesiredState->Id != id) continue;
      const std::string error = state->DeveloperErrorMessage.value_or("");
      if (!error.empty()) return "a walk towards desired state " + std::to_string(id) + " failed: " + error;
      if (state->ReconciliationState == ReconciliationState::ERROR_STATE) {
        return "desired state " + std::to_string(id) + " ended in ERROR_STATE";
      }
    }
    return "";
  }

  // Which agent leads, from the newest heartbeat; -1 when unknown.
  int Leader() {
    auto last = road().LastHeartbeat();
    if (!last || !last->LeaderAgentInfo) return -1;
    return road().agents().IndexOf(last->LeaderAgentInfo->Hostname);
  }

  // Kills agent `leader` (SIGKILL), waits until the others agree on a new
  // leader and it has posted a heartbeat, and starts the killed agent
  // again, as its host's service manager would. The new leader's first
  // heartbeat, or why there is none.
  base::Result<agent_state::PublicState> KillLeader(int leader) {
    road().agents().Signal(leader, SIGKILL);
    if (!road().agents().WaitExit(leader, 10s)) return base::Error("the leader did not end");
    const size_t heard = road().HeartbeatCount();
    std::string next;
    for (auto until = std::chrono::steady_clock::now() + kFormLimit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(250ms)) {
      next = road().agents().AgreedLeader();
      if (!next.empty() && next != road().agents().Host(leader)) break;
      next.clear();
    }
    if (next.empty()) return base::Error("the other agents elected no leader");
    std::optional<agent_state::PublicState> first;
    for (auto until = std::chrono::steady_clock::now() + kFormLimit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(250ms)) {
      first = road().LastHeartbeat(heard);
      if (first && first->LeaderAgentInfo && first->LeaderAgentInfo->Hostname == next) break;
      first.reset();
    }
    if (!first) return base::Error("the new leader " + next + " posts no heartbeat");
    if (auto st = road().agents().Start(leader); !st.ok()) return st.error();
    return std::move(*first);
  }

  std::string step_;
  std::chrono::steady_clock::time_point started_;
};

#define BEGIN_STEP(name, before)                                                          \
  do {                                                                                    \
    if (std::string why = DatabaseRoad::CannotRun(); !why.empty()) GTEST_SKIP() << why; \
    if (!Begin(name, before)) return;                                                     \
  } while (0)

// Every active slot but the API slots has started, and the data nodes form
// two node groups of two.
TEST_F(WalkRoadTest, Step1TheClusterStarts) {
  BEGIN_STEP("1-the-cluster-starts", "");
  const agent_state::DesiredState first = First();
  road().Desire(first);
  auto reached = ReachedWithoutFailure(first.Id, kStartLimit, 0);
  ASSERT_TRUE(reached.ok()) << reached.error().Text() << road().Tails();
  ASSERT_TRUE(reached->InternalState && reached->InternalState->ConfigIni);
  std::map<int64_t, int> perGroup;
  for (const auto& [node, group] : ActiveNodeGroups(*reached->InternalState->ConfigIni)) ++perGroup[group];
  EXPECT_EQ(perGroup, (std::map<int64_t, int>{{0, 2}, {1, 2}}));
  for (const SlotPtr& slot : config_virelo::GetAllSlots(&*reached->InternalState->ConfigIni)) {
    if (slot->GetNodeActive() != 1 || slot->GetVireloType() == VireloNodeType::NDB_API) continue;
    EXPECT_EQ(LiveStatusOf(*reached, slot->GetNodeId()), VireloSlotStatus::STARTED) << "slot " << slot->GetNodeId();
  }
  End();
}

// Both management servers move to other hosts in one desired state. Each
// move goes through a management server that this walk has not moved
// away: the first through the other server, the second through the first
// one on its new host. The data nodes then run with a connect string that
// names the old hosts, so a rolling restart follows; the leader is killed
// while a data node restarted by it is still in its start phases (which
// last kStartingPhases here), once its node-group partner has been
// restarted before it. The next leader must neither take the starting node
// for started nor for a disconnected one: it waits for its start, and no
// node group is ever without a running data node (the database would shut
// the cluster down). The desired state is reached without a failed walk on
// the way; both management servers are active in the stored configuration,
// run on their new hosts and nowhere else.
TEST_F(WalkRoadTest, Step2BothManagementServersMoveAndTheLeaderIsKilledWhileADataNodeStarts) {
  BEGIN_STEP("2-both-management-servers-move", "1-the-cluster-starts");
  SimulatedHosts& hosts = road().hosts();
  const int leader = Leader();
  ASSERT_GE(leader, 0) << "no heartbeat names the leader";
  std::vector<size_t> logged;  // where each agent's log stood when the step began
  for (int i = 0; i < road().agents().size(); ++i) logged.push_back(road().agents().WholeLog(i).size());
  auto before = road().LastHeartbeat();
  ASSERT_TRUE(before && before->InternalState && before->InternalState->ConfigIni);
  const std::map<int64_t, int64_t> groups = ActiveNodeGroups(*before->InternalState->ConfigIni);
  // The rolling restart takes the data nodes in node-id order: the node
  // watched is the first whose node-group partner goes before it.
  int64_t watched = -1, partner = -1;
  for (auto it = groups.begin(); it != groups.end() && watched < 0; ++it) {
    for (auto earlier = groups.begin(); earlier != it; ++earlier) {
      if (earlier->second == it->second) {
        watched = it->first;
        partner = earlier->first;
        break;
      }
    }
  }
  ASSERT_GE(watched, 0) << "no node group of two data nodes";
  const SimRules rules = hosts.Rules();
  const size_t heard = road().HeartbeatCount();
  const int64_t desired_at = NowMs();
  const agent_state::DesiredState move = Next([&](agent_state::DesiredState& d) {
    for (VireloNode& n : *d.ExternallyManagedNodes) {
      if (n.VireloType != VireloNodeType::NDB_MGM) continue;
      for (size_t k = 0; k < std::size(kMgmFrom); ++k) {
        if (n.Ip == hosts.Address(kMgmFrom[k])) {
          n.Ip = hosts.Address(kMgmTo[k]);
          break;
        }
      }
    }
  });
  road().Desire(move);

  // The watched node stopped by the rolling restart: its next start runs
  // long start phases. Once it is in them, the leader is killed.
  bool lengthened = false;
  std::string starting;
  for (auto until = std::chrono::steady_clock::now() + kMoveLimit;
       starting.empty() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    if (auto failed = FailedWalk(move.Id, heard); !failed.empty()) FAIL() << failed << road().Tails();
    std::optional<NodeRun> stopped, restarted;
    for (const NodeRun& r : NodeRuns(hosts.History())) {
      if (r.type != "ndbd" || r.node != watched) continue;
      if (r.end_ms >= desired_at && !stopped) stopped = r;
      if (stopped && r.start_ms >= stopped->end_ms) restarted = r;
    }
    if (stopped && !lengthened) {
      SimRules longer = rules;
      longer.start_phases_s = std::chrono::duration<double>(kStartingPhases).count();
      ASSERT_TRUE(hosts.SetRules(longer).ok());
      lengthened = true;
    }
    if (!restarted) continue;
    for (int mgm : kMgmTo) {
      auto status = hosts.MgmClient(mgm, base::Sprintf("%d STATUS", static_cast<int>(watched)));
      if (status.ok() && Contains(*status, "starting (Last completed phase") && !Contains(*status, "phase 0)")) {
        starting = status->substr(status->find(base::Sprintf("Node %d:", static_cast<int>(watched))));
        break;
      }
    }
  }
  ASSERT_FALSE(starting.empty()) << "data node " << watched << " was not seen in its start phases"
                                 << Describe(NodeRuns(hosts.History()), desired_at) << road().Tails();
  while (!starting.empty() && (starting.back() == '\n')) starting.pop_back();
  const int64_t killed_at = NowMs();
  auto first = KillLeader(leader);
  ASSERT_TRUE(hosts.SetRules(rules).ok());
  ASSERT_TRUE(first.ok()) << first.error().Text() << road().Tails();
  const int next = road().agents().IndexOf(first->LeaderAgentInfo->Hostname);
  std::printf("[ walk     ] the leader (agent %d) killed %.1f s after the move was offered, while \"%s\"\n", leader,
              static_cast<double>(killed_at - desired_at) / 1000, starting.c_str());

  auto reached = ReachedWithoutFailure(move.Id, kMoveLimit, heard);

  // No node group went down, reached or not; the starting node's start was
  // not cut short.
  const std::vector<SimEvent> history = hosts.History();
  const std::vector<NodeRun> runs = NodeRuns(history);
  if (base::Status st = NodeGroupsNeverDown(history, groups, desired_at); !st.ok()) {
    ADD_FAILURE() << st.error().Text() << Describe(runs, desired_at);
  }
  for (const SimEvent& e : history) {
    EXPECT_FALSE(e.t_ms >= desired_at && e.type == "ndbd" && e.event == "stop" && e.Field("reason") == "cluster-failure")
        << "data node " << e.node << " shut down with its cluster" << Describe(runs, desired_at);
  }
  for (const NodeRun& r : runs) {
    if (r.type != "ndbd" || r.node != watched || r.start_ms > killed_at || r.start_ms < desired_at) continue;
    EXPECT_TRUE(r.end_ms == -1 || r.end_ms - r.start_ms >= std::chrono::milliseconds(kStartingPhases).count())
        << "data node " << watched << " was stopped while it was starting" << Describe(runs, desired_at);
  }
  ASSERT_TRUE(reached.ok()) << reached.error().Text() << road().Tails();

  // The node commands of the moves, from the first leader's log: node id,
  // command, the host whose management client took it, and a new address.
  struct Command {
    std::string node, command, client, ip;
  };
  std::vector<Command> commands;
  for (const std::string& line : Lines(road().agents().WholeLog(leader).substr(logged[leader]))) {
    if (!Contains(line, "Changing slot id '")) continue;
    commands.push_back({Between(line, "Changing slot id"), Between(line, "with command"),
                        Between(line, "via MGM client on host"), Between(line, "changeIpTo param:")});
  }
  std::string said;
  for (const Command& c : commands) said += base::Sprintf("\n  %s %s via %s %s", c.node, c.command, c.client, c.ip);
  // Two moves: deactivate, change the address, activate, each.
  ASSERT_EQ(commands.size(), 6u) << said;
  const Command& firstMove = commands[1];
  ASSERT_FALSE(firstMove.ip.empty()) << said;
  ASSERT_NE(commands[3].node, commands[0].node) << said;
  for (size_t k = 3; k < 6; ++k) {
    EXPECT_EQ(commands[k].client, firstMove.ip) << "the second move does not go through the first moved server" << said;
  }
  Branch(base::Sprintf("node %s moved through %s to %s, then node %s through %s to %s", commands[0].node,
                       commands[0].client, firstMove.ip, commands[3].node, commands[3].client, commands[4].ip));

  // The new leader waited for the starting node.
  std::string waited;
  for (const std::string& line : Lines(road().agents().WholeLog(next).substr(logged[next]))) {
    if (Contains(line, base::Sprintf("Waiting for node id %d with Ip", static_cast<int>(watched)))) {
      waited = line.substr(line.find("Waiting for node id"));
      break;
    }
  }
  EXPECT_FALSE(waited.empty()) << "the new leader (agent " << next << ") did not wait for data node " << watched
                               << "'s start" << Describe(runs, desired_at);
  Branch(base::Sprintf("the leader (agent %d) killed while \"%s\" (partner %d restarted before it); the new leader "
                       "(agent %d): %s",
                       leader, starting, static_cast<int>(partner), next, waited));

  // Both active and started on the new hosts, in the stored configuration
  // and on the hosts.
  ASSERT_TRUE(reached->InternalState && reached->InternalState->ConfigIni);
  std::set<std::string> want, active;
  for (int i : kMgmTo) want.insert(hosts.Address(i));
  for (const SlotPtr& slot : ActiveSlotsOf(*reached, VireloNodeType::NDB_MGM)) {
    active.insert(slot->GetHostname());
    EXPECT_EQ(LiveStatusOf(*reached, slot->GetNodeId()), VireloSlotStatus::STARTED) << "slot " << slot->GetNodeId();
  }
  EXPECT_EQ(active, want);
  std::set<std::string> running;
  for (const NodeRun& r : runs) {
    if (r.type == "mgm" && r.end_ms == -1) running.insert(r.host);
  }
  EXPECT_EQ(running, want) << Describe(runs, desired_at);
  auto show = hosts.MgmClient(kMgmTo[0], "show");
  ASSERT_TRUE(show.ok()) << show.error().Text();
  for (const std::string& host : want) {
    EXPECT_TRUE(Contains(*show, "@" + host + "  (Virelo-")) << *show;
  }
  ASSERT_TRUE(Formed());
  End();
}

// The database stopped, and the leader killed in the pause after the
// shutdown: the cluster is down, but the slots are still recorded started.
// The next leader's shutdown finds no management server to ask; it stops
// the nodes on their own hosts and records every slot disconnected, and the
// desired state is reached: every slot NOT_CONNECTED with no version, no
// node process left on any host.
TEST_F(WalkRoadTest, Step3TheLeaderKilledInThePauseOfAStop) {
  BEGIN_STEP("3-a-stop-whose-leader-is-killed", "2-both-management-servers-move");
  SimulatedHosts& hosts = road().hosts();
  const int leader = Leader();
  ASSERT_GE(leader, 0) << "no heartbeat names the leader";
  std::vector<size_t> logged;  // where each agent's log stood when the step began
  for (int i = 0; i < road().agents().size(); ++i) logged.push_back(road().agents().WholeLog(i).size());
  const size_t heard = road().HeartbeatCount();
  const int64_t desired_at = NowMs();
  const agent_state::DesiredState stop = Next([](agent_state::DesiredState& d) { d.VireloRunning = false; });
  road().Desire(stop);

  // The pause after the shutdown.
  bool pausing = false;
  for (auto until = std::chrono::steady_clock::now() + kStopLimit; !pausing && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    pausing = Contains(road().agents().WholeLog(leader).substr(logged[leader]), "Waiting 35s to ensure the MGMd is down");
  }
  ASSERT_TRUE(pausing) << "the leader did not reach the pause after the shutdown" << road().Tails();
  const int64_t killed_at = NowMs();
  // The shutdown happened: no data node or management server runs.
  std::vector<NodeRun> runs = NodeRuns(hosts.History());
  for (const NodeRun& r : runs) {
    EXPECT_TRUE(r.end_ms != -1 || r.type == "api") << r.type << " " << r.node << " still runs" << Describe(runs);
  }
  auto first = KillLeader(leader);
  ASSERT_TRUE(first.ok()) << first.error().Text() << road().Tails();
  std::printf("[ walk     ] the leader (agent %d) killed %.1f s after the stop was offered\n", leader,
              static_cast<double>(killed_at - desired_at) / 1000);
  // Killed before the record: the new leader finds data nodes recorded started.
  ASSERT_TRUE(first->InternalState);
  ASSERT_TRUE(first->InternalState->IsVireloRunning())
      << "the slots were recorded disconnected before the leader was killed: the kill missed the pause";
  const int next = road().agents().IndexOf(first->LeaderAgentInfo->Hostname);

  // Until the record is written, the observation asks for the slots'
  // states in vain: no management server runs.
  std::vector<std::string> failed;
  auto reached = ReachedWithoutFailure(stop.Id, kStopLimit, heard, &failed);
  ASSERT_TRUE(reached.ok()) << reached.error().Text() << road().Tails();
  for (const std::string& error : failed) {
    EXPECT_TRUE(Contains(error, "failed to check all slot states")) << "a walk failed: " << error;
  }
  const std::string log = road().agents().WholeLog(next).substr(logged[next]);
  std::string branch;
  for (const std::string& line : Lines(log)) {
    if (Contains(line, "No MGMd answers the MGM client on host")) branch = line.substr(line.find("No MGMd"));
  }
  ASSERT_FALSE(branch.empty()) << "the new leader (agent " << next << ") did not stop the nodes on their hosts"
                               << road().Tails();
  Branch(base::Sprintf("the leader (agent %d) killed in the pause; the new leader (agent %d): %s; %d failed "
                       "observations on the way",
                       leader, next, branch.substr(0, branch.find("; reason:")), static_cast<int>(failed.size())));

  ASSERT_TRUE(reached->InternalState && reached->InternalState->SlotLiveInfoPerNodeId);
  EXPECT_FALSE(reached->InternalState->SlotLiveInfoPerNodeId->empty());
  for (const auto& [id, info] : *reached->InternalState->SlotLiveInfoPerNodeId) {
    EXPECT_EQ(info.Status, VireloSlotStatus::NOT_CONNECTED) << "slot " << id;
    EXPECT_EQ(info.RunningVireloVersion, "") << "slot " << id;
  }
  runs = NodeRuns(hosts.History());
  for (const NodeRun& r : runs) {
    EXPECT_NE(r.end_ms, -1) << r.type << " " << r.node << " on " << r.host << " still runs" << Describe(runs);
  }
  ASSERT_TRUE(Formed());
  End();
}

// The stopped cluster started again: with no data node running, the
// database takes the data nodes only in a system restart, a data node of
// every node group starting together. The walk reaches the desired state
// with every active slot started, each data node started again (never as
// an initial start, which would wipe its file system).
TEST_F(WalkRoadTest, Step4TheStoppedClusterStartsAgain) {
  BEGIN_STEP("4-the-stopped-cluster-starts-again", "3-a-stop-whose-leader-is-killed");
  SimulatedHosts& hosts = road().hosts();
  const size_t heard = road().HeartbeatCount();
  const int64_t desired_at = NowMs();
  const agent_state::DesiredState start = Next([](agent_state::DesiredState& d) { d.VireloRunning = true; });
  road().Desire(start);
  std::vector<std::string> failed;
  auto reached = ReachedWithoutFailure(start.Id, kStartLimit, heard, &failed);
  ASSERT_TRUE(reached.ok()) << reached.error().Text() << road().Tails();
  EXPECT_TRUE(failed.empty()) << "failed walks: " << failed.front();
  ASSERT_TRUE(reached->InternalState && reached->InternalState->ConfigIni);
  const std::map<int64_t, int64_t> groups = ActiveNodeGroups(*reached->InternalState->ConfigIni);
  for (const SlotPtr& slot : config_virelo::GetAllSlots(&*reached->InternalState->ConfigIni)) {
    if (slot->GetNodeActive() != 1 || slot->GetVireloType() == VireloNodeType::NDB_API) continue;
    EXPECT_EQ(LiveStatusOf(*reached, slot->GetNodeId()), VireloSlotStatus::STARTED) << "slot " << slot->GetNodeId();
  }
  const std::vector<SimEvent> history = hosts.History();
  const std::vector<NodeRun> runs = NodeRuns(history);
  std::set<int64_t> back;
  for (const NodeRun& r : runs) {
    if (r.type != "ndbd" || r.start_ms < desired_at) continue;
    EXPECT_FALSE(r.initial) << "data node " << r.node << " started as an initial start" << Describe(runs, desired_at);
    if (r.end_ms == -1) back.insert(r.node);
  }
  std::set<int64_t> want;
  for (const auto& [node, group] : groups) want.insert(node);
  EXPECT_EQ(back, want) << Describe(runs, desired_at);
  // One system start, which took a data node of every node group (the
  // others join it as they come).
  std::vector<std::string> starts;
  std::set<int64_t> covered;
  for (const SimEvent& e : history) {
    if (e.event != "system-start" || e.t_ms < desired_at) continue;
    starts.push_back(base::Sprintf("nodes %s (partial %s)", e.Field("nodes"), e.Field("partial")));
    std::istringstream nodes(e.Field("nodes"));
    for (std::string node; std::getline(nodes, node, ',');) {
      auto it = groups.find(std::atoll(node.c_str()));
      if (it != groups.end()) covered.insert(it->second);
    }
  }
  std::set<int64_t> every;
  for (const auto& [node, group] : groups) every.insert(group);
  EXPECT_EQ(starts.size(), 1u) << Describe(runs, desired_at);
  EXPECT_EQ(covered, every) << "the system start did not take a data node of every node group"
                            << Describe(runs, desired_at);
  Branch("a system start of " + (starts.empty() ? std::string("none") : starts.front()));
  End();
}

}  // namespace
}  // namespace merrow::e2e
