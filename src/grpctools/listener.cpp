/*
 * Turns address text into a bound, listening socket and keeps it under a lock until it is given
 * up. Text is parsed or looked up into a socket address, a socket of that family is opened, and
 * after bind and listen the kernel is asked for the address it really holds, which the listener
 * then reports. Both ways of giving up the socket share one descriptor field, where -1 means that
 * nothing is left to close.
 */
#include "grpctools/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/format.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "base/strconv.h"
#include "configuration/configuration.h"
#include "grpctools/client.h"

namespace merrow::grpctools {

namespace {

// Brackets around IPv6 keep the last colon as the port separator, so ResolveEndpoint can parse the
// result again. Any family other than AF_INET6 is read as IPv4.
std::string AddressText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof host);
    return base::Sprintf("[%s]:%d", host, ntohs(sa->sin6_port));
  }
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
  return base::Sprintf("%s:%d", host, ntohs(sa->sin_port));
}

// `len` is the size of the family's own address structure, as bind expects, not of the whole
// storage. `dual_stack` is set only for an empty host.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool dual_stack = false;
};

}  // namespace

TcpListener::TcpListener(base::LoggerPtr log, int fd, std::string addr, std::string grpc_address, int port)
    : log_(std::move(log)), fd_(fd), addr_(std::move(addr)), grpc_address_(std::move(grpc_address)), port_(port) {}

TcpListener::~TcpListener() { Release(); }

// Leaves `closed_` alone, so a later Close still logs its message once but finds no descriptor.
void TcpListener::Release() {
  base::MutexLock lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    // The process may reuse the descriptor number at once; a second close of the old value could
    // hit an unrelated file or socket.
    fd_ = -1;
  }
}

void TcpListener::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  log_->Infof("Closing TCP listener at '%s'", addr_);
  if (fd_ < 0) return;
  const int rc = ::close(fd_);
  // Saved before the logging and formatting below, which may overwrite errno.
  const int err = errno;
  fd_ = -1;
  if (rc != 0) {
    log_->Warnf("Failed to close TCP listener; reason: %v",
                base::Sprintf("close tcp %s: %s", addr_, base::ErrnoText(err)));
  }
}

base::Result<TcpListenerPtr> NewTcpListener(const base::LoggerPtr& log) {
  return NewTcpListenerAt(log, configuration::GetServerGRPCAddress(""));
}

namespace {

// The endpoint `address` ("host:port", "[v6]:port", ":port") names; an
// empty host is every interface. Errors are the cause texts of a failed
// listen.
base::Result<Endpoint> ResolveEndpoint(std::string_view address) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits at index 5 into "[::1]" and "8080".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Errorf("listen tcp %s: address %s: missing port in address", address, address);
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  base::Result<int64_t> port = base::Atoi(port_text);
  // This range lets the later casts to uint16_t keep the value; 0 passes and leaves the choice to
  // the kernel.
  if (!port.ok() || *port < 0 || *port > 65535) {
    return base::Errorf("listen tcp %s: address %s: invalid port", address, port_text);
  }
  // getaddrinfo takes IPv6 addresses without brackets. "[]" becomes empty here and so means every
  // interface too.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  Endpoint ep;
  if (host.empty()) {
    // Every interface: IPv6 and IPv4 on one socket where the host has IPv6.
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_any;
    sa->sin6_port = htons(static_cast<uint16_t>(*port));
    ep.len = sizeof(sockaddr_in6);
    ep.dual_stack = true;
    return ep;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string host_text(host);
  const std::string port_str = std::to_string(*port);
  const int rc = getaddrinfo(host_text.c_str(), port_str.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    return base::Errorf("listen tcp %s: lookup %s: %s", address, host, gai_strerror(rc));
  }
  // Only the first result is used, so a name with several addresses listens on one of them. The
  // copy must come before the list is freed.
  memcpy(&ep.addr, res->ai_addr, res->ai_addrlen);
  ep.len = res->ai_addrlen;
  freeaddrinfo(res);
  return ep;
}

// The port of a socket address.
int PortOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

// A socket for `ep`; on a host without IPv6, every-interface falls back to
// every IPv4 interface (and `ep` is changed to say so).
base::UniqueFd OpenSocket(Endpoint& ep) {
  base::UniqueFd fd(::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Only an unsupported address family leads to the IPv4 retry. Other failures return the invalid
  // descriptor, and the caller reads errno for the cause.
  if (fd.valid() || !ep.dual_stack || (errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT)) return fd;
  const int port = PortOf(ep.addr);
  // Clears `dual_stack` and the IPv6 bytes, so the port has to be read out first.
  ep = Endpoint{};
  auto* sa = reinterpret_cast<sockaddr_in*>(&ep.addr);
  sa->sin_family = AF_INET;
  sa->sin_addr.s_addr = htonl(INADDR_ANY);
  sa->sin_port = htons(static_cast<uint16_t>(port));
  ep.len = sizeof(sockaddr_in);
  return base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

}  // namespace

base::Result<TcpListenerPtr> NewTcpListenerAt(const base::LoggerPtr& log, std::string_view address) {
  auto fail = [&](const base::Error& cause) { return base::Errorf("cannot listen to TCP; reason: %w", cause); };
  auto op_error = [&](std::string_view op, int err) {
    return fail(base::Errorf("listen tcp %s: %s: %s", address, op, base::ErrnoText(err)));
  };

  base::Result<Endpoint> ep = ResolveEndpoint(address);
  if (!ep.ok()) return fail(ep.error());
  base::UniqueFd fd = OpenSocket(*ep);
  if (!fd.valid()) return op_error("socket", errno);

  const int one = 1;
  const int zero = 0;
  // Address reuse lets a restarted agent bind while old connections linger;
  // port reuse stays off, so that no second process can share the port.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Must be set before bind. With IPV6_V6ONLY off, IPv4 clients reach the IPv6 socket too; after
  // the IPv4 fallback the option does not apply.
  if (ep->dual_stack && ep->addr.ss_family == AF_INET6) {
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ep->addr), ep->len) != 0) return op_error("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return op_error("listen", errno);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    return op_error("getsockname", errno);
  }
  const std::string text = AddressText(bound);
  // The descriptor passes to the listener here; on the earlier error returns `fd` still owns it.
  return TcpListenerPtr(new TcpListener(log, fd.Release(), text, text, PortOf(bound)));
}

}  // namespace merrow::grpctools
