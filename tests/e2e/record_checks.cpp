#include "record_checks.h"

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/format.h"

namespace merrow::e2e {
namespace {

// The node type whose processes a unit runs.
std::string TypeOfUnit(const std::string& unit) {
  if (unit == "ndbmtd") return "ndbd";
  if (unit == "ndb_mgmd") return "mgm";
  if (unit == "mysqld") return "api";
  return "";
}

bool IsNodeType(const std::string& type) { return type == "mgm" || type == "ndbd" || type == "api"; }

int64_t NodeId(const SimEvent& e) { return std::atoll(e.node.c_str()); }

}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<NodeRun> NodeRuns(const std::vector<SimEvent>& history) {
  std::vector<NodeRun> runs;
  std::map<std::pair<std::string, int64_t>, size_t> open;  // (type, node) -> index of its running run
  auto end = [&](std::map<std::pair<std::string, int64_t>, size_t>::iterator it, int64_t t, bool killed,
                 const std::string& reason) {
    runs[it->second].end_ms = t;
    runs[it->second].killed = killed;
    runs[it->second].end_reason = killed ? "killed" : reason;
    return open.erase(it);
  };
  for (const SimEvent& e : history) {
    if (IsNodeType(e.type) && e.event == "start") {
      if (auto it = open.find({e.type, NodeId(e)}); it != open.end()) end(it, e.t_ms, false, "started again");
      NodeRun run;
      run.type = e.type;
      run.node = NodeId(e);
      run.host = e.host;
      run.version = e.Field("version");
      run.initial = e.Field("initial") == "1";
      run.start_ms = e.t_ms;
      open[{e.type, run.node}] = runs.size();
      runs.push_back(std::move(run));
    } else if (IsNodeType(e.type) && e.event == "stop") {
      if (auto it = open.find({e.type, NodeId(e)}); it != open.end()) end(it, e.t_ms, false, e.Field("reason"));
    } else if (e.event == "killed") {
      const std::string type = TypeOfUnit(e.type);
      for (auto it = open.begin(); it != open.end();) {
        it = it->first.first == type && runs[it->second].host == e.host ? end(it, e.t_ms, true, "") : std::next(it);
      }
    }
  }
  return runs;
}

base::Status ShutDownWhole(const std::vector<SimEvent>& history, int64_t from_ms) {
  int management_servers = 0;
  for (const NodeRun& run : NodeRuns(history)) {
    if (run.end_ms == -1) {
      return base::Errorf("%s %d still runs on %s", run.type, run.node, run.host);
    }
    if (run.end_ms < from_ms || run.type == "api") continue;
    if (run.end_reason != "shutdown") {
      return base::Errorf("%s %d on %s ended at t=%d for another reason than the cluster's shutdown: %s", run.type,
                          run.node, run.host, run.end_ms, run.end_reason);
    }
    if (run.type == "mgm") ++management_servers;
  }
  if (management_servers == 0) return base::Error("no management server was shut down: the shutdown reached none");
  // The MySQL server processes themselves (not node runs) ended too.
  std::map<std::string, int> servers;  // host -> starts minus stops
  for (const SimEvent& e : history) {
    if (e.type == "mysqld-server" && e.event == "start") ++servers[e.host];
    if ((e.type == "mysqld-server" && e.event == "stop") || (e.type == "mysqld" && e.event == "killed")) {
      servers[e.host] = 0;
    }
  }
  for (const auto& [host, running] : servers) {
    if (running > 0) return base::Errorf("the MySQL server on %s still runs", host);
  }
  return base::Ok();
}

std::map<int64_t, int64_t> ActiveNodeGroups(const agent_state::IniFile& ini) {
  std::map<int64_t, int64_t> out;
  for (const auto& slot : ini.NdbdSlots) {
    if (slot.GetNodeActive() == 1 && slot.NodeGroup) out[slot.GetNodeId()] = *slot.NodeGroup;
  }
  return out;
}

base::Status NodeGroupsNeverDown(const std::vector<SimEvent>& history, const std::map<int64_t, int64_t>& groups,
                                 int64_t from_ms, int64_t to_ms) {
  // A run's start and end as points in time, replayed in order; at equal
  // times an end comes first, so that a group counts as down when one node
  // ended as the other started.
  struct Point {
    int64_t t;
    bool start;
    int64_t node;
  };
  std::vector<Point> points;
  for (const NodeRun& run : NodeRuns(history)) {
    if (run.type != "ndbd" || groups.count(run.node) == 0) continue;
    points.push_back({run.start_ms, true, run.node});
    if (run.end_ms >= 0) points.push_back({run.end_ms, false, run.node});
  }
  std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
    return a.t != b.t ? a.t < b.t : (!a.start && b.start);
  });
  std::set<int64_t> all_groups;
  for (const auto& [node, group] : groups) all_groups.insert(group);
  std::map<int64_t, int> running;  // group -> data nodes running
  auto check = [&](int64_t t) -> base::Status {
    for (int64_t g : all_groups) {
      if (running[g] == 0) {
        return base::Error(base::Sprintf(
            "node group %d had no data node running at t=%d (%d ms after the start of the check)", g, t, t - from_ms));
      }
    }
    return base::Ok();
  };
  bool checked_from = false;
  for (const Point& p : points) {
    if (p.t >= to_ms) break;
    if (p.t >= from_ms && !checked_from) {
      checked_from = true;
      if (base::Status st = check(from_ms); !st.ok()) return st;
    }
    running[groups.at(p.node)] += p.start ? 1 : -1;
    if (p.t >= from_ms) {
      if (base::Status st = check(p.t); !st.ok()) return st;
    }
  }
  if (!checked_from) return check(from_ms);
  return base::Ok();
}

}  // namespace merrow::e2e
