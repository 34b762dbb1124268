#include "follower_actions/fa_v1/cluster/cluster_server.h"

#include <signal.h>
#include <unistd.h>

#include <utility>

namespace merrow::cluster {

ClusterServer::ClusterServer(base::LoggerPtr log, utils::SysExecutorPtr realExecutor,
                             utils::SysExecutorPtr detachedOrRealExecutor, templating::TemplateEnginePtr templateEngine,
                             std::shared_ptr<agent_started::AgentStarted> agentStarted)
    : Log(std::move(log)),
      realExecutor_(std::move(realExecutor)),
      detachedOrRealExecutor_(std::move(detachedOrRealExecutor)),
      templateEngine_(std::move(templateEngine)),
      agentStarted_(std::move(agentStarted)),
      installer_(Log, realExecutor_, detachedOrRealExecutor_),
      stopProcess_([] { ::kill(::getpid(), SIGABRT); }) {}

base::Result<::fa_v1::GenericReply> ClusterServer::Ping(const base::ContextPtr&, const ::fa_v1::Empty&) {
  Log->Infof("Received ping");
  ::fa_v1::GenericReply reply;
  reply.set_message("pong");
  return reply;
}

base::Result<::fa_v1::GetAgentInfoReply> ClusterServer::GetAgentInfo(const base::ContextPtr&, const ::fa_v1::Empty&) {
  return fa_v1::NotImplemented("GetAgentInfo");
}

base::Result<::fa_v1::GenericReply> ClusterServer::StopAgent(const base::ContextPtr&, const ::fa_v1::StopAgentParams&) {
  return fa_v1::NotImplemented("StopAgent");
}

base::Result<::fa_v1::GetVmDataReply> ClusterServer::GetVmData(const base::ContextPtr&, const ::fa_v1::Empty&) {
  return fa_v1::NotImplemented("GetVmData");
}

base::Result<::fa_v1::GenericReply> ClusterServer::PostInit(const base::ContextPtr& ctx,
                                                            const ::fa_v1::PostInitParams& req) {
  return PostInit(ctx, &req);
}

base::Result<::fa_v1::GenericReply> ClusterServer::PostInit(const base::ContextPtr&, const ::fa_v1::PostInitParams*) {
  return fa_v1::NotImplemented("PostInit");
}

base::Result<::fa_v1::GenericReply> ClusterServer::InstallNewVirelo(const base::ContextPtr& ctx,
                                                                    const ::fa_v1::InstallNewSoftwareParams& req) {
  return installer_.InstallNewVirelo(ctx, &req);
}

base::Result<::fa_v1::GenericReply> ClusterServer::InstallNewAgent(const base::ContextPtr& ctx,
                                                                   const ::fa_v1::InstallNewSoftwareParams& req) {
  return installer_.InstallNewAgent(ctx, &req);
}

base::Result<::fa_v1::GetSoftwareVersionReply> ClusterServer::GetVireloVersionInstalled(const base::ContextPtr&,
                                                                                       const ::fa_v1::Empty&) {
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
