// Test support: scripted followers on loopback addresses. FakeFollowers
// starts, on 127.0.0.n and the configured grpc.listen-port (the port of a
// state_manager::testing::Group), a server with call authorisation that
// serves a scripted Cluster service (agent information, installed database
// version, ping, VM data) and a scripted Mgmd service (the status of all
// nodes). Nothing listens on an address that was not started. For tests only.
//
//   FakeFollowers hosts;
//   FakeCluster& c = hosts.Start(2);   // 127.0.0.2
//   c.agentFailures = 2;               // answers on the third call
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_state/testing/cluster_fixture.h"
#include "follower_actions/fa_v1/server.h"

namespace merrow::raft::testing {
class TestServer;
}

namespace merrow::base_actor::testing {

class FakeCluster final : public fa_v1::UnimplementedClusterServer {
 public:
  base::Result<::fa_v1::GetAgentInfoReply> GetAgentInfo(const base::ContextPtr&, const ::fa_v1::Empty&) override;
  base::Result<::fa_v1::GetSoftwareVersionReply> GetVireloVersionInstalled(const base::ContextPtr&,
                                                                           const ::fa_v1::Empty&) override;
  base::Result<::fa_v1::GenericReply> Ping(const base::ContextPtr&, const ::fa_v1::Empty&) override;
  base::Result<::fa_v1::GetVmDataReply> GetVmData(const base::ContextPtr&, const ::fa_v1::Empty&) override;
  base::Result<::fa_v1::GenericReply> InstallNewVirelo(const base::ContextPtr&,
                                                       const ::fa_v1::InstallNewSoftwareParams&) override;
  base::Result<::fa_v1::GenericReply> InstallNewAgent(const base::ContextPtr&,
                                                      const ::fa_v1::InstallNewSoftwareParams&) override;
  base::Result<::fa_v1::GenericReply> PostInit(const base::ContextPtr&, const ::fa_v1::PostInitParams&) override;

  // Set the script before the calls come; the counters may be read after.
  std::mutex mu;
  int agentCalls = 0;
  int agentFailures = 0;  // calls that fail before it answers; -1: every call
  std::string installed = agent_state::testing::kMerrowVersion;
  std::string running = agent_state::testing::kMerrowVersion;
  uint32_t since = 1;
  std::string vireloVersion = agent_state::testing::kVireloVersion;
  int versionCalls = 0;
  bool versionFails = false;
  int pings = 0;
  bool pingFails = false;
  uint32_t memoryMB = 0;  // 0: a reply without VM specs
  // Installs: each request is kept; a failing install answers `installError`.
  // A held install waits until Release() (or the server stops).
  std::vector<::fa_v1::InstallNewSoftwareParams> vireloInstalls;
  std::vector<::fa_v1::InstallNewSoftwareParams> agentInstalls;
  std::string installError;  // empty: installs succeed
  bool holdInstalls = false;
  // Post-init: each request is kept; a failing one answers `postInitError`.
  std::vector<::fa_v1::PostInitParams> postInits;
  std::string postInitError;

  // Lets held installs answer.
  void Release();
  // The number of install calls (of both kinds) that have arrived.
  int InstallCalls();

 private:
  base::Result<::fa_v1::GenericReply> Install(std::vector<::fa_v1::InstallNewSoftwareParams>& into,
                                              const ::fa_v1::InstallNewSoftwareParams& req, const char* done);
  std::condition_variable released_;
  bool releasedFlag_ = false;
};

class FakeMgmd final : public fa_v1::UnimplementedMgmdServer {
 public:
  base::Result<::fa_v1::GetAllNodesStatusReply> GetAllNodesStatus(const base::ContextPtr&,
                                                                  const ::fa_v1::Empty&) override;
  std::atomic<int> calls{0};
  ::fa_v1::GetAllNodesStatusReply reply;  // set before the calls come
};

class FakeFollowers {
 public:
  FakeFollowers();
  ~FakeFollowers();
  // Starts the follower on 127.0.0.n; fails the test on error.
  FakeCluster& Start(int n);
  FakeCluster& Cluster(int n) { return *clusters_.at(n); }
  FakeMgmd& Mgmd(int n) { return *mgmds_.at(n); }
  void Stop();

 private:
  std::vector<std::unique_ptr<raft::testing::TestServer>> servers_;
  std::map<int, std::shared_ptr<FakeCluster>> clusters_;
  std::map<int, std::shared_ptr<FakeMgmd>> mgmds_;
};

// A live-information entry of a management server's answer.
fa_v1::SlotLiveInfo LiveInfo(fa_v1::SlotStatus status,
                             const std::string& version = agent_state::testing::kVireloVersion);

}  // namespace merrow::base_actor::testing
