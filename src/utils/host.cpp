/*
 * Finds addresses and checks address texts, and picks from a list of candidate names the one that
 * belongs to this host. ResolveHost and GetMyIps both turn socket addresses into text through
 * AddrText, so FilterMyHostname can match them by plain string comparison. The three Is functions
 * are separate syntax checks that look nothing up.
 */
#include "utils/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "utils/os_error.h"

namespace merrow::utils {

namespace {

// Gives the inet_ntop form, without a port. Families other than IPv4 and IPv6 yield an empty text,
// which both callers skip.
std::string AddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN];
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return buf;
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return buf;
  }
  return "";
}

}  // namespace

base::Result<std::vector<std::string>> ResolveHost(const std::string& hostname) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hostname.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why;
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) {
      why = "no such host";
    } else if (rc == EAI_SYSTEM) {
      // EAI_SYSTEM means the real cause is in errno, so it must be read before another call
      // changes it.
      why = ErrnoText(errno);
    } else {
      why = ::gai_strerror(rc);
      // Lowers the first letter to suit the middle of a message. The cast matters because tolower
      // is undefined for negative char values.
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    }
    return base::Errorf("lookup %s: %s", hostname, why);
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    std::string text = AddrText(a->ai_addr);
    if (text.empty()) continue;
    bool seen = false;
    // A linear search drops repeated addresses while keeping the resolver's order, which a set
    // would lose.
    for (const auto& o : out) seen = seen || o == text;
    if (!seen) out.push_back(std::move(text));
  }
  ::freeaddrinfo(res);
  return out;
}

base::Result<std::vector<std::string>> GetMyIps() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return SyscallError("route ip+net", errno);
  std::vector<std::string> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may have no address at all, in which case ifa_addr is null.
    if (i->ifa_addr == nullptr) continue;
    std::string text = AddrText(i->ifa_addr);
    if (text.empty() || text == "127.0.0.1") continue;
    out.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  return out;
}

base::Result<std::string> FilterMyHostname(const base::LoggerPtr& log_in, const std::vector<std::string>& hosts,
                                           const HostResolver& resolve_in, const MyIpsLister& my_ips_in) {
  base::LoggerPtr log = log_in ? log_in : base::Logger::NewNop();
  const HostResolver resolve = resolve_in ? resolve_in : HostResolver(ResolveHost);
  const MyIpsLister my_ips = my_ips_in ? my_ips_in : MyIpsLister(GetMyIps);

  auto ips = my_ips();
  if (!ips.ok()) return base::Errorf("failed getting IPs for this node; reason: %w", ips.error());
  log->Infof("IPs configured for this node: %+v", *ips);
  // The order of `hosts` decides: the first candidate with a matching address is returned as it
  // was given, and later ones are not looked up.
  for (const std::string& host : hosts) {
    auto addrs = resolve(host);
    if (!addrs.ok()) continue;
    for (const std::string& addr : *addrs) {
      for (const std::string& mine : *ips) {
        if (addr == mine) {
          log->Infof("The configured IP '%s' matches with the host '%s'; assuming this is our hostname", addr, host);
          return host;
        }
      }
    }
  }
  return base::Errorf("cannot find my hostname; available hostnames: %+v; my IPs: %+v", hosts, *ips);
}

bool IsIPv4(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return false;
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool IsIPv6(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return false;
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    // Without another dot the label runs to the end. After a trailing dot, as in "example.",
    // `start` equals the size, the label is empty and the name is rejected.
    const std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      // isalnum is undefined for negative values, hence the cast for bytes above 127.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace merrow::utils
