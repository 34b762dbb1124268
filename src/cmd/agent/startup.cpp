#include "cmd/agent/startup.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

#include "agent_started/agent_started.h"
#include "base/detached.h"
#include "base/format.h"
#include "base/stacktrace.h"
#include "cmd/agent/leadership.h"
#include "cmd/agent/signals.h"
#include "configuration/configuration.h"
#include "follower_actions/follower_actions.h"
#include "grpctools/client.h"
#include "grpctools/leader_view.h"
#include "grpctools/listener.h"
#include "grpctools/server.h"
#include "http_client/http_client.h"
#include "pkg/version.h"
#include "raft/grpc_transport.h"
#include "raft/new_raft.h"
#include "raft_api/raft_api.h"
#include "reconciliation/reconciliation.h"
#include "sinks/sink_factory.h"
#include "state_manager/state_manager.h"
#include "state_manager/state_tracker.h"
#include "utils/executor.h"
#include "utils/host.h"

namespace merrow::agent {

using namespace std::chrono_literals;

std::string Usage(const std::string& program) {
  return base::Sprintf("Usage of %s:\n  -config string\n    \tPath to merrow configuration file\n", program);
}

std::optional<int> ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                    CommandLine& out, std::ostream& err) {
  auto fail = [&](const std::string& why) {
    err << why << "\n" << Usage(program);
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is no option
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      err << Usage(program);
      return 0;
    }
    if (name != "config") return fail("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -config");
      value = args[++i];
    }
    out.config = *value;
  }
  return std::nullopt;
}

bool WaitForPhaseAndJoin(const PhaseParts& p, nodeStartupPhase phase, const base::Clock& clock,
                         base::Sleeper& sleeper) {
  const base::LoggerPtr& log = p.log;
  switch (phase) {
    case nodeStartupPhase::IS_NEXT_LEADER: {
      log->Infof("Since we're the cluster's first leader, we're waiting a bit for followers to contact us here");
      sleeper.Sleep(10s);
      if (base::Status st = p.barrier(5s); !st.ok()) {
        log->Errorf("Failed to wait for all queued writes; reason: %v", st.error());
        return false;
      }
      return true;
    }
    case nodeStartupPhase::IS_DEMOTED_PEER: {
      const base::TimePoint deadline = clock.Now() + 30s;
      while (true) {
        sleeper.Sleep(300ms);
        const uint64_t applied = p.appliedIndex();
        const uint64_t last = p.lastIndex();
        log->Infof("Indices. Applied: %d; Last: %d", applied, last);
        if (applied == last) {
          log->Infof("Our indices have caught up, we can join the Raft cluster!");
          break;
        }
        if (clock.Now() >= deadline) {
          log->Errorf("Waiting for our Raft indices to have been updated by the leader timed out");
          return false;
        }
      }
      break;
    }
    case nodeStartupPhase::IS_EXCLUDED_PEER:
      log->Infof("Since we're not part of any cluster, we'll wait a bit for the first leader to have started");
      sleeper.Sleep(3s);
      break;
    default:
      log->Errorf("%s", String(phase));
      return false;
  }

  std::string lastFailure;
  for (const std::string& host : p.participatingHosts) {
    if (host == p.ownHost) continue;
    base::Status st = p.requestJoin(host);
    if (st.ok()) return true;
    log->Errorf("Failed to request to join the Raft cluster using starting host '%s'; reason: %v", host, st.error());
    lastFailure = st.error().Text();
  }
  log->Errorf("Failed to request to join the Raft cluster; reason: %v", lastFailure);
  return false;
}

namespace {

// The leader as the agent's Raft node knows it, for the call authorisation
// of the agent's gRPC server.
class NodeLeaderView final : public grpctools::LeaderView {
 public:
  explicit NodeLeaderView(raft::RaftNode& node) : node_(node) {}
  std::string LeaderId() const override { return node_.LeaderWithID().id; }

