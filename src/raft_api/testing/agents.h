// Test fixture: agents on 127.0.0.1 to 127.0.0.N of one process, all on the
// same port, each with its Raft node from NewRaft (store below a temporary
// merrow-installation.raft-dir), its gRPC transport and RaftApi on a server
// with call authorisation.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "configuration/configuration.h"
#include "raft/grpc_transport.h"
#include "raft/identity.h"
#include "raft/new_raft.h"
#include "raft/testing/cluster.h"
#include "raft/testing/util.h"
#include "raft_api/raft_api.h"

namespace merrow::raft_api::testing {

using raft::testing::LoopbackHost;

inline constexpr const char* kApiKey = "raft-api-test-key";

class AgentsTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  struct Agent {
    std::string host;
    std::unique_ptr<raft::testing::RecordingMachine> sm;
    std::unique_ptr<raft::RaftNode> node;
    std::shared_ptr<raft::Transport> transport;
    std::unique_ptr<raft::testing::TestServer> server;
    bool running() const { return node != nullptr && server != nullptr; }
  };

  // Prepares `n` agents' addresses; none runs yet.
  void Prepare(int n) {
    config_.SetIsUnitTest(true);
    std::vector<std::string> hosts;
    for (int i = 1; i <= n; ++i) hosts.push_back(LoopbackHost(i));
    port_ = raft::testing::FreeCommonPort(hosts);
    ASSERT_NE(port_, 0);
    config_.Set(configuration::GRPC_LISTEN_PORT, std::to_string(port_));
    config_.Set(configuration::API_KEY, kApiKey);
    config_.Set(configuration::MERROW_RAFT_DIR, tmp_.Sub("raft"));
    agents_.resize(static_cast<size_t>(n) + 1);
    for (int i = 1; i <= n; ++i) agents_[static_cast<size_t>(i)].host = LoopbackHost(i);
  }

  void TearDown() override {
    for (size_t i = 1; i < agents_.size(); ++i) Stop(static_cast<int>(i));
  }

  Agent& A(int n) { return agents_[static_cast<size_t>(n)]; }
  std::string StoreDir(int n) { return tmp_.Sub("raft/" + A(n).host); }

  // Starts agent `n` on its store (a new group of its own with `bootstrap`).
  void Start(int n, bool bootstrap = false) {
    Agent& a = A(n);
    a.sm = std::make_unique<raft::testing::RecordingMachine>();
    base::FakeSleeper sleeper;
    auto made = raft::NewRaft(log_, bootstrap, a.host, a.sm.get(), base::RealClock(), sleeper);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    a.node = std::move(made->node);
    a.transport = made->transport;
    auto server = raft::testing::TestServer::Start(log_, a.host, port_, [&](grpctools::GrpcServer& s) -> base::Status {
      MERROW_RETURN_IF_ERROR(raft::RegisterTransport(a.transport, s));
      return RegisterGrpcFuncs(log_, s, a.node.get());
    });
    ASSERT_TRUE(server.ok()) << server.error().Text();
    a.server = std::move(*server);
  }

  // The way out of an agent: Raft, its transport, then its server.
  void Stop(int n) {
    Agent& a = A(n);
    if (a.node) {
      EXPECT_TRUE(a.node->Shutdown().ok());
    }
    if (a.transport) a.transport->Close();
    if (a.server) a.server->Stop();
    a.server.reset();
    a.node.reset();
    a.transport.reset();
  }

  base::Status Join(int n, int via) {
    return RequestJoinCluster(log_, A(via).host, A(n).host, raft::ServerAddressOf(A(n).host), base::RealSleeper());
  }

  // The running agent that leads, or 0.
  int Leader() {
    for (size_t i = 1; i < agents_.size(); ++i) {
      if (agents_[i].running() && agents_[i].node->IsLeader()) return static_cast<int>(i);
    }
    return 0;
  }

  // Applies `entry` on whichever agent leads, across elections.
  bool Apply(const std::string& entry, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return raft::testing::Eventually(
        [&] {
          int l = Leader();
          return l != 0 && A(l).node->Apply(entry, std::chrono::seconds(1)).ok();
        },
        limit);
  }

  // Every running agent has applied the same entries, among them every one
  // of `acknowledged` in that order. (An entry whose apply failed may still
  // have been committed.)
  bool AllApplied(const std::vector<std::string>& acknowledged) {
    return raft::testing::Eventually([&] {
      std::optional<std::vector<std::string>> first;
      for (size_t i = 1; i < agents_.size(); ++i) {
        if (!agents_[i].running()) continue;
        std::vector<std::string> e = agents_[i].sm->entries();
        if (!first) {
          first = std::move(e);
        } else if (e != *first) {
          return false;
        }
      }
      if (!first) return true;
      size_t next = 0;
      for (const std::string& e : *first) {
        if (next < acknowledged.size() && e == acknowledged[next]) ++next;
      }
      return next == acknowledged.size();
    });
  }

  bool IsVoter(int asked, int who) {
    auto v = raft::IsNodeVoter(*A(asked).node, A(who).host);
    return v.ok() && *v;
  }

  LeaveTimings ShortLeave() {
    LeaveTimings t;
    t.overall = std::chrono::seconds(5);
    t.pause = std::chrono::milliseconds(200);
    return t;
  }

  raft::testing::TempDir tmp_;
  base::LogCapture logs_;
  base::LoggerPtr log_ = logs_.logger();
  int port_ = 0;
  std::vector<Agent> agents_;
};

}  // namespace merrow::raft_api::testing
