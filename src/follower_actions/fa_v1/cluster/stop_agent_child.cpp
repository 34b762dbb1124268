// A small agent for the StopAgent test: serves the Cluster service on
// 127.0.0.1 with authorisation and stops on a signal the way the agent does
// (signals waited for on the main thread; SIGABRT ends with exit code 1 after
// a graceful stop of the gRPC server, SIGINT and SIGTERM with 0).
//
// Usage: cluster_stop_agent_child <running-since file> <port file> <api key>
// The port is written to <port file> once calls are accepted.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "agent_started/agent_started.h"
#include "base/logger.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/cluster/cluster_server.h"
#include "follower_actions/fa_v1/server.h"
#include "grpctools/listener.h"
#include "grpctools/server.h"
#include "utils/executor.h"

using namespace merrow;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <running-since file> <port file> <api key>\n", argv[0]);
    return 2;
  }
  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGABRT);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  configuration::Set(configuration::API_KEY, argv[3]);
  base::LoggerPtr log = base::Logger::NewStdout(base::LogLevel::Info);
  auto started = std::make_shared<agent_started::AgentStarted>(argv[1]);
  auto executor = std::make_shared<utils::SystemExecutor>(log);
  auto server = grpctools::NewRequiredAuthGrpcServer(
      log, nullptr, [&](const base::LoggerPtr& l, grpctools::GrpcServer& s) {
        return merrow::fa_v1::RegisterClusterServer(s, cluster::NewClusterServer(l, executor, executor, nullptr, started));
      });
  if (!server.ok()) return 3;
  auto lis = grpctools::NewTcpListenerAt(log, "127.0.0.1:0");
  if (!lis.ok()) return 3;
  const int port = (*lis)->Port();
  if (!(*server)->Start(**lis).ok()) return 3;
  const std::string portFile = argv[2];
  {
    std::ofstream out(portFile + ".tmp");
    out << port;
  }
  std::rename((portFile + ".tmp").c_str(), portFile.c_str());

  int sig = 0;
  sigwait(&stopSignals, &sig);
  const int code = sig == SIGABRT ? 1 : 0;
  log->Warnf("Received signal '%s', shutting down with return code %d", std::string(strsignal(sig)), code);
  (*server)->Stop();
  log->Flush();
  std::fflush(stdout);
  _exit(code);
}
