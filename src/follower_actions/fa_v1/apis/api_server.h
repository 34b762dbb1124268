// The Api follower service: writes the benchmark runner's configuration files
// (sysbench and DBT2, each for one and for several MySQL servers) below
// templates.benchmarks-target-home, from the texts in resources/benchmarks.h.
//
// BenchmarkConfiguration refuses with InvalidArgument, before anything is
// written: an empty list of management-server or MySQL-server addresses, a
// missing user (neither in the request nor in general.benchmark-db-user), zero
// MySQL slots per host, an address that is not an IP literal or an RFC 1123
// host name (either optionally followed by ":port"; IPv6 with a port in
// brackets), and a user with characters other than letters, digits, '_', '.'
// and '-'. These values end up in shell settings that the runner sources. The
// password is written between single quotes with every ' escaped, and never
// logged.
//
// Directories are created with mode 0750 and files written with mode 0750
// (both less the umask), all given the owner of the benchmarks home. A file is
// written to a temporary file beside it and renamed into place, so an existing
// file never keeps a wider mode and a symbolic link in its place is replaced,
// not followed; a symbolic link in place of a benchmark directory is refused.
//
// Ownership and threads: the service registration builds one ApiServer with
// NewApiServer, registers it (fa_v1::RegisterApiServer) and keeps it, with its
// logger and executor, for the life of the gRPC server. Calls run
// concurrently on gRPC's threads and take no lock; two calls at once write
// the same files and the last write of each file wins.
#pragma once

#include <memory>

#include "base/logger.h"
#include "follower_actions/fa_v1/server.h"
#include "utils/executor.h"

namespace merrow::apis {

class ApiServer final : public fa_v1::UnimplementedApiServer {
 public:
  // `executor` must act on the host (a SystemExecutor) even in the detached
  // test mode; it is asked only for the owner of the benchmarks home.
  ApiServer(base::LoggerPtr log, utils::SysExecutorPtr executor);

  base::Result<::fa_v1::GenericReply> BenchmarkConfiguration(const base::ContextPtr& ctx,
                                                             const ::fa_v1::ApiBenchmarkConfigParams& req) override;

  const base::LoggerPtr Log;

 private:
  const utils::SysExecutorPtr executor_;
};

std::shared_ptr<ApiServer> NewApiServer(base::LoggerPtr log, utils::SysExecutorPtr executor);

}  // namespace merrow::apis
