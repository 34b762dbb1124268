// Test support: the nodes of a test cluster as its management servers would
// report them, for fake followers (fake_followers.h). A node runs while the
// last start or stop of its process on its host (in the followers' call
// list) was a start, or, before any, when it ran at the outset. Only a
// management server whose own node runs answers; one that does not fails
// the call as the management client would. A model that follows a stored
// configuration (Follow) places each node on its slot's host there, and a
// node whose slot is inactive there is not connected. A running data node is
// reported starting while a script says so (StartingFor) and, under the
// system-restart rule (NeedEveryNodeGroup), while some node group has no
// data node running. For tests only.
//
//   NodeModel model(followers);
//   model.AddSlots(fixture.internal());   // STARTED slots run at the outset
//   model.Serve(2);                       // 127.0.0.2 answers from the model
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_state/state.h"
#include "config_virelo/ini_file.h"
#include "leader_actions/base_actor/testing/fake_followers.h"

namespace merrow::base_actor::testing {

class NodeModel {
 public:
  // `followers` must outlive the model, and the model every served call.
  explicit NodeModel(FakeFollowers& followers) : followers_(followers) {}

  // Every slot of the config.ini of `internal`; those whose live status is
  // STARTED run at the outset. API slots have no process and never run.
  void AddSlots(const agent_state::InternalState& internal) {
    for (const auto& slot : config_virelo::GetAllSlots(internal.ConfigIni)) {
      const char* service = ServiceOf(slot->GetVireloType());
      const bool started =
          internal.SlotLiveInfoPerNodeId && internal.SlotLiveInfoPerNodeId->IsStarted(slot->GetNodeId());
      nodes_[static_cast<int32_t>(slot->GetNodeId())] = {slot->GetHostname(), service,
                                                         started && *service != '\0', std::nullopt};
    }
    if (internal.ConfigIni) {
      for (const auto& slot : internal.ConfigIni->NdbdSlots) {
        nodes_[static_cast<int32_t>(slot.GetNodeId())].group = slot.NodeGroup;
      }
    }
  }

  // The data node `nodeId` runs from the outset, still in its start phases:
  // the next `asks` questions about it answer Starting, the later ones what
  // the model says. Set before the calls come.
  void StartingFor(int32_t nodeId, int asks) {
    nodes_[nodeId].running = true;
    std::lock_guard l(mu_);
    starting_asks_[nodeId] = asks;
  }

  // The database's system-restart rule: while some node group has no data
  // node running, the running data nodes stay in their start phases,
  // waiting for the others. Set before the calls come.
  void NeedEveryNodeGroup() { every_group_ = true; }

  // Lets the management server of the follower on 127.0.0.n answer from the
  // model.
  void Serve(int n) {
    const std::string host = "127.0.0." + std::to_string(n);
    followers_.Mgmd(n).statusOf = [this, host](int32_t nodeId) { return Status(host, nodeId); };
  }

  // Follows the configuration `stored` gives at each call (e.g. the
  // replicated one): a node moved to another host runs there only once
  // started there. Set before the calls come.
  void Follow(std::function<std::optional<agent_state::IniFile>()> stored) { stored_ = std::move(stored); }

  // What the management server on `mgmHost` answers about `nodeId`.
  base::Result<std::optional<fa_v1::SlotStatus>> Status(const std::string& mgmHost, int32_t nodeId) const {
    const std::vector<std::string> calls = followers_.Calls();
    std::map<int32_t, Node> nodes = nodes_;
    std::set<int32_t> inactive;
    if (stored_) {
      for (const auto& slot : config_virelo::GetAllSlots(stored_())) {
        Node& n = nodes[static_cast<int32_t>(slot->GetNodeId())];
        if (n.host != slot->GetHostname()) n = {slot->GetHostname(), ServiceOf(slot->GetVireloType()), false, n.group};
        if (slot->GetNodeActive() != 1) inactive.insert(static_cast<int32_t>(slot->GetNodeId()));
      }
    }
    bool answers = false;
    for (const auto& [id, n] : nodes) {
      if (n.service == "Mgmd" && n.host == mgmHost && !inactive.count(id) && Running(n, calls)) answers = true;
    }
    if (!answers) return base::Error("Unable to connect with connect string: nodeid=0," + mgmHost + ":1186");
    auto it = nodes.find(nodeId);
    if (it == nodes.end()) return std::optional<fa_v1::SlotStatus>(::fa_v1::NotFound);
    const bool running = !inactive.count(nodeId) && Running(it->second, calls);
    if (!running) return std::optional<fa_v1::SlotStatus>(::fa_v1::NotConnected);
    if (it->second.service == "Ndbd") {
      {
        std::lock_guard l(mu_);
        auto asks = starting_asks_.find(nodeId);
        if (asks != starting_asks_.end() && asks->second > 0) {
          --asks->second;
          return std::optional<fa_v1::SlotStatus>(::fa_v1::Starting);
        }
      }
      if (every_group_) {
        std::map<int64_t, bool> groupRuns;
        for (const auto& [id, n] : nodes) {
          if (n.service != "Ndbd" || !n.group || inactive.count(id)) continue;
          groupRuns[*n.group] = groupRuns[*n.group] || Running(n, calls);
        }
        for (const auto& [group, runs] : groupRuns) {
          if (!runs) return std::optional<fa_v1::SlotStatus>(::fa_v1::Starting);
        }
      }
    }
    return std::optional<fa_v1::SlotStatus>(::fa_v1::Started);
  }

 private:
  // The follower service that starts and stops a node of `type`.
  static const char* ServiceOf(config_virelo::VireloNodeType type) {
    using config_virelo::VireloNodeType;
    return type == VireloNodeType::NDB_MGM    ? "Mgmd"
           : type == VireloNodeType::NDB_NDBD ? "Ndbd"
           : type == VireloNodeType::MYSQLD   ? "Mysqld"
                                              : "";
  }
  struct Node {
    std::string host;
    std::string service;  // the follower service that starts and stops it; "" for API nodes
    bool running = false;
    std::optional<int64_t> group;  // data nodes: the node group
  };
  static bool Running(const Node& n, const std::vector<std::string>& calls) {
    bool running = n.running;
    for (const std::string& call : calls) {
      if (call == n.host + " " + n.service + ".Start") running = true;
      if (call == n.host + " " + n.service + ".Stop") running = false;
    }
    return running;
  }

  FakeFollowers& followers_;
  std::map<int32_t, Node> nodes_;
  std::function<std::optional<agent_state::IniFile>()> stored_;
  bool every_group_ = false;
  mutable std::mutex mu_;
  mutable std::map<int32_t, int> starting_asks_;  // guarded by mu_
};

}  // namespace merrow::base_actor::testing
