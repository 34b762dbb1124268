// Host names and this host's addresses.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/result.h"

namespace merrow::utils {

// The addresses of `hostname` as texts, in the resolver's order (hosts file
// and DNS as the host is configured). No time limit of its own.
base::Result<std::vector<std::string>> ResolveHost(const std::string& hostname);

// The addresses of this host's network interfaces, in the platform's order,
// without "127.0.0.1" (other loopback addresses, such as ::1, stay).
base::Result<std::vector<std::string>> GetMyIps();

// Text checks for addresses that outside input carries into commands and
// files. IsIPv4 and IsIPv6 accept the literal forms inet_pton accepts;
// IsHostName accepts an RFC 1123 host name: dot-separated labels of 1 to 63
// letters, digits and hyphens, no label starting or ending with a hyphen, at
// most 253 characters.
bool IsIPv4(std::string_view s);
bool IsIPv6(std::string_view s);
bool IsHostName(std::string_view s);

using HostResolver = std::function<base::Result<std::vector<std::string>>(const std::string&)>;
using MyIpsLister = std::function<base::Result<std::vector<std::string>>()>;

// The first of `hosts` that resolves to an address of this host. A candidate
// whose lookup fails is skipped. `resolve` and `my_ips` default to ResolveHost
// and GetMyIps.
base::Result<std::string> FilterMyHostname(const base::LoggerPtr& log, const std::vector<std::string>& hosts,
                                           const HostResolver& resolve = nullptr, const MyIpsLister& my_ips = nullptr);

}  // namespace merrow::utils
