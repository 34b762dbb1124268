#include "grpctools/client.h"

#include <arpa/inet.h>
#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <netinet/in.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/strconv.h"
#include "configuration/configuration.h"

namespace merrow::grpctools {

namespace {

using grpc::experimental::InterceptionHookPoints;

constexpr auto kDialTimeout = std::chrono::seconds(3);

class MetadataInterceptor : public grpc::experimental::Interceptor {
 public:
  MetadataInterceptor(bool with_auth, LeaderViewPtr raft) : with_auth_(with_auth), raft_(std::move(raft)) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    bool hijack = false;
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto* md = m->GetSendInitialMetadata();
      if (with_auth_) {
        std::string key = configuration::GetString(configuration::API_KEY);
        if (key.empty()) {
          // Answer the call here; it never reaches the network.
          refused_ = true;
          hijack = true;
        } else {
          md->emplace("authorization", std::move(key));
        }
      }
      if (!refused_ && raft_) md->emplace("raft-id", raft_->LeaderId());
    }
    if (refused_) {
      if (m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) m->FailHijackedSendMessage();
      if (m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_RECV_MESSAGE)) m->FailHijackedRecvMessage();
      if (m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_RECV_STATUS)) {
        *m->GetRecvStatus() = grpc::Status(grpc::StatusCode::UNKNOWN, std::string(kApiKeyNotDefined));
      }
    }
    if (hijack) {
      m->Hijack();
    } else {
      m->Proceed();
    }
  }

 private:
  const bool with_auth_;
  const LeaderViewPtr raft_;
  bool refused_ = false;
};

class MetadataInterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  MetadataInterceptorFactory(bool with_auth, LeaderViewPtr raft) : with_auth_(with_auth), raft_(std::move(raft)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* /*info*/) override {
    return new MetadataInterceptor(with_auth_, raft_);
  }

 private:
  const bool with_auth_;
  const LeaderViewPtr raft_;
};

// The channel's target for `host:port` (`address`): an IP address is named
// as one, so that the channel takes it as it is instead of asking a name
// resolver, which would answer with the same address.
std::string ChannelTarget(std::string_view host, const std::string& address) {
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return "ipv4:" + address;
  in6_addr v6{};
  if (h.size() > 2 && h.front() == '[' && h.back() == ']' &&
      ::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &v6) == 1) {
    return "ipv6:" + address;
  }
  return address;
}

}  // namespace

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> ClientInterceptor(bool with_auth,
                                                                                         LeaderViewPtr raft) {
  return std::make_unique<MetadataInterceptorFactory>(with_auth, std::move(raft));
}

base::Result<GrpcConn> createGrpcConn(std::string_view host, LeaderViewPtr raft, bool with_auth) {
  base::Result<int64_t> port = base::Atoi(configuration::GetString(configuration::GRPC_LISTEN_PORT));
  if (!port.ok()) return port.error();
  const std::string target = base::Sprintf("%s:%d", host, *port);

  // Plain text has no state of its own, so every dial shares one.
  static const std::shared_ptr<grpc::ChannelCredentials> plain = grpc::InsecureChannelCredentials();
  grpc::ChannelArguments args;
  // A connection of its own for every dial: nothing is shared with another.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A connection carries a call or a few small ones: the bandwidth probe
  // (a ping after the first data read) would only size a window never used.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(ClientInterceptor(with_auth, std::move(raft)));
  GrpcConn conn = grpc::experimental::CreateCustomChannelWithInterceptors(ChannelTarget(host, target), plain, args,
                                                                          std::move(interceptors));
  if (!conn->WaitForConnected(std::chrono::system_clock::now() + kDialTimeout)) {
    return base::Errorf("failed to dial gRPC connection to address '%s'; reason: %w", target,
                        base::Error(base::kDeadlineExceeded));
  }
  return conn;
}

void ConfigureRuntime() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

base::Result<GrpcConn> CreateAuthenticatedGrpcConn(std::string_view host, LeaderViewPtr raft) {
  return createGrpcConn(host, std::move(raft), true);
}

}  // namespace merrow::grpctools
