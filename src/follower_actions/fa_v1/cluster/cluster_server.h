// The Cluster follower service of this host: liveness (Ping), the agent's
// versions and running-since clock (GetAgentInfo), stopping the agent
// (StopAgent), memory and CPU figures (GetVmData), the join script of the
// data platform (PostInit), and the software calls, which it hands to its
// SoftwareInstaller (software.h) unchanged.
//
// Errors are gRPC-status shaped (grpctools::StatusError): InvalidArgument for
// a missing or unusable request, Internal for host-side failures.
//
// StopAgent stores the running-since value the leader sends and, as it
// returns its reply, sends SIGABRT to this process. The agent's signal
// handling then stops it with exit code 1; its graceful stop of the gRPC
// server lets the reply reach the caller.
//
// PostInit renders the template "join_brimlake_cluster.sh" with the head
// node's IP, http.api-key and the search domain into
// general.join-brimlake-script-path/join_brimlake_cluster.sh (mode 0500: the
// script holds the API key) and runs it through the detached-or-real executor
// with a limit of 600 s of its own (not the call's). Under test.docker-test it
// is written and not run. The script is written to a temporary file beside
// it (mode 0500 from the start) and renamed into place, so an existing file
// never keeps a wider mode and a symbolic link in its place is replaced, not
// followed. The IP must be an IP literal and the domain an
// RFC 1123 name (InvalidArgument otherwise, before anything is written),
// since both end up in a script that the agent runs.
//
// GetAgentInfo answers an empty installed version when the agent link does
// not lead to a versioned installation, and running-since 1 when the clock
// cannot be read. GetVmData reads /proc/meminfo and /proc/stat.
//
// Ownership and threads: the service registration builds one ClusterServer
// with NewClusterServer, registers it and keeps it for the life of the gRPC
// server. Calls run concurrently on gRPC's threads; GetAgentInfo and agent
// installs share the installer's agent-software mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_started/agent_started.h"
#include "base/fields.h"
#include "base/logger.h"
#include "follower_actions/fa_v1/cluster/software.h"
#include "follower_actions/fa_v1/server.h"
#include "template/template_engine.h"
#include "utils/executor.h"

namespace merrow::cluster {

// Host memory figures in bytes, as /proc/meminfo gives them.
struct MemoryStats {
  uint64_t total = 0;
  uint64_t used = 0;  // total - free - buffers - cached
  uint64_t free = 0;
  uint64_t cached = 0;
  MERROW_FIELDS(MemoryStats, total, used, free, cached)
};

// CPU time counters over all CPUs since boot (the "cpu" line of /proc/stat),
// in clock ticks. `total` is the sum of every column except guest and
// guest_nice, which the kernel already counts in user and nice.
struct CpuStats {
  uint64_t user = 0;
  uint64_t nice = 0;
  uint64_t system = 0;
  uint64_t idle = 0;
  uint64_t total = 0;
  MERROW_FIELDS(CpuStats, user, nice, system, idle, total)
};

// Parse the text of /proc/meminfo (values in kB); MemTotal, MemFree, Buffers
// and Cached must be present.
base::Result<MemoryStats> ParseMemInfo(std::string_view text);
// Parse the text of /proc/stat. Its "cpu" line must hold at least the user,
// nice, system and idle columns. No "cpu" line, or one whose counters are all
// zero, yields no counters (nullopt).
base::Result<std::optional<CpuStats>> ParseProcStat(std::string_view text);

// The figures GetVmData answers: byte counts in MiB (1024 * 1024 bytes,
// rounded down), the user, system, idle and nice counters as fractions of
// cpu.total (which must not be 0).
::fa_v1::VmData VmDataOf(const MemoryStats& mem, const CpuStats& cpu);

class ClusterServer final : public fa_v1::UnimplementedClusterServer {
 public:
  // `realExecutor` acts on the host even in the detached test mode;
  // `detachedOrRealExecutor` is the one of utils::GetExecutor.
  // `agentStarted` is the process's running-since clock.
  ClusterServer(base::LoggerPtr log, utils::SysExecutorPtr realExecutor, utils::SysExecutorPtr detachedOrRealExecutor,
                templating::TemplateEnginePtr templateEngine, std::shared_ptr<agent_started::AgentStarted> agentStarted);

  base::Result<::fa_v1::GenericReply> Ping(const base::ContextPtr& ctx, const ::fa_v1::Empty& req) override;
  base::Result<::fa_v1::GetAgentInfoReply> GetAgentInfo(const base::ContextPtr& ctx,
                                                         const ::fa_v1::Empty& req) override;
  base::Result<::fa_v1::GenericReply> StopAgent(const base::ContextPtr& ctx,
                                                const ::fa_v1::StopAgentParams& req) override;
  base::Result<::fa_v1::GetVmDataReply> GetVmData(const base::ContextPtr& ctx, const ::fa_v1::Empty& req) override;
  base::Result<::fa_v1::GenericReply> PostInit(const base::ContextPtr& ctx, const ::fa_v1::PostInitParams& req) override;

  base::Result<::fa_v1::GenericReply> InstallNewVirelo(const base::ContextPtr& ctx,
                                                       const ::fa_v1::InstallNewSoftwareParams& req) override;
  base::Result<::fa_v1::GenericReply> InstallNewAgent(const base::ContextPtr& ctx,
                                                      const ::fa_v1::InstallNewSoftwareParams& req) override;
  base::Result<::fa_v1::GetSoftwareVersionReply> GetVireloVersionInstalled(const base::ContextPtr& ctx,
                                                                          const ::fa_v1::Empty& req) override;

  // PostInit with the request given as a pointer; null is a missing request.
  base::Result<::fa_v1::GenericReply> PostInit(const base::ContextPtr& ctx, const ::fa_v1::PostInitParams* req);

  // Replaces what StopAgent does to stop the process (by default
  // kill(getpid(), SIGABRT)); for tests. Set it before the server serves.
  void SetProcessStopper(std::function<void()> stop) { stop_process_ = std::move(stop); }

  const base::LoggerPtr Log;

 private:
  utils::SysExecutorPtr real_executor_;
  utils::SysExecutorPtr detached_or_real_executor_;
  templating::TemplateEnginePtr template_engine_;
  std::shared_ptr<agent_started::AgentStarted> agent_started_;
  SoftwareInstaller installer_;
  std::function<void()> stop_process_;
};

// Never fails.
std::shared_ptr<ClusterServer> NewClusterServer(base::LoggerPtr log, utils::SysExecutorPtr realExecutor,
                                                utils::SysExecutorPtr detachedOrRealExecutor,
                                                templating::TemplateEnginePtr templateEngine,
                                                std::shared_ptr<agent_started::AgentStarted> agentStarted);

}  // namespace merrow::cluster
