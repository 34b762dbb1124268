// Test and benchmark support for groups of Raft nodes in one process, each
// on its own loopback address 127.0.0.N and the same port, talking through
// the gRPC transport. Linked by tests and benchmarks only.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "grpctools/listener.h"
#include "grpctools/server.h"
#include "raft/state_machine.h"
#include "testing/eventually.h"

namespace merrow::raft::testing {

// Keeps the applied entries in order and answers "ok:<entry>"; the entry
// "bad" is answered with the error "bad entry" and not kept. A snapshot is
// all the entries, one a line.
class RecordingMachine : public StateMachine {
 public:
  base::Result<std::string> Apply(std::string_view entry) override {
    std::lock_guard l(mu_);
    if (entry == "bad") return base::Error("bad entry");
    entries_.emplace_back(entry);
    return "ok:" + std::string(entry);
  }
  base::Result<std::string> Snapshot() override {
    std::lock_guard l(mu_);
    std::string out;
    for (const auto& e : entries_) out += e + "\n";
    return out;
  }
  base::Status Restore(std::string_view data) override {
    std::lock_guard l(mu_);
    entries_.clear();
    size_t pos = 0;
    while (pos < data.size()) {
      size_t nl = data.find('\n', pos);
      if (nl == std::string_view::npos) nl = data.size();
      entries_.emplace_back(data.substr(pos, nl - pos));
      pos = nl + 1;
    }
    ++restores_;
    return base::Ok();
  }
  std::vector<std::string> entries() const {
    std::lock_guard l(mu_);
    return entries_;
  }
  size_t size() const {
    std::lock_guard l(mu_);
    return entries_.size();
  }
  int restores() const {
    std::lock_guard l(mu_);
    return restores_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
  int restores_ = 0;
};

// "127.0.0.<n>".
inline std::string LoopbackHost(int n) { return "127.0.0." + std::to_string(n); }

// A port on which every one of `hosts` can listen right now; 0 when none
// was found.
inline int FreeCommonPort(const std::vector<std::string>& hosts) {
  auto log = base::Logger::NewNop();
  for (int attempt = 0; attempt < 50 && !hosts.empty(); ++attempt) {
    auto first = grpctools::NewTcpListenerAt(log, hosts[0] + ":0");
    if (!first.ok()) return 0;
    int port = (*first)->Port();
    bool all = true;
    std::vector<grpctools::TcpListenerPtr> held{*first};
    for (size_t i = 1; i < hosts.size() && all; ++i) {
      auto l = grpctools::NewTcpListenerAt(log, hosts[i] + ":" + std::to_string(port));
      if (l.ok()) {
        held.push_back(*l);
      } else {
        all = false;
      }
    }
    for (auto& l : held) l->Close();
    if (all) return port;
  }
  return 0;
}

// An agent's gRPC server on host:port with call authorisation (no leader
// check), serving what `register_services` adds.
class TestServer {
 public:
  using Registrar = std::function<base::Status(grpctools::GrpcServer&)>;

  static base::Result<std::unique_ptr<TestServer>> Start(const base::LoggerPtr& log, const std::string& host,
                                                         int port, const Registrar& register_services) {
    auto server = grpctools::NewRequiredAuthGrpcServer(log, nullptr, nullptr);
    if (!server.ok()) return server.error();
    if (register_services) MERROW_RETURN_IF_ERROR(register_services(**server));
    // A port freed a moment ago may still be held by the server before.
    base::Result<grpctools::TcpListenerPtr> listener = base::Error("not tried");
    for (int attempt = 0; attempt < 100; ++attempt) {
      listener = grpctools::NewTcpListenerAt(log, host + ":" + std::to_string(port));
      if (listener.ok()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!listener.ok()) return listener.error();
    MERROW_RETURN_IF_ERROR((*server)->Start(**listener));
    auto out = std::unique_ptr<TestServer>(new TestServer);
    out->server_ = *server;
    out->listener_ = *listener;
    return out;
  }
  ~TestServer() { Stop(); }
  void Stop() {
    if (server_) server_->Stop();
  }
  grpctools::GrpcServer& server() { return *server_; }

 private:
  TestServer() = default;
  grpctools::GrpcServerPtr server_;
  grpctools::TcpListenerPtr listener_;
};

using merrow::testing::Eventually;

}  // namespace merrow::raft::testing
