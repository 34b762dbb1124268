#include "agents.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/fs.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/client.h"
#include "grpctools/client.h"
#include "proto/raft_api.grpc.pb.h"

namespace merrow::e2e {
namespace {

constexpr auto kCallLimit = std::chrono::seconds(3);

std::string Read(const std::string& path) {
  auto r = base::ReadWholeFile(path);
  return r.ok() ? *r : std::string();
}

std::string LastLines(const std::string& text, int n) {
  size_t pos = text.size();
  for (int k = 0; k <= n && pos > 0; ++k) {
    size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    if (k < n) pos = nl;
  }
  return text.substr(pos);
}

std::unique_ptr<raft_api_proto::v1::RaftApi::Stub> RaftApiOf(const std::string& host, base::Error* err) {
  auto conn = grpctools::CreateAuthenticatedGrpcConn(host, nullptr);
  if (!conn.ok()) {
    *err = conn.error();
    return nullptr;
  }
  return raft_api_proto::v1::RaftApi::NewStub(*conn);
}

void Deadline(grpc::ClientContext& ctx) { ctx.set_deadline(std::chrono::system_clock::now() + kCallLimit); }

}  // namespace

AgentGroup::AgentGroup(TestNetwork& net, std::string program, std::string dir, std::string api_key,
                       management_double::ManagementDouble& double_, AgentOptions options)
    : net_(net), program_(std::move(program)) {
  config_.Set(configuration::API_KEY, api_key);
  config_.SetInt(configuration::GRPC_LISTEN_PORT, kAgentPort);

  std::string hosts;
  for (int i = 0; i < net.size(); ++i) hosts += (i ? "," : "") + std::string("\"") + net.Address(i) + "\"";
  double_.SetDocument("all_participating_hosts", "[" + hosts + "]");

  for (int i = 0; i < net.size(); ++i) {
    Agent a;
    a.dir = base::Sprintf("%s/agent-%d", dir, i);
    a.config = a.dir + "/merrow.yaml";
    a.log = a.dir + "/merrow.log";
    (void)base::MkdirP(a.dir + "/templates", 0755);
    // The follower services load their templates at start; the join
    // script's is the one they need here. It only names what it was given
    // (the container test mode writes it without running it).
    std::ofstream(a.dir + "/templates/join_brimlake_cluster.sh")
        << "#!/bin/sh\nHEAD_NODE_IP=\"{{ .HeadNode.Ip }}\"\nSEARCH_DOMAIN=\"{{ .SearchDomain }}\"\n";
    std::vector<std::pair<std::string, std::string>> settings = {
        {"general.log-level", "debug"},
        {"general.agent-hostname", "\"" + net.Address(i) + "\""},
        {"general.agent-running-since-filepath", a.dir + "/running_since"},
        {"general.brim-service-dir", a.dir + "/brim"},
        {"general.backup-staging-directory", a.dir + "/staging"},
        {"test.detached-from-virelo", options.detached ? "true" : "false"},
        {"http.api-key", "\"" + api_key + "\""},
        {"grpc.listen-port", std::to_string(kAgentPort)},
        {"leader.is-leader", i == 0 ? "true" : "false"},
        {"leader.cloud-base-endpoint", double_.BaseUrl()},
        {"templates.source-dir", a.dir + "/templates"},
    };
    auto put = [&](const std::pair<std::string, std::string>& kv) {
      for (auto& have : settings) {
        if (have.first == kv.first) {
          have.second = kv.second;
          return;
        }
      }
      settings.push_back(kv);
    };
    for (const auto& kv : options.settings) put(kv);
    if (options.host_settings) {
      for (const auto& kv : options.host_settings(i)) put(kv);
    }
    if (options.environment) a.environment = options.environment(i);
    // One block per section, in order of first appearance.
    std::vector<std::string> sections;
    for (const auto& [key, value] : settings) {
      std::string section = key.substr(0, key.find('.'));
      if (std::find(sections.begin(), sections.end(), section) == sections.end()) sections.push_back(section);
    }
    std::ofstream out(a.config);
    for (const auto& section : sections) {
      out << section << ":\n";
      for (const auto& [key, value] : settings) {
        const size_t dot = key.find('.');
        if (key.substr(0, dot) == section) out << "  " << key.substr(dot + 1) << ": " << value << "\n";
      }
    }
    out.close();
    chmod(a.config.c_str(), 0600);
    agents_.push_back(std::move(a));
  }
}

AgentGroup::~AgentGroup() {
  for (auto& a : agents_) a.process.reset();
}

int AgentGroup::IndexOf(const std::string& host) const {
  for (int i = 0; i < size(); ++i) {
    if (Host(i) == host) return i;
  }
  return -1;
}

base::Status AgentGroup::Start(int i) {
  Agent& a = agents_.at(i);
  if (a.process && a.process->Running()) return base::Error(base::Sprintf("agent %d still runs", i));
  ++a.starts;
  {
    std::ofstream log(a.log, std::ios::app);
    log << "----- e2e: start " << a.starts << " of agent " << i << " (" << Host(i) << ") -----\n";
  }
  a.log_offset = Read(a.log).size();
  std::vector<std::string> argv = {program_, "--config", a.config};
  if (!a.environment.empty()) {
    argv.insert(argv.begin(), a.environment.begin(), a.environment.end());
    argv.insert(argv.begin(), "/usr/bin/env");
  }
  auto p = ChildProcess::Start(net_.Namespace(i), argv, a.log);
  if (!p.ok()) return p.error();
  a.process = std::move(*p);
  return base::Ok();
}

bool AgentGroup::Running(int i) { return agents_.at(i).process && agents_.at(i).process->Running(); }

void AgentGroup::Signal(int i, int sig) {
  if (agents_.at(i).process) agents_.at(i).process->Signal(sig);
}

pid_t AgentGroup::Pid(int i) const { return agents_.at(i).process ? agents_.at(i).process->pid() : -1; }

std::optional<int> AgentGroup::WaitExit(int i, std::chrono::milliseconds limit) {
  if (!agents_.at(i).process) return std::nullopt;
  return agents_.at(i).process->Wait(limit);
}

std::string AgentGroup::LogSinceStart(int i) const {
  const Agent& a = agents_.at(i);
  std::string all = Read(a.log);
  return a.log_offset <= all.size() ? all.substr(a.log_offset) : all;
}

std::string AgentGroup::WholeLog(int i) const { return Read(agents_.at(i).log); }

std::string AgentGroup::Tails(int lines) const {
  std::ostringstream out;
  for (int i = 0; i < size(); ++i) {
    out << "\n===== agent " << i << " (" << Host(i) << "), last " << lines << " lines of " << agents_[i].log
        << " =====\n"
        << LastLines(WholeLog(i), lines);
  }
  return out.str();
}

std::vector<std::string> AgentGroup::LogFiles() const {
  std::vector<std::string> out;
  for (const auto& a : agents_) out.push_back(a.log);
  return out;
}

base::Result<std::string> AgentGroup::LeaderSeenBy(int i) const {
  base::Error err("");
  auto stub = RaftApiOf(Host(i), &err);
  if (!stub) return err;
  grpc::ClientContext ctx;
  Deadline(ctx);
  raft_api_proto::v1::LeaderWithIDReply reply;
  grpc::Status st = stub->LeaderWithID(&ctx, {}, &reply);
  if (!st.ok()) return base::Error("LeaderWithID: " + st.error_message());
  return reply.serverid();
}

base::Result<bool> AgentGroup::IsPartOfCluster(int i) const {
  base::Error err("");
  auto stub = RaftApiOf(Host(i), &err);
  if (!stub) return err;
  grpc::ClientContext ctx;
  Deadline(ctx);
  raft_api_proto::v1::IsPartOfClusterReply reply;
  grpc::Status st = stub->IsPartOfCluster(&ctx, {}, &reply);
  if (!st.ok()) return base::Error("IsPartOfCluster: " + st.error_message());
  return reply.partofcluster();
}

base::Result<std::string> AgentGroup::StopAgent(int i, uint32_t running_since) const {
  auto conn = grpctools::CreateAuthenticatedGrpcConn(Host(i), nullptr);
  if (!conn.ok()) return conn.error();
  ::fa_v1::StopAgentParams req;
  req.set_runningsince(running_since);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kCallLimit);
  auto reply = fa_v1::NewClusterClient(*conn)->StopAgent(ctx, req);
  if (!reply.ok()) return reply.error();
  return reply->message();
}

std::string AgentGroup::AgreedLeader() {
  std::string leader;
  int running = 0;
  for (int i = 0; i < size(); ++i) {
    if (!Running(i)) continue;
    ++running;
    auto seen = LeaderSeenBy(i);
    auto member = IsPartOfCluster(i);
    if (!seen.ok() || seen->empty() || !member.ok() || !*member) return "";
    if (!leader.empty() && *seen != leader) return "";
    leader = *seen;
  }
  return running > 0 ? leader : "";
}

}  // namespace merrow::e2e
