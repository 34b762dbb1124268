#include "leader_actions/base_actor/testing/fake_followers.h"

#include <gtest/gtest.h>

#include "configuration/configuration.h"
#include "raft/test_cluster.h"

namespace merrow::base_actor::testing {

base::Result<::fa_v1::GetAgentInfoReply> FakeCluster::GetAgentInfo(const base::ContextPtr&, const ::fa_v1::Empty&) {
  std::lock_guard l(mu);
  ++agentCalls;
  if (agentFailures < 0 || agentCalls <= agentFailures) return base::Error("agent link unusable");
  ::fa_v1::GetAgentInfoReply r;
  r.set_softwareversioninstalled(installed);
  r.set_softwareversionrunning(running);
  r.set_runningsince(since);
  return r;
}

base::Result<::fa_v1::GetSoftwareVersionReply> FakeCluster::GetVireloVersionInstalled(const base::ContextPtr&,
                                                                                      const ::fa_v1::Empty&) {
  std::lock_guard l(mu);
  ++versionCalls;
  if (versionFails) return base::Error("database link unusable");
  ::fa_v1::GetSoftwareVersionReply r;
  r.set_softwareversion(vireloVersion);
  r.mutable_message()->set_message("Successfully fetched current Virelo version");
  return r;
}

base::Result<::fa_v1::GenericReply> FakeCluster::Ping(const base::ContextPtr&, const ::fa_v1::Empty&) {
  std::lock_guard l(mu);
  ++pings;
  if (pingFails) return base::Error("not yet");
  ::fa_v1::GenericReply r;
  r.set_message("pong");
  return r;
}

base::Result<::fa_v1::GetVmDataReply> FakeCluster::GetVmData(const base::ContextPtr&, const ::fa_v1::Empty&) {
  std::lock_guard l(mu);
  ::fa_v1::GetVmDataReply r;
  if (memoryMB) r.mutable_vmdata()->mutable_vmspecs()->set_totalmemorymb(memoryMB);
  return r;
}

base::Result<::fa_v1::GenericReply> FakeCluster::Install(std::vector<::fa_v1::InstallNewSoftwareParams>& into,
                                                         const ::fa_v1::InstallNewSoftwareParams& req,
                                                         const char* done) {
  std::unique_lock l(mu);
  into.push_back(req);
  released_.notify_all();
  if (holdInstalls) released_.wait(l, [&] { return releasedFlag_; });
  if (!installError.empty()) return base::Error(installError);
  ::fa_v1::GenericReply r;
  r.set_message(done);
  return r;
}

base::Result<::fa_v1::GenericReply> FakeCluster::InstallNewVirelo(const base::ContextPtr&,
                                                                  const ::fa_v1::InstallNewSoftwareParams& req) {
  return Install(vireloInstalls, req, "Successfully installed new Virelo binaries");
}

base::Result<::fa_v1::GenericReply> FakeCluster::InstallNewAgent(const base::ContextPtr&,
                                                                 const ::fa_v1::InstallNewSoftwareParams& req) {
  return Install(agentInstalls, req, "Successfully installed new merrow binaries");
}

void FakeCluster::Release() {
  std::lock_guard l(mu);
  releasedFlag_ = true;
  released_.notify_all();
}

int FakeCluster::InstallCalls() {
  std::lock_guard l(mu);
  return static_cast<int>(vireloInstalls.size() + agentInstalls.size());
}

base::Result<::fa_v1::GenericReply> FakeCluster::PostInit(const base::ContextPtr&, const ::fa_v1::PostInitParams& req) {
  std::lock_guard l(mu);
  postInits.push_back(req);
  if (!postInitError.empty()) return base::Error(postInitError);
  ::fa_v1::GenericReply r;
  r.set_message("Successfully finished Brimlake post Virelo start");
  return r;
}

base::Result<::fa_v1::GetAllNodesStatusReply> FakeMgmd::GetAllNodesStatus(const base::ContextPtr&,
                                                                          const ::fa_v1::Empty&) {
  ++calls;
  return reply;
}

FakeFollowers::FakeFollowers() = default;
FakeFollowers::~FakeFollowers() { Stop(); }

FakeCluster& FakeFollowers::Start(int n) {
  auto cluster = std::make_shared<FakeCluster>();
  auto mgmd = std::make_shared<FakeMgmd>();
  const int port = std::stoi(configuration::GetString(configuration::GRPC_LISTEN_PORT));
  auto server = raft::testing::TestServer::Start(base::Logger::NewNop(), raft::testing::LoopbackHost(n), port,
                                                 [&](grpctools::GrpcServer& s) -> base::Status {
                                                   MERROW_RETURN_IF_ERROR(fa_v1::RegisterClusterServer(s, cluster));
                                                   return fa_v1::RegisterMgmdServer(s, mgmd);
                                                 });
  EXPECT_TRUE(server.ok()) << server.error().Text();
  if (server.ok()) servers_.push_back(std::move(*server));
  clusters_[n] = cluster;
  mgmds_[n] = mgmd;
  return *cluster;
}

void FakeFollowers::Stop() {
  for (auto& [n, c] : clusters_) c->Release();
  for (auto& s : servers_) s->Stop();
  servers_.clear();
}

fa_v1::SlotLiveInfo LiveInfo(fa_v1::SlotStatus status, const std::string& version) {
  fa_v1::SlotLiveInfo i;
  i.set_status(status);
  i.set_runningvireloversion(version);
  return i;
}

}  // namespace merrow::base_actor::testing
