// Replicated apply on three Raft nodes (127.0.0.1 to 127.0.0.3, one port,
// the gRPC transport, stores on this disk), next to its floor, all measured
// in one run:
//   BM_FsyncFloor          one small write plus fdatasync of a file (with
//                          three threads: three such files at once);
//   BM_AppendFloor         1 KB appended to a file plus fdatasync (one and
//                          three at once): the floor as the other Raft
//                          system we compare with measures it;
//   BM_TcpRoundTrip        64 bytes (ours of old) and 1 KB (the other
//                          system's echo) there and back over a loopback
//                          TCP connection;
//   BM_GrpcStreamRoundTrip 1 KB there and back on a gRPC stream of the
//                          transport's service, nothing of ours on either
//                          side: gRPC's own floor for the transport, with
//                          the caller waiting for a reaction (/0, as the
//                          transport's streams do) or reading the stream
//                          itself (/1);
//   BM_TransportRoundTrip  one message through the gRPC transport to a peer
//                          and its acknowledgement (on the peer's stream);
//   BM_ReplicatedApply     one entry applied through the leader: Apply
//                          returns once the entry is stored by a majority,
//                          committed and applied on the leader. With one
//                          thread the time per entry is the latency (floor:
//                          one fsync plus one round trip; the leader's and
//                          the followers' fsyncs overlap); with more, the
//                          items per second are the throughput.
// Beside each: p50 and p99 of the wall time, and "cpu_us_per_entry" (or
// "cpu_us_per_op"), the CPU time of the whole process per item: the three
// nodes' loops, writers and gRPC threads, and the echo's thread, which the
// CPU column (the calling thread alone) leaves out.
// Files go to $MERROW_BENCH_DIR, or "raft_replicate_bench.d" in the current
// directory (a build directory is on a real disk; /tmp may be memory).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <iostream>
#include <string>
#include <thread>

#include "../common/main.h"
#include "configuration/configuration.h"
#include "raft/grpc_transport.h"
#include "raft/identity.h"
#include "raft/raft_node.h"
#include "../common/raft_bench.h"
#include "proto/raft_transport.grpc.pb.h"
#include "raft/testing/cluster.h"

