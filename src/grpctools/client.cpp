#include "grpctools/client.h"

#include <absl/synchronization/mutex.h>
#include <arpa/inet.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// The socket address of `host` at `port` when `host` is an IP literal
// ("10.0.0.7", "[fd00::7]"); nullopt for a name.
std::optional<std::pair<sockaddr_storage, socklen_t>> LiteralAddress(std::string_view host, int port) {
  sockaddr_storage ss{};
  const std::string h(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in))};
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']' &&
      ::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in6))};
  }
  return std::nullopt;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Waits until `fd` is ready for `events` or `deadline` has passed.
bool PollUntil(int fd, short events, SteadyTime deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max())));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// One attempt to connect to `addr` before `deadline`: a non-blocking
// connect without Nagle's delay, then the wait for the peer's first bytes
// (an HTTP/2 server sends its settings as soon as it has accepted), which
// are left unread for the channel. The connection is then as ready as a
// gRPC channel's own connection is: the peer has answered. One wait covers
// both steps: a connection under way becomes readable once it has failed
// (the peek then reports the error) or once the peer has written. The
// socket, or -1 (refused, reset, closed, or the deadline passed).
int ConnectOnce(const sockaddr_storage& addr, socklen_t len, SteadyTime deadline) {
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 || errno == EINPROGRESS;
  if (ok) {
    char first = 0;
    ok = PollUntil(fd, POLLIN, deadline) && ::recv(fd, &first, 1, MSG_PEEK) == 1;
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects to `addr` as a blocking gRPC dial does: a refused or failed
// attempt is tried again after a pause (1 s, then 1.6 times the last) until
// the deadline. The socket, or -1 once the deadline has passed.
int ConnectUntil(const sockaddr_storage& addr, socklen_t len, SteadyTime deadline) {
  std::chrono::milliseconds pause(1000);
  for (;;) {
    const int fd = ConnectOnce(addr, len, deadline);
    if (fd >= 0) return fd;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return -1;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    pause = pause * 8 / 5;
  }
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

  grpc::ChannelArguments args;
  // A connection carries a call or a few small ones: the bandwidth probe
  // (a ping after the first data read) would only size a window never used.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // Nothing reads gRPC's own introspection records; kept, each dial would
  // register its channel and socket in a process-wide registry and count
  // every call.
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(ClientInterceptor(with_auth, std::move(raft)));
  auto timedOut = [&target] {
    return base::Errorf("failed to dial gRPC connection to address '%s'; reason: %w", target,
                        base::Error(base::kDeadlineExceeded));
  };
  const auto deadline = std::chrono::steady_clock::now() + kDialTimeout;

  if (auto addr = LiteralAddress(host, static_cast<int>(*port))) {
    // An address: the socket is connected here and the channel is made on
    // it, so that a dial pays for no name resolution, load balancing,
    // connection pool or state watch of the channel's own, only for the
    // connection. The channel owns the socket from here on.
    const int fd = ConnectUntil(addr->first, addr->second, deadline);
    if (fd < 0) return timedOut();
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target);
    return grpc::experimental::CreateCustomInsecureChannelWithInterceptorsFromFd(target, fd, args,
                                                                                 std::move(interceptors));
  }

  // A name: the channel resolves it and connects itself.
  // Plain text has no state of its own, so every dial shares one.
  static const std::shared_ptr<grpc::ChannelCredentials> plain = grpc::InsecureChannelCredentials();
  // A connection of its own for every dial: nothing is shared with another.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  GrpcConn conn =
      grpc::experimental::CreateCustomChannelWithInterceptors(target, plain, args, std::move(interceptors));
  if (!conn->WaitForConnected(std::chrono::system_clock::now() + kDialTimeout)) return timedOut();
  return conn;
}

void ConfigureRuntime() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

base::Result<GrpcConn> CreateAuthenticatedGrpcConn(std::string_view host, LeaderViewPtr raft) {
  return createGrpcConn(host, std::move(raft), true);
}

}  // namespace merrow::grpctools