 private:
  raft::RaftNode& node_;
};

// The reconciliation worker as the leadership loop runs it.
class ReconciliationLoopWorker final : public Worker {
 public:
  explicit ReconciliationLoopWorker(std::shared_ptr<reconciliation::ReconciliationWorker> worker)
      : worker_(std::move(worker)) {}
  base::Status Run(const std::shared_ptr<InterruptQueue>& interrupt) override { return worker_->Run(*interrupt); }

 private:
  std::shared_ptr<reconciliation::ReconciliationWorker> worker_;
};

// Everything the start-up builds. It is never destroyed: the process ends
// with _exit while its threads may still use these parts.
class Agent {
 public:
  // The start-up from step 3 on and the leadership loop; returns the exit
  // code for the way out.
  int Run(const CommandLine& cl);
  // The way out, as far as the start-up armed it.
  void WayOut(int exitCode);

 private:
  // The process's time: every part that waits, pauses or measures time gets
  // these from here.
  base::Clock& clock_ = base::RealClock();
  base::Sleeper& sleeper_ = base::RealSleeper();
  base::LoggerPtr log_;
  // The executors of host work, chosen once the configuration is read.
  utils::HostExecutors executors_;
  std::unique_ptr<state_manager::StateTracker> tracker_;
  std::shared_ptr<agent_started::AgentStarted> started_;
  std::shared_ptr<http_client::HttpClient> http_;
  // Hands out the sinks of backups to the follower services.
  std::shared_ptr<sinks::SinkFactory> sinks_ = std::make_shared<sinks::BackupSinkFactory>(clock_, sleeper_);
  std::string hostname_;
  std::unique_ptr<raft::RaftNode> node_;
  std::shared_ptr<raft::Transport> transport_;
  grpctools::GrpcServerPtr server_;  // set from the server's creation on: stop, Raft shutdown
  std::unique_ptr<LoopRaft> loop_raft_;
  bool joined_ = false;  // leave the group on the way out
};

int Agent::Run(const CommandLine& cl) {
  // Step 3-4: the configuration, before the logger exists.
  if (cl.config.empty()) {
    std::cout << "Path to configuration file must be specified, check usage with --help" << std::endl;
    return 1;
  }
  if (base::Status st = configuration::ReadConfig(cl.config); !st.ok()) {
    std::cout << base::Sprintf("failed reading config file; reason: %v", st.error()) << std::endl;
    return 1;
  }

  // Step 5-6.
  log_ = base::Logger::NewStdout(configuration::ParseLogLevel(configuration::GetString(configuration::LOG_LEVEL)));
  log_->Infof("Version: %s; Commit Id: %s;  Build time: %s", pkg::BuildVersion, pkg::BuildCommitId,
              pkg::BuildTime);

  // Step 7-9: state machine, bootstrap setting, running-since clock.
  tracker_ = state_manager::NewStateTracker(log_);
  const bool isLeader = configuration::GetBool(configuration::IS_BOOTSTRAP_HOST);
  started_ = std::make_shared<agent_started::AgentStarted>(
      configuration::GetString(configuration::AGENT_RUNNING_SINCE_FILEPATH));
  auto runningSince = started_->InitialiseAgentStartedWithoutCreating(log_);
  if (!runningSince.ok()) {
    log_->Errorf("Failed getting agent's runningSince value; reason: %v", runningSince.error());
    return 1;
  }
  log_->Infof("Agent running since logical clock: %d", *runningSince);
  auto hasRunBefore = started_->HasAgentStartedBefore(log_);
  if (!hasRunBefore.ok()) {
    log_->Errorf("Failed getting agent's runningSince value; reason: %v", hasRunBefore.error());
    return 1;
  }
  log_->Infof("Agent has run on this host before: %v", *hasRunBefore);
  const bool bootstrap = isLeader && !*hasRunBefore;

  // Step 10-13: management service, participating hosts, own host name.
  auto http = http_client::HttpClient::New(log_, sleeper_);
  if (!http.ok()) {
    log_->Errorf("Failed creating a HTTP client reason: %v", http.error());
    return 1;
  }
  http_ = *http;
  auto hosts = http_->GetAllParticipatingHosts();
  if (!hosts.ok()) {
    log_->Errorf("Failed to GET all participating hosts; reason: %v", hosts.error());
    return 1;
  }
  log_->Infof("The following hosts are participants in the Raft cluster: %v", *hosts);
  hostname_ = configuration::GetString(configuration::AGENT_HOSTNAME);
  if (hostname_.empty()) {
    log_->Infof("Could not get hostname from environment variables, will try to resolve host names from cloud");
    auto mine = utils::FilterMyHostname(log_, *hosts);
    if (!mine.ok()) {
      log_->Errorf("%s", mine.error().Text());
      return 1;
    }
    hostname_ = *mine;
    configuration::Set(configuration::AGENT_HOSTNAME, hostname_);
  }
  log_->Infof("This node's hostname is '%s'; will be using this as our Raft ID", hostname_);

  // Step 14: the Raft node; from here on this host counts as having run the
  // agent.
  auto made = raft::NewRaft(log_, bootstrap, hostname_, tracker_.get(), clock_, sleeper_);
  if (!made.ok()) {
    log_->Errorf("Failed creating new Raft protocol; reason: %v", made.error());
    return 1;
  }
  node_ = std::move(made->node);
  transport_ = made->transport;
  if (base::Status st = started_->CreatePendingFile(); !st.ok()) {
    log_->Errorf("Failed getting agent's runningSince value; reason: %v", st.error());
    return 1;
  }

  // Step 15: the startup phase. A resumed store decides it from its stored
  // configuration, as on any other restarted host.
  auto phase = CheckOurRaftState(node_->GetConfiguration(), hostname_, made->bootstrapped, log_);
  if (!phase.ok()) {
    log_->Errorf("%s", phase.error().Text());
    return 1;
  }
  log_->Infof("Our current Raft phase is %s. Explanation: %s", String(*phase), Explanation(*phase));

  // Step 16-18: the gRPC server with every service, and its listener.
  executors_ = utils::ChooseExecutors(log_);
  auto server = grpctools::NewRequiredAuthGrpcServer(
      log_, std::make_shared<NodeLeaderView>(*node_), [this](const base::LoggerPtr& log, grpctools::GrpcServer& s) {
        return follower_actions::RegisterGrpcFuncs(log, s, {executors_, started_, sinks_, clock_, sleeper_});
      });
  if (!server.ok()) {
    log_->Errorf("Failed creating gRPC server; reason: %v", server.error());
    return 1;
  }
  server_ = *server;
  log_->Infof("Registering Raft functions to the gRPC server");
  base::Status registered = raft::RegisterTransport(transport_, *server_);
  if (registered.ok()) registered = raft_api::RegisterGrpcFuncs(log_, *server_, node_.get());
  if (!registered.ok()) {
    log_->Errorf("Failed creating gRPC server; reason: %v", registered.error());
    return 1;
  }
  auto listener = grpctools::NewTcpListener(log_);
  if (!listener.ok()) {
    log_->Errorf("failed creating new listener; reason: %v", listener.error());
    return 1;
  }

  // Step 19: from here on signals wait in the queue for the leadership loop,
  // and so does the state machine's fatal stop.
  auto signals = NewSignalQueue();
  DeliverSignalsTo(signals);
  tracker_->SetSignalQueue(signals);

  // Step 20: the serving thread. A serving failure stops the agent as
  // SIGINT would.
  base::StartDetached("grpc-serve", log_, [server = server_, lis = *listener, log = log_, signals] {
    log->Infof("Beginning to serve gRPC server listening at '%s'", lis->Addr());
    if (base::Status st = server->Serve(*lis); !st.ok()) {
      log->Errorf("Failed to serve gRPC; reason: %v", st.error());
      signals->Send(SIGINT);
    }
  });

  // Step 21-22: the phase waits and the join.
  PhaseParts parts;
  parts.log = log_;
  parts.ownHost = hostname_;
  parts.participatingHosts = *hosts;
  parts.barrier = [this](base::Duration limit) { return node_->Barrier(limit); };
  parts.appliedIndex = [this] { return node_->AppliedIndex(); };
  parts.lastIndex = [this] { return node_->LastIndex(); };
  parts.requestJoin = [this](const std::string& startingHost) {
    return raft_api::RequestJoinCluster(log_, startingHost, hostname_, configuration::GetServerGRPCAddress(hostname_),
                                        sleeper_);
  };
  if (!WaitForPhaseAndJoin(parts, *phase, clock_, sleeper_)) return 1;
  log_->Infof("The Raft cluster is set up and the followers should have joined by now.");
  loop_raft_ = NewLoopRaft(*node_, log_, hostname_, clock_, sleeper_);
  joined_ = true;

  // Step 23: the state manager and the reconciliation worker.
  auto stateManager = std::make_shared<state_manager::StateManager>(log_, *tracker_, *node_);
  auto worker = reconciliation::New(log_, stateManager, http_, sinks_, clock_, sleeper_);
  if (!worker.ok()) {
    log_->Errorf("Failed creating the reconciliation worker; reason: %v", worker.error());
    return 1;
  }

  // Step 24: the leadership loop.
  LoopParts loop;
  loop.log = log_;
  loop.raft = loop_raft_.get();
  loop.ownId = hostname_;
  loop.setLeaderInfo = [stateManager, host = hostname_] {
    return stateManager->SetLeaderInfo(agent_state::LeaderAgentInfo{
        host, std::string(pkg::BuildVersion), std::string(pkg::BuildCommitId), std::string(pkg::BuildTime)});
  };
  loop.worker = std::make_shared<ReconciliationLoopWorker>(*worker);
  loop.signals = signals;
  // A Raft node that gave up (a term or vote it could not store, say) never
  // takes part again: the agent stops as after SIGABRT, asks to be demoted,
  // and rejoins as a demoted peer once started again.
  loop.fatalStop = [tracker = tracker_.get(), node = node_.get()] {
    return tracker->FatalStopRequested() || node->Stopped();
  };
  loop.sleeper = &sleeper_;
  return RunLeadershipLoop(loop, 0);
}

void Agent::WayOut(int exitCode) {
  if (joined_) LeaveRaftGroup(log_, *loop_raft_, hostname_, exitCode, sleeper_);
  if (server_) {
    log_->Infof("Shutting down Raft now");
    if (base::Status st = node_->Shutdown(); !st.ok()) {
      log_->Errorf("Failed shutting down Raft; reason: %v", st.error());
    } else {
      log_->Infof("Successfully shut down Raft");
    }
    log_->Infof("Closing the transport manager for Raft now");
    transport_->Close();
    log_->Infof("Successfully closed the transport manager for Raft");
    server_->Stop();
  }
  if (log_) log_->Flush();
}

[[noreturn]] void Exit(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

void Main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "merrow";
  configuration::SetProgramName(program);
  grpctools::ConfigureRuntime();
  // Before any other thread exists, so that every thread inherits the mask.
  BlockStopSignals();
  StartSignalThread();

  // Step 1: the command line.
  CommandLine cl;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (std::optional<int> code = ParseCommandLine(program, args, cl, std::cerr)) Exit(*code);

  // Step 2: from here every end of the main flow goes through the way out.
  Agent* agent = new Agent();  // never destroyed, see Agent
  int exitCode = 1;
  std::optional<std::string> panic;
  std::string panicStack;
  try {
    exitCode = agent->Run(cl);
  } catch (...) {
    // The code as it stood: the leave of such a stop is a permanent one.
    exitCode = 0;
    panic = base::ExceptionText(std::current_exception());
    panicStack = base::StackTrace();
  }
  try {
    agent->WayOut(exitCode);
  } catch (...) {
    if (!panic) {
      panic = base::ExceptionText(std::current_exception());
      panicStack = base::StackTrace();
    }
  }
  if (panic) {
    std::cout << base::Sprintf(
                     "caught a panic in main(); making sure we are not returning with exit code 0;\nrecovery: "
                     "%s\nstacktrace:\n%s",
                     *panic, panicStack)
              << std::endl;
    exitCode = 1;
  }
  std::cout << base::Sprintf("Running os.Exit(%d)", exitCode) << std::endl;
  Exit(exitCode);
}

}  // namespace merrow::agent