namespace {

using merrow::bench::NullMachine;

std::string BenchDir(const std::string& name) { return merrow::bench::BenchDir("raft_replicate_bench.d", name); }

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using merrow::raft::GrpcTransport;
using merrow::raft::RaftNode;
using merrow::raft::testing::LoopbackHost;
using merrow::raft::testing::TestServer;

// Three nodes with their servers.
class Group {
 public:
  bool Start() {
    std::vector<std::string> hosts = {LoopbackHost(1), LoopbackHost(2), LoopbackHost(3)};
    port_ = merrow::raft::testing::FreeCommonPort(hosts);
    if (port_ == 0) return Fail("no common free port on 127.0.0.1-3");
    config_.Set(merrow::configuration::GRPC_LISTEN_PORT, std::to_string(port_));
    config_.Set(merrow::configuration::API_KEY, "bench-key");
    std::vector<merrow::raft::Server> servers;
    for (const auto& h : hosts) servers.push_back({merrow::raft::ServerSuffrage::Voter, h, Address(h)});
    for (const auto& h : hosts) {
      Member m;
      m.transport = GrpcTransport::Create(nullptr);
      std::string dir = BenchDir("group/" + h);
      merrow::raft::NodeStores stores;
      auto log = merrow::raft::LogStore::Open(dir + "/logs.dat");
      auto stable = merrow::raft::StableStore::Open(dir + "/stable.dat");
      auto snaps = merrow::raft::FileSnapshotStore::Create(dir, merrow::raft::kRetainSnapshots);
      if (!log.ok() || !stable.ok() || !snaps.ok()) return Fail("cannot open the stores");
      stores.log = std::move(*log);
      stores.stable = std::move(*stable);
      stores.snapshots = std::move(*snaps);
      merrow::raft::NodeOptions o;
      o.server_id = h;
      o.address = Address(h);
      o.clock = &merrow::base::RealClock();
      auto node = RaftNode::Create(o, &sm_, std::move(stores), m.transport);
      if (!node.ok()) return Fail(node.error().Text());
      m.node = std::move(*node);
      if (!m.node->Bootstrap(servers).ok()) return Fail("bootstrap failed");
      auto server = TestServer::Start(merrow::base::Logger::NewNop(), h, port_, [&](merrow::grpctools::GrpcServer& s) {
        return merrow::raft::RegisterTransport(m.transport, s);
      });
      if (!server.ok()) return Fail(server.error().Text());
      m.server = std::move(*server);
      if (!m.node->Start().ok()) return Fail("start failed");
      members_.push_back(std::move(m));
    }
    if (!merrow::raft::testing::Eventually([&] { return Leader() != nullptr; }, 10000ms)) return Fail("no leader");
    return true;
  }
  void Stop() {
    for (auto& m : members_) (void)m.node->Shutdown();
    for (auto& m : members_) m.transport->Close();
    for (auto& m : members_) m.server->Stop();
    members_.clear();
  }
  RaftNode* Leader() {
    for (auto& m : members_) {
      if (m.node->IsLeader()) return m.node.get();
    }
    return nullptr;
  }
  std::string Address(const std::string& host) const { return host + ":" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  merrow::configuration::ScopedOverride config_;  // the group's port and key, until it ends
  bool Fail(const std::string& why) {
    std::cerr << "raft_replicate_bench: " << why << std::endl;
    return false;
  }
  struct Member {
    std::shared_ptr<GrpcTransport> transport;
    std::unique_ptr<RaftNode> node;
    std::unique_ptr<TestServer> server;
  };
  int port_ = 0;
  NullMachine sm_;  // stateless: one shared by all three
  std::vector<Member> members_;
};

Group* g_group = nullptr;

void BM_FsyncFloor(benchmark::State& state) {
  merrow::bench::FsyncFloor(state, BenchDir("fsync" + std::to_string(state.thread_index())), 128);
}
// With three threads: the three nodes' syncs of one replicated entry meet on
// this one disk (each node of a real group has its own).
BENCHMARK(BM_FsyncFloor)->Threads(1)->Threads(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor as the other Raft system measures it: 1 KB appended and synced.
void BM_AppendFloor(benchmark::State& state) {
  merrow::bench::FsyncFloor(state, BenchDir("append" + std::to_string(state.thread_index())), 1024,
                            merrow::bench::FloorWrite::Append);
}
BENCHMARK(BM_AppendFloor)->Threads(1)->Threads(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A 64-byte echo (ours of old) and a 1 KB echo (the other system's).
void BM_TcpRoundTrip(benchmark::State& state) {
  merrow::bench::TcpRoundTrip(state, static_cast<size_t>(state.range(0)));
}
BENCHMARK(BM_TcpRoundTrip)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

namespace pb = raft_transport::v1;

// Answers every request of a stream with an empty reply.
class EchoService final : public pb::RaftTransport::CallbackService {
  grpc::ServerBidiReactor<pb::SendRequest, pb::SendReply>* Stream(grpc::CallbackServerContext*) override {
    class Reactor final : public grpc::ServerBidiReactor<pb::SendRequest, pb::SendReply> {
     public:
      Reactor() { StartRead(&request_); }
      void OnReadDone(bool ok) override {
        if (ok) {
          StartWrite(&reply_);
        } else {
          Finish(grpc::Status::OK);
        }
      }
      void OnWriteDone(bool ok) override {
        if (ok) {
          StartRead(&request_);
        } else {
          Finish(grpc::Status::OK);
        }
      }
      void OnDone() override { delete this; }

     private:
      pb::SendRequest request_;
      pb::SendReply reply_;
    };
    return new Reactor;
  }
};

// One request and its reply at a time on a stream whose reactions run on
// gRPC's threads; the caller waits for both.
class WaitingClient final : public grpc::ClientBidiReactor<pb::SendRequest, pb::SendReply> {
 public:
  bool RoundTrip(const pb::SendRequest& request) {
    std::unique_lock l(mu_);
    written_ = read_ = false;
    l.unlock();
    StartRead(&reply_);
    StartWrite(&request);
    l.lock();
    cv_.wait(l, [&] { return (written_ && read_) || ended_; });
    return ok_ && !ended_;
  }
  void End() {
    StartWritesDone();
    RemoveHold();
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_; });
  }
  void OnWriteDone(bool ok) override { Mark(&written_, ok); }
  void OnReadDone(bool ok) override { Mark(&read_, ok); }
  void OnDone(const grpc::Status&) override {
    std::lock_guard l(mu_);
    ended_ = done_ = true;
    cv_.notify_all();
  }

 private:
  void Mark(bool* flag, bool ok) {
    std::lock_guard l(mu_);
    *flag = true;
    ok_ = ok_ && ok;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  pb::SendReply reply_;
  bool written_ = false, read_ = false, ended_ = false, done_ = false, ok_ = true;
};

void BM_GrpcStreamRoundTrip(benchmark::State& state) {
  const bool blocking = state.range(0) == 1;
  EchoService service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(LoopbackHost(5) + ":0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    state.SkipWithError("cannot serve");
    return;
  }
  auto stub = pb::RaftTransport::NewStub(
      grpc::CreateChannel(LoopbackHost(5) + ":" + std::to_string(port), grpc::InsecureChannelCredentials()));
  pb::SendRequest request;
  request.set_sender_id(1);
  request.set_sender_address(LoopbackHost(1) + ":1");
  request.add_frames()->mutable_message()->mutable_append_entries()->add_entries()->set_data(std::string(1024, 'x'));
  grpc::ClientContext ctx;
  std::function<bool()> round_trip;
  std::function<void()> end;
  WaitingClient waiting;
  std::unique_ptr<grpc::ClientReaderWriter<pb::SendRequest, pb::SendReply>> stream;
  if (blocking) {
    stream = stub->Stream(&ctx);
    round_trip = [&] {
      pb::SendReply reply;
      return stream->Write(request) && stream->Read(&reply);
    };
    end = [&] {
      stream->WritesDone();
      stream->Finish();
    };
  } else {
    stub->async()->Stream(&ctx, &waiting);
    waiting.AddHold();
    waiting.StartCall();
    round_trip = [&] { return waiting.RoundTrip(request); };
    end = [&] { waiting.End(); };
  }
  for (int i = 0; i < 100 && round_trip(); ++i) {
  }
  {
    merrow::bench::Latencies lat(state);
    merrow::bench::ProcessCpuPerItem cpu(state, "cpu_us_per_op");
    for (auto _ : state) {
      lat.Start();
      if (!round_trip()) {
        state.SkipWithError("round trip failed");
        break;
      }
      lat.Stop();
    }
  }
  end();
  server->Shutdown();
}
BENCHMARK(BM_GrpcStreamRoundTrip)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TransportRoundTrip(benchmark::State& state) {
  // A fourth address, so that the group's own servers are not involved.
  std::string host = LoopbackHost(4);
  auto receiver = GrpcTransport::Create(nullptr);
  receiver->Attach(merrow::raft::NumericIdOf(host), g_group->Address(host), [](merrow::raft::Message) {});
  auto server = TestServer::Start(merrow::base::Logger::NewNop(), host, g_group->port(),
                                  [&](merrow::grpctools::GrpcServer& s) {
                                    return merrow::raft::RegisterTransport(receiver, s);
                                  });
  if (!server.ok()) {
    state.SkipWithError(server.error().Text().c_str());
    return;
  }
  auto sender = GrpcTransport::Create(nullptr);
  std::string from = LoopbackHost(1);
  sender->Attach(merrow::raft::NumericIdOf(from), g_group->Address(from), [](merrow::raft::Message) {});
  merrow::raft::Message m{0, g_group->Address(host), merrow::raft::msg::AppendEntriesResult{1, 0, 1}};
  merrow::bench::Latencies lat(state);
  merrow::bench::ProcessCpuPerItem cpu(state, "cpu_us_per_op");
  for (auto _ : state) {
    lat.Start();
    std::promise<bool> done;
    sender->Send(m, [&done](merrow::base::Status st) { done.set_value(st.ok()); });
    if (!done.get_future().get()) {
      state.SkipWithError("send failed");
      break;
    }
    lat.Stop();
  }
  sender->Close();
  receiver->Close();
  (*server)->Stop();
}
BENCHMARK(BM_TransportRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReplicatedApply(benchmark::State& state) {
  std::string entry(static_cast<size_t>(state.range(0)), 'x');
  // Looked up once: a change of leader makes Apply fail, which ends the run.
  RaftNode* leader = g_group->Leader();
  if (leader == nullptr) {
    state.SkipWithError("no leader");
    return;
  }
  merrow::bench::Latencies lat(state);
  merrow::bench::ProcessCpuPerItem cpu(state);
  for (auto _ : state) {
    lat.Start();
    auto applied = leader->Apply(entry, 5s);
    if (!applied.ok()) {
      state.SkipWithError(applied.error().Text().c_str());
      break;
    }
    lat.Stop();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplicatedApply)
    ->Arg(128)
    ->Arg(1024)
    ->Arg(4096)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!merrow::bench::Init(&argc, argv)) return 1;
  Group group;
  if (!group.Start()) return 1;
  g_group = &group;
  benchmark::RunSpecifiedBenchmarks();
  group.Stop();
  benchmark::Shutdown();
  return 0;
}
