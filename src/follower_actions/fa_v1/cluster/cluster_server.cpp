/*
 * Answers the calls a leader makes to one host: it reports liveness, versions and load, stops the
 * process, and joins the host to a cluster by script. The load path reads two proc files, parses
 * each into plain figures with free functions and combines them into one message. The join path
 * checks the request, renders a template in memory, puts the script in place and runs it, in that
 * order. Software calls pass to the installer member, whose mutex the version query also takes.
 * Host failures that end a call here become INTERNAL, unusable join requests INVALID_ARGUMENT.
 */
#include "follower_actions/fa_v1/cluster/cluster_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <sstream>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "base/strconv.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "base/path.h"
#include "base/scope_guard.h"
#include "configuration/configuration.h"
#include "grpctools/status.h"
#include "pkg/version.h"
#include "utils/command.h"
#include "utils/host.h"

namespace merrow::cluster {

namespace cfg = merrow::configuration;

namespace {

// Names both the template to render and the file it is written to, so the two cannot drift apart.
constexpr std::string_view kJoinScriptName = "join_brimlake_cluster.sh";
constexpr auto kJoinScriptTimeout = std::chrono::seconds(600);
constexpr uint64_t kMiB = 1024 * 1024;

// The data of the join script template.
struct brimlakeNode {
  std::string Ip;
  MERROW_FIELDS(brimlakeNode, Ip)
};

// Filled in by PostInit: the head node and search domain come from the request, the API key from
// the configuration. TemplateName is not declared here but comes from the base, and selects the
// template.
struct JoinScriptTemplate : templating::TemplateConfiguration {
  brimlakeNode HeadNode;
  std::string ApiKey;
  std::string SearchDomain;
  MERROW_FIELDS(JoinScriptTemplate, TemplateName, HeadNode, ApiKey, SearchDomain)
};

// Callers format the cause into the message with %v, so the status carries it as text only.
base::Error InternalStatus(std::string message) {
  return grpctools::StatusError(grpc::StatusCode::INTERNAL, std::move(message));
}

base::Error InvalidArgumentStatus(std::string message) {
  return grpctools::StatusError(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

// The blank-separated words of a line.
std::vector<std::string_view> Fields(std::string_view line) {
  // The words are views into the line, so they are valid only as long as the caller's text is. A
  // line "MemFree:   12 kB" gives "MemFree:", "12" and "kB".
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks bring the scan to the end with i equal to start; the check keeps that from
    // adding an empty word.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Accepts only decimal digits that fill the whole text: from_chars skips no blanks, takes no sign
// for an unsigned type, stops at the first other character and reports overflow. So "12kB", "-1",
// an empty text and anything above 2^64 - 1 are errors rather than partial numbers.
base::Result<uint64_t> ParseCounter(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Errorf("cannot read %q as a counter", std::string(text));
  }
  return v;
}

// Calls `visit` with every line of `text`.
template <class F>
void ForEachLine(std::string_view text, F&& visit) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Without a newline nl is npos and substr takes the rest, so an unterminated last line is
    // still visited. A newline at the very end adds no empty line: two terminated lines give two
    // visits, not three.
    visit(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Writes `data` to `path` through a new file beside it with mode 0500, renamed
// into place.
base::Status WriteScript(const std::string& path, std::string_view data) {
  auto tmp = base::CreateTempBeside(path, 0500);
  if (!tmp.ok()) return tmp.error();
  // The mode is set again, since the umask may have taken bits away; it never
  // grows beyond 0500.
  if (::fchmod(tmp->fd, 0500) != 0) {
    // errno is saved first, because the system calls made while discarding the file could
    // overwrite it and hide the cause.
    const int err = errno;
    base::DiscardTemp(*tmp);
    return base::PathError("chmod", path, err);
  }
  while (!data.empty()) {
    const ssize_t n = ::write(tmp->fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      base::DiscardTemp(*tmp);
      return base::PathError("write", path, err);
    }
    // write may take fewer bytes than it was given, so only the written part is dropped and the
    // loop sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Reached only once all the data is written, so a partly written script never takes the place of
  // the old one.
  return base::CommitTemp(*tmp, path);
}

}  // namespace

base::Result<MemoryStats> ParseMemInfo(std::string_view text) {
  struct Wanted {
    std::string_view key;
    std::optional<uint64_t> kib;
  };
  // The order matters: the figures are picked from this array by index below. Keys are compared
  // with the whole first word of a line, so "SwapCached:" is not taken for "Cached:".
  Wanted wanted[] = {{"MemTotal:", {}}, {"MemFree:", {}}, {"Buffers:", {}}, {"Cached:", {}}};
  std::optional<base::Error> failure;
  ForEachLine(text, [&](std::string_view line) {
    const auto fields = Fields(line);
    // ForEachLine cannot be stopped early, so after a failure the remaining lines are skipped
    // here, which keeps the first error.
    if (fields.size() < 2 || failure) return;
    for (Wanted& w : wanted) {
      // The first line with a key wins; a repeat is passed over without being parsed.
      if (fields[0] != w.key || w.kib) continue;
      auto v = ParseCounter(fields[1]);
      if (!v.ok()) {
        failure = base::Errorf("meminfo %s %w", std::string(w.key), v.error());
        return;
      }
      w.kib = *v;
    }
  });
  if (failure) return *failure;
  for (const Wanted& w : wanted) {
    if (!w.kib) return base::Errorf("meminfo has no %s line", std::string(w.key.substr(0, w.key.size() - 1)));
  }
  MemoryStats m;
  m.total = *wanted[0].kib * 1024;
  m.free = *wanted[1].kib * 1024;
  const uint64_t buffers = *wanted[2].kib * 1024;
  m.cached = *wanted[3].kib * 1024;
  const uint64_t unused = m.free + buffers + m.cached;
  // The figures are unsigned, so a sum at or above the total must give 0 instead of wrapping round
  // to a huge number. With total 1000, free 300, buffers 50 and cached 250, unused is 600 and used
  // is 400.
  m.used = unused < m.total ? m.total - unused : 0;
  return m;
}

base::Result<std::optional<CpuStats>> ParseProcStat(std::string_view text) {
  std::optional<std::vector<std::string_view>> cpu;
  ForEachLine(text, [&](std::string_view line) {
    auto fields = Fields(line);
    // Only the summary line starts with the exact word "cpu"; the lines for single processors
    // start with "cpu0", "cpu1" and so on. The stored words point into text, not into the lambda,
    // so they stay valid after it returns.
    if (!cpu && !fields.empty() && fields[0] == "cpu") cpu = std::move(fields);
  });
  if (!cpu) return std::optional<CpuStats>();
  // user nice system idle iowait irq softirq steal guest guest_nice: guest and
  // guest_nice are already part of user and nice.
  const size_t columns = cpu->size() - 1;
  // The label itself is not counted as a column. The first four values are read by index below, so
  // a shorter line has to be refused here.
  if (columns < 4) return base::Errorf("stat cpu line has %d columns, want at least 4", columns);
  std::vector<uint64_t> values;
  // Index 0 is the label and index 8 is steal, so the loop ends before the guest columns and their
  // time is not counted twice. A shorter line is fine: "cpu 10 0 5 80 5" gives five values and a
  // total of 100.
  for (size_t i = 1; i < cpu->size() && i <= 8; ++i) {
    auto v = ParseCounter((*cpu)[i]);
    if (!v.ok()) return base::Errorf("stat cpu column %d %w", i, v.error());
    values.push_back(*v);
  }
  CpuStats c;
  c.user = values[0];
  c.nice = values[1];
  c.system = values[2];
  c.idle = values[3];
  for (uint64_t v : values) c.total += v;
  // A zero total never leaves this function, which is what lets GetVmData pass the result to
  // VmDataOf, where total is the divisor.
  if (c.total == 0) return std::optional<CpuStats>();
  return std::optional<CpuStats>(c);
}

::fa_v1::VmData VmDataOf(const MemoryStats& mem, const CpuStats& cpu) {
  ::fa_v1::VmData data;
  ::fa_v1::VmLoad* load = data.mutable_vmload();
  // Integer division drops the remainder: 1572864 bytes, one and a half MiB, are reported as 1.
  load->set_freememorymb(static_cast<uint32_t>(mem.free / kMiB));
  load->set_usedmemorymb(static_cast<uint32_t>(mem.used / kMiB));
  load->set_cachedmemorymb(static_cast<uint32_t>(mem.cached / kMiB));
  const float total = static_cast<float>(cpu.total);
  // The values are shares from 0 to 1, whatever the field names suggest: 10 user ticks of 100 give
  // 0.1. The four can add up to less than 1, since total also includes the iowait, irq, softirq
  // and steal columns when present.
  load->set_usercpuloadpercentage(static_cast<float>(cpu.user) / total);
  load->set_systemcpuloadpercentage(static_cast<float>(cpu.system) / total);
  load->set_idlecpuloadpercentage(static_cast<float>(cpu.idle) / total);
  load->set_nicecpuloadpercentage(static_cast<float>(cpu.nice) / total);
  data.mutable_vmspecs()->set_totalmemorymb(static_cast<uint32_t>(mem.total / kMiB));
  return data;
}

// Members are initialised in the order the class declares them, and installer_ is built from Log
// and the two executor members, not from the parameters, which have been moved from by then. Those
// three must therefore stay declared before installer_.
ClusterServer::ClusterServer(base::LoggerPtr log, utils::SysExecutorPtr realExecutor,
                             utils::SysExecutorPtr detachedOrRealExecutor, templating::TemplateEnginePtr templateEngine,
                             std::shared_ptr<agent_started::AgentStarted> agentStarted)
    : Log(std::move(log)),
      real_executor_(std::move(realExecutor)),
      detached_or_real_executor_(std::move(detachedOrRealExecutor)),
      template_engine_(std::move(templateEngine)),
      agent_started_(std::move(agentStarted)),
      installer_(Log, real_executor_, detached_or_real_executor_),
      stop_process_([] { ::kill(::getpid(), SIGABRT); }) {}

base::Result<::fa_v1::GenericReply> ClusterServer::Ping(const base::ContextPtr&, const ::fa_v1::Empty&) {
  Log->Infof("Received ping");
  ::fa_v1::GenericReply reply;
  reply.set_message("pong");
  return reply;
}

base::Result<::fa_v1::GetAgentInfoReply> ClusterServer::GetAgentInfo(const base::ContextPtr&, const ::fa_v1::Empty&) {
  Log->Debugf("Received call to query the installed merrow version");
  Log->Debugf("Waiting for merrow software mutex to lock");
  // Held until the call returns, so an agent install that takes the same mutex cannot change the
  // installation between the path check and the version lookup.
  base::MutexLock lock(installer_.AgentSoftwareMutex());

  const std::string link = cfg::GetString(cfg::MERROW_BIN_DIR);
  if (base::Status st = IsFilepathValid(Log, link); !st.ok()) {
    return InternalStatus(base::Sprintf("merrowSymlink '%s' is not a valid path; reason: %v", link, st.error()));
  }

  // Unlike an invalid link path, which ends the call, a failed lookup is logged and leaves this
  // empty; the caller still learns the running version.
  std::string installed;
  if (auto version = GetCurrentlyInstalledVersion(Log, /*isVirelo=*/false); !version.ok()) {
    Log->Errorf("failed to get currently installed version using symlink '%s'; assuming nothing is installed; reason: %v",
                link, version.error());
  } else {
    installed = *version;
    Log->Debugf("Symlink '%s' is pointing to version '%s'", link, installed);
  }

  agent_state::LogicalClock runningSince = 1;
  if (auto started = agent_started_->GetOrInitialiseAgentStarted(Log); !started.ok()) {
    Log->Errorf("Failed to get agent_started; assuming it is %d; reason: %v", runningSince, started.error());
  } else {
    runningSince = *started;
  }

  Log->Debugf("This host has merrow version %s installed, is running version %s since logical clock %d", installed,
              pkg::BuildVersion, runningSince);
  ::fa_v1::GetAgentInfoReply reply;
  reply.mutable_message()->set_message("Successfully fetched current installed & running merrow version");
  reply.set_runningsince(runningSince);
  reply.set_softwareversionrunning(std::string(pkg::BuildVersion));
  reply.set_softwareversioninstalled(installed);
  return reply;
}

base::Result<::fa_v1::GenericReply> ClusterServer::StopAgent(const base::ContextPtr&,
                                                             const ::fa_v1::StopAgentParams& req) {
  Log->Infof("Received command to stop agent");
  const agent_state::LogicalClock runningSince = req.runningsince();
  // The clock is stored before the stop is set up, because the process is about to end. A failed
  // store is only logged and does not hold up the stop.
  if (base::Status st = agent_started_->SetAgentStarted(runningSince); !st.ok()) {
    Log->Errorf(
        "Could not set running_since to '%d'. Stopping the merrow nonetheless and hoping a restart makes things "
        "better; reason: %w",
        runningSince, st.error());
  } else {
    Log->Infof("Successfully set runningSince to %d", runningSince);
  }

  // The signal goes out once the reply is made, as this call returns; the
  // agent's signal handling stops the gRPC server gracefully, which lets the
  // reply reach the caller.
  base::ScopeGuard stopOnReturn([this] { stop_process_(); });
  ::fa_v1::GenericReply reply;
  reply.set_message("Sent syscall to stop merrow");
  return reply;
}

base::Result<::fa_v1::GetVmDataReply> ClusterServer::GetVmData(const base::ContextPtr&, const ::fa_v1::Empty&) {
  Log->Infof("starting getVmData event");

  auto memInfo = base::ReadWholeFile("/proc/meminfo");
  // A failed read is turned into the same result type as a failed parse, so one check below
  // handles both.
  base::Result<MemoryStats> mem = memInfo.ok() ? ParseMemInfo(*memInfo) : base::Result<MemoryStats>(memInfo.error());
  if (!mem.ok()) return InternalStatus(base::Sprintf("failed to get memory stats; reason: %v", mem.error()));
  Log->Infof("Got memoryStats: %+v", *mem);

  auto procStat = base::ReadWholeFile("/proc/stat");
  base::Result<std::optional<CpuStats>> cpu =
      procStat.ok() ? ParseProcStat(*procStat) : base::Result<std::optional<CpuStats>>(procStat.error());
  if (!cpu.ok()) return InternalStatus(base::Sprintf("failed to get cpu stats; reason: %v", cpu.error()));
  // The parser reports a missing or all-zero "cpu" line as an empty optional, not as an error, so
  // it needs its own check before the dereference below.
  if (!cpu->has_value()) return InternalStatus("cpu stats is nil");
  const CpuStats& c = **cpu;
  Log->Infof("Got cpuStats: %+v", c);

  ::fa_v1::GetVmDataReply reply;
  reply.mutable_message()->set_message("Successfully got all VM data");
  *reply.mutable_vmdata() = VmDataOf(*mem, c);
  Log->Infof("Got vmData: %s", reply.vmdata().ShortDebugString());
  return reply;
}

base::Result<::fa_v1::GenericReply> ClusterServer::PostInit(const base::ContextPtr& ctx,
                                                            const ::fa_v1::PostInitParams& req) {
  // The address of a reference is never null, so the missing-request check matters only to direct
  // callers of the pointer overload.
  return PostInit(ctx, &req);
}

base::Result<::fa_v1::GenericReply> ClusterServer::PostInit(const base::ContextPtr&,
                                                            const ::fa_v1::PostInitParams* req) {
  Log->Infof("Received call to start Brimlake post cluster init");
  if (req == nullptr) return InvalidArgumentStatus("PostInitParams are empty");
  const std::string& ip = req->brimlakenodeip();
  const std::string& domain = req->searchdomain();
  // The checks go from missing to malformed and all come before the template is rendered, so a
  // refused request leaves any existing script as it was.
  if (ip.empty()) return InvalidArgumentStatus("headnodeIp parameter cannot be empty to join the Brimlake cluster");
  if (domain.empty()) return InvalidArgumentStatus("searchDomain parameter cannot be empty to join the Brimlake cluster");
  // Both values are written into a script that is run: only plain addresses
  // and names get there.
  if (!utils::IsIPv4(ip) && !utils::IsIPv6(ip)) {
    return InvalidArgumentStatus(base::Sprintf("headnodeIp %s is not an IP address", base::QuoteClipped(ip)));
  }
  if (!utils::IsHostName(domain)) {
    return InvalidArgumentStatus(base::Sprintf("searchDomain %s is not a valid domain name", base::QuoteClipped(domain)));
  }

  Log->Infof("Joining Brimlake head node with IP '%s'; search domain: '%s'", ip, domain);
  const std::string scriptPath =
      base::path::Join(cfg::GetString(cfg::MERROW_JOIN_SCRIPT_PATH), std::string(kJoinScriptName));
  Log->Infof("Templating join script '%s'", scriptPath);

  JoinScriptTemplate data;
  data.TemplateName = std::string(kJoinScriptName);
  data.HeadNode.Ip = ip;
  data.ApiKey = cfg::GetString(cfg::API_KEY);
  data.SearchDomain = domain;
  std::ostringstream script;
  // Rendered into memory first, so a template failure returns before the script on disk is
  // touched.
  if (base::Status st = template_engine_->TemplateFile(data, script); !st.ok()) {
    const base::Error err = base::Errorf("failed to template %s; reason: %w", kJoinScriptName, st.error());
    return InternalStatus(base::Sprintf("failed templating join script; reason: %v", err));
  }
  Log->Infof("Templated %s", kJoinScriptName);
  if (base::Status st = WriteScript(scriptPath, script.str()); !st.ok()) {
    // The cause is wrapped twice: the inner text names the file, the outer one the step that
    // failed, and the caller sees both in a single message.
    const base::Error err = base::Errorf("failed to write file '%s'; reason: %w", scriptPath, st.error());
    return InternalStatus(base::Sprintf("failed templating join script; reason: %v", err));
  }

  Log->Infof("Executing join script");
  // In this test mode the command is skipped, yet the call goes on to answer success, so that
  // reply then shows only that the script was rendered and written.
  if (!cfg::GetBool(cfg::DOCKER_TEST)) {
    // Its own limit, not the call's: the leader may stop waiting earlier, the
    // script goes on until it ends or its time is up.
    auto scriptCtx = base::Context::WithTimeout(base::Context::Background(), kJoinScriptTimeout);
    // With no retries, a script that fails is reported to the caller at once and not started
    // again. A command that cannot be created ends the call before anything runs.
    auto cmd = utils::CreateSystemCommand(utils::WithExecutable(scriptPath), utils::WithContext(scriptCtx),
                                          utils::WithMaxRetries(0));
    if (!cmd.ok()) return InternalStatus(base::Sprintf("failed to execute join script; reason: %v", cmd.error()));
    utils::CommandOutput out = detached_or_real_executor_->Execute(*cmd, /*combineOutput=*/true);
    // Cancelled before the result is looked at, so success and failure both leave the script's
    // context ended.
    scriptCtx->Cancel();
    if (!out.ok()) return InternalStatus(base::Sprintf("failed to execute join script; reason: %v", out.error()));
  }

  Log->Infof("Joined Brimlake cluster!");
  ::fa_v1::GenericReply reply;
  reply.set_message("Successfully finished Brimlake post Virelo start");
  return reply;
}

base::Result<::fa_v1::GenericReply> ClusterServer::InstallNewVirelo(const base::ContextPtr& ctx,
                                                                    const ::fa_v1::InstallNewSoftwareParams& req) {
  // The installer takes the request by pointer, and req belongs to the caller, so the pointer is
  // good only for the length of this call.
  return installer_.InstallNewVirelo(ctx, &req);
}

base::Result<::fa_v1::GenericReply> ClusterServer::InstallNewAgent(const base::ContextPtr& ctx,
                                                                   const ::fa_v1::InstallNewSoftwareParams& req) {
  return installer_.InstallNewAgent(ctx, &req);
}

base::Result<::fa_v1::GetSoftwareVersionReply> ClusterServer::GetVireloVersionInstalled(const base::ContextPtr&,
                                                                                       const ::fa_v1::Empty&) {
  // Neither the context nor the request is passed on, so cancelling the call does not reach this
  // lookup.
  return installer_.GetVireloVersionInstalled();
}

std::shared_ptr<ClusterServer> NewClusterServer(base::LoggerPtr log, utils::SysExecutorPtr realExecutor,
                                                utils::SysExecutorPtr detachedOrRealExecutor,
                                                templating::TemplateEnginePtr templateEngine,
                                                std::shared_ptr<agent_started::AgentStarted> agentStarted) {
  return std::make_shared<ClusterServer>(std::move(log), std::move(realExecutor), std::move(detachedOrRealExecutor),
                                         std::move(templateEngine), std::move(agentStarted));
}

}  // namespace merrow::cluster
