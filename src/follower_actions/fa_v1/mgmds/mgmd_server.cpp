#include "follower_actions/fa_v1/mgmds/mgmd_server.h"

#include <chrono>
#include <map>
#include <utility>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "config_virelo/ini_file.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/common/common.h"
#include "follower_actions/fa_v1/common/node_service.h"
#include "follower_actions/fa_v1/errors.h"
#include "follower_actions/fa_v1/mgmds/config_ini.h"
#include "follower_actions/fa_v1/mgmds/node_status.h"
#include "utils/host.h"

namespace merrow::mgmds {

namespace {

using namespace std::chrono_literals;
using fa_v1::common::Internal;
using fa_v1::common::InvalidArgument;

constexpr std::string_view kServiceName = "ndb_mgmd";
// What the management client prints when it reaches no management server.
constexpr std::string_view kNoManagementServerOutput = "Unable to connect with connect string";

const base::Regex& regexMgmdNodeId() {
  static const base::Regex re = base::Regex::MustCompile("NDB_MGMD_NODE_ID=.*");
  return re;
}

const std::map<fa_v1::ChangeNodeParamsCommand, std::string_view>& enumToCommands() {
  static const std::map<fa_v1::ChangeNodeParamsCommand, std::string_view> table = {
      {::fa_v1::ChangeNodeParams::Activate, "ACTIVATE"},
      {::fa_v1::ChangeNodeParams::Deactivate, "DEACTIVATE"},
      {::fa_v1::ChangeNodeParams::ChangeIp, "HOSTNAME"},
  };
  return table;
}

std::string MgmClient() { return configuration::GetString(configuration::VIRELO_MGM_CLIENT); }

::fa_v1::GenericReply Reply(std::string message) {
  ::fa_v1::GenericReply r;
  r.set_message(std::move(message));
  return r;
}

// The decoded IniFile of a request, or InvalidArgument / Internal.
base::Result<config_virelo::IniFile> DecodeIniFile(const std::string& json) {
  if (json.empty()) return InvalidArgument("marshaled config.ini cannot be empty");
  base::Result<config_virelo::IniFile> file = base::json::Decode<config_virelo::IniFile>(json);
  if (!file.ok()) return Internal(base::Sprintf("failed unmarshaling the config.ini file; reason: %v", file.error()));
  base::Status text = CheckConfigIniText(*file);
  if (!text.ok()) return InvalidArgument(text.error().Text());
  return file;
}

}  // namespace

MgmdServer::MgmdServer(base::LoggerPtr log, utils::SysExecutorPtr executor)
    : Log(std::move(log)), executor_(std::move(executor)) {}

std::shared_ptr<MgmdServer> NewMgmdServer(base::LoggerPtr log, utils::SysExecutorPtr executor) {
  return std::make_shared<MgmdServer>(std::move(log), std::move(executor));
}

base::Status MgmdServer::Configure(const base::ContextPtr&, const ::fa_v1::StartMgmdParams& req) {
  Log->Infof("starting to configure mgmd");
  if (req.nodeid() == 0) return InvalidArgument("nodeId cannot be 0");
  base::Result<config_virelo::IniFile> file = DecodeIniFile(req.configini());
  if (!file.ok()) return file.error();

  const std::string connection = file->GetMgmConnectionString();
  if (connection.empty()) return InvalidArgument("mgmConnectionString cannot be empty");

  base::Status saved = SaveIniFile(Log, *file);
  if (!saved.ok()) return Internal(base::Sprintf("failed saving the config.ini file; reason: %v", saved.error()));

  fa_v1::common::EnvFileValues env;
  env.serviceName = std::string(kServiceName);
  env.initial = req.initial();
  env.mgmConnectionString = connection;
  env.nodeIdKey = "NDB_MGMD_NODE_ID";
  env.nodeIdPattern = &regexMgmdNodeId();
  env.nodeId = req.nodeid();
  MERROW_RETURN_IF_ERROR(fa_v1::common::RewriteEnvFile(
      *executor_, Log, configuration::GetString(configuration::MGMD_ENV_VARIABLES_FILE), env));

  const std::string dir =
      base::path::Join(configuration::GetString(configuration::VIRELO_DATA_DIR_MGMD), std::to_string(req.nodeid()));
  return fa_v1::common::CreateNodeDirectory(*executor_, Log, dir,
                                            configuration::GetString(configuration::VIRELO_DATA_DIR));
}

base::Result<::fa_v1::GenericReply> MgmdServer::Start(const base::ContextPtr& ctx,
                                                      const ::fa_v1::StartMgmdParams& req) {
  Log->Infof("Received call to start MGMd");
  const base::ContextPtr callCtx = base::Context::WithTimeout(ctx, 600s);
  base::Status configured = Configure(callCtx, req);
  if (!configured.ok()) return Internal(base::Sprintf("failed configuring mgmd; reason: %v", configured.error()));

  base::Result<utils::SystemCommand> cmd = fa_v1::common::ServiceUnitCommand("start", kServiceName, callCtx);
  if (!cmd.ok()) return Internal(base::Sprintf("failed to create SystemCommand; reason: %v", cmd.error()));
  utils::CommandOutput out = executor_->Execute(*cmd, true);
  if (!out.ok()) return Internal(base::Sprintf("failed to start mgmd; reason: %v", out.error()));
  return Reply("Successfully started NDB_MGMd service");
}

base::Result<::fa_v1::GenericReply> MgmdServer::Stop(const base::ContextPtr& ctx, const ::fa_v1::Empty&) {
  Log->Infof("Starting to stop the MGMd");
  const base::ContextPtr callCtx = base::Context::WithTimeout(ctx, 600s);
  base::Result<utils::SystemCommand> cmd = fa_v1::common::ServiceUnitCommand("stop", kServiceName, callCtx);
  if (!cmd.ok()) return Internal(base::Sprintf("failed to create SystemCommand; reason: %v", cmd.error()));
  utils::CommandOutput out = executor_->Execute(*cmd, true);
  if (!out.ok()) return Internal(base::Sprintf("failed to stop mgmd; reason: %v", out.error()));
  return Reply("Successfully stopped NDB_MGMd service");
}

base::Status MgmdServer::executeMgmClientCommand(const base::ContextPtr& ctx, const std::string& command) {
  Log->Debugf("executing mgm client command %s", command);
  base::Result<utils::SystemCommand> cmd = utils::CreateSystemCommand(
      utils::WithExecutable(MgmClient()), utils::WithArguments("-e", command), utils::WithContext(ctx),
      utils::WithTimeoutPerRetry(30s), utils::WithMaxRetries(3));
  if (!cmd.ok()) return cmd.error();
  utils::CommandOutput out = executor_->Execute(*cmd, true);
  if (!out.ok()) return base::Errorf("could not execute mgm client command; reason: %w", out.error());
  Log->Infof("%s", out.output);
  Log->Infof("Finished mgm client command");
  return base::Ok();
}

base::Result<::fa_v1::GenericReply> MgmdServer::ChangeNode(const base::ContextPtr& ctx,
                                                           const ::fa_v1::ChangeNodeParams& req) {
  if (req.nodeid() == 0) return InvalidArgument("nodeId cannot be 0");
  if (auto id = fa_v1::common::CheckNodeId(req.nodeid()); !id.ok()) return InvalidArgument(id.error().Text());
  if (req.command() == ::fa_v1::ChangeNodeParams::Unknown) return InvalidArgument("changeNodeEnum cannot be unknown");
  if (req.command() == ::fa_v1::ChangeNodeParams::ChangeIp) {
    const std::string& to = req.changeipto();
    if (to.empty()) return InvalidArgument("changeIpTo cannot be empty if we want to change Ip");
    // The address becomes part of the management client's command text.
    if (auto st = fa_v1::common::CheckNodeAddress("changeIpTo", to); !st.ok()) {
      return InvalidArgument(st.error().Text());
    }
  }

  const base::ContextPtr callCtx = base::Context::WithTimeout(ctx, 300s);
  const auto word = enumToCommands().find(req.command());
  std::string command;
  switch (req.command()) {
    case ::fa_v1::ChangeNodeParams::Activate:
    case ::fa_v1::ChangeNodeParams::Deactivate:
      command = base::Sprintf("%d %s", req.nodeid(), word->second);
      break;
    case ::fa_v1::ChangeNodeParams::ChangeIp:
      command = base::Sprintf("%d %s %s", req.nodeid(), word->second, req.changeipto());
      break;
    default:
      return InvalidArgument(base::Sprintf("unkown mgmClientCommand: %d", static_cast<int>(req.command())));
  }
  base::Status run = executeMgmClientCommand(callCtx, command);
  if (!run.ok()) return Internal(base::Sprintf("failed applying single node change; reason: %v", run.error()));
  return Reply(base::Sprintf("Successfully changed node id %d", req.nodeid()));
}

base::Result<::fa_v1::GenericReply> MgmdServer::CreateBackup(const base::ContextPtr& ctx,
                                                             const ::fa_v1::CreateBackupParams& req) {
  if (req.backupid() == 0) return InvalidArgument("backupId cannot be empty");
  Log->Infof("Starting Virelo native backup with backupId %d", req.backupid());
  base::Result<utils::SystemCommand> cmd = utils::CreateSystemCommand(
      utils::WithExecutable(MgmClient()),
      utils::WithArguments("-e", base::Sprintf("START BACKUP %d SNAPSHOTEND WAIT COMPLETED", req.backupid())),
      utils::WithContext(ctx));
  if (!cmd.ok()) return Internal(cmd.error().Text());
  utils::CommandOutput out = executor_->Execute(*cmd, true);
  if (!out.ok()) return Internal(base::Sprintf("could not take native backup; reason; %v", out.error()));
  std::string message = base::Sprintf("Finished native backup with backupId: %d", req.backupid());
  Log->Infof("%s", message);
  return Reply(std::move(message));
}

base::Result<::fa_v1::GenericReply> MgmdServer::ShutdownCluster(const base::ContextPtr& ctx,
                                                                const ::fa_v1::ShutdownClusterParams& req) {
  Log->Infof("Received call to shut down the Virelo cluster");
  const base::ContextPtr callCtx = base::Context::WithTimeout(ctx, 1800s);
  base::Result<utils::SystemCommand> cmd = utils::CreateSystemCommand(
      utils::WithExecutable(MgmClient()), utils::WithArguments("-e", "shutdown"), utils::WithContext(callCtx));
  if (!cmd.ok()) return Internal(base::Sprintf("failed to create SystemCommand; reason: %v", cmd.error()));
  Log->Infof("Shutting down the Virelo cluster via the MGM client");
  utils::CommandOutput out = executor_->Execute(*cmd, true);
  if (!out.ok()) {
    if (!req.ignorefailure()) {
      std::string message = base::Sprintf("failed to shutting down Virelo cluster via mgm client; reason: %v",
                                           out.error());
      // Only the client's own words tell that no management server answered;
      // the caller gets it as an error of its own kind.
      if (out.output.find(kNoManagementServerOutput) != std::string::npos) {
        return fa_v1::NoManagementServer(std::move(message));
      }
      return Internal(std::move(message));
    }
    Log->Warnf("Failed to stop Virelo cluster but IgnoreFailure is set.");
  }
  Log->Infof("Successfully shut down the Virelo cluster via the MGM client");
  return Reply("Successfully shut down the Virelo cluster via the MGM client");
}

base::Result<::fa_v1::GetAllNodesStatusReply> MgmdServer::GetAllNodesStatus(const base::ContextPtr& ctx,
                                                                            const ::fa_v1::Empty&) {
  Log->Debugf("Getting all node status via the MGM client");
  base::Result<utils::SystemCommand> cmd = utils::CreateSystemCommand(
      utils::WithExecutable(MgmClient()), utils::WithArguments("-e", "show"), utils::WithContext(ctx),
      utils::WithTimeoutPerRetry(10s), utils::WithMaxRetries(2));
  if (!cmd.ok()) return Internal(base::Sprintf("failed creating start command for mgmClient; reason: %v", cmd.error()));
  utils::CommandOutput out = executor_->Execute(*cmd, false);
  if (!out.ok()) {
    return Internal(base::Sprintf("failed to execute mgm client status via system executor; reason: %v", out.error()));
  }
  Log->Debugf("MGM client status output: %s", out.output);
  if (out.output.find("id=") == std::string::npos) {
    return Internal(base::Sprintf("statusOutput does not contain 'id='; something is not right; statusOutput: %s",
                                  out.output));
  }
  base::Result<std::map<int32_t, fa_v1::SlotLiveInfo>> parsed = ParseNodeStatuses(Log, out.output);
  if (!parsed.ok()) return Internal(base::Sprintf("failed parsing node statuses; reason: %v", parsed.error()));
  // A client that could not reach a management server still prints "id=" in
  // its "nodeid=0,<host>:<port>" line; a cluster always lists at least one
  // node, so an output without a node line is a failure, not an empty cluster.
  if (parsed->empty()) {
    return Internal(base::Sprintf("statusOutput holds no node line; something is not right; statusOutput: %s",
                                  out.output));
  }

  ::fa_v1::GetAllNodesStatusReply reply;
  std::map<int32_t, std::string> logged;
  for (const auto& [id, info] : *parsed) {
    (*reply.mutable_liveinfopernodeid())[id] = info;
    logged[id] = base::Sprintf("{%v %s}", info.status(), info.runningvireloversion());
  }
  Log->Debugf("Parsed node status per node Id: %v", logged);
  return reply;
}

base::Result<::fa_v1::GetNodeStatusReply> MgmdServer::GetNodeStatus(const base::ContextPtr& ctx,
                                                                    const ::fa_v1::GetNodeStatusParams& req) {
  Log->Infof("Checking node status of node id %d via the mgm client", req.nodeid());
  if (req.nodeid() == 0) return InvalidArgument("nodeId cannot be 0");
  base::Result<utils::SystemCommand> cmd = utils::CreateSystemCommand(
      utils::WithExecutable(MgmClient()), utils::WithArguments("-e", base::Sprintf("%d STATUS", req.nodeid())),
      utils::WithContext(ctx), utils::WithMaxRetries(4));
  if (!cmd.ok()) {
    return InvalidArgument(base::Sprintf("failed creating start command for mgmClient; reason: %v", cmd.error()));
  }
  ::fa_v1::GetNodeStatusReply reply;
  utils::CommandOutput out = executor_->Execute(*cmd, false);
  if (!out.ok()) {
    reply.mutable_message()->set_message(
        base::Sprintf("Failed to execute mgm client status via system executor; reason: %v", out.error()));
    reply.mutable_slotliveinfo()->set_status(fa_v1::SlotStatus::Unknown);
    return reply;
  }
  if (configuration::IsDetached()) {
    reply.mutable_message()->set_message("In detached mode, will not try to parse status from mgm client");
    reply.mutable_slotliveinfo()->set_status(fa_v1::SlotStatus::Unknown);
    return reply;
  }
  *reply.mutable_slotliveinfo() = ParseNodeStatus(Log, out.output, req.nodeid());
  return reply;
}

base::Result<::fa_v1::GenericReply> MgmdServer::SaveConfigIni(const base::ContextPtr&, const ::fa_v1::ConfigIni& req) {
  Log->Infof("starting to save config.ini");
  base::Result<config_virelo::IniFile> file = DecodeIniFile(req.configini());
  if (!file.ok()) return file.error();
  base::Status saved = SaveIniFile(Log, *file);
  if (!saved.ok()) return Internal(base::Sprintf("failed saving config.ini file; reason: %v", saved.error()));
  Log->Debugf("Successfully saved config.ini file");
  return Reply("Successfully saved config.ini file");
}

base::Result<::fa_v1::ConfigIniReply> MgmdServer::ParseConfigIni(const base::ContextPtr&, const ::fa_v1::Empty&) {
  Log->Infof("starting to parse config.ini");
  const std::string path = configuration::GetString(configuration::CONFIG_INI_TARGET);
  ::fa_v1::ConfigIniReply reply;
  base::Result<bool> exists = base::Exists(path);
  if (!exists.ok()) return Internal(exists.error().Text());
  if (!*exists) {
    std::string message = base::Sprintf("file %s does not exist", path);
    Log->Infof("%s", message);
    reply.mutable_message()->set_message(std::move(message));
    reply.set_filenotfound(true);
    return reply;
  }
  base::Result<std::string> text = base::ReadWholeFile(path);
  if (!text.ok()) return Internal(text.error().Text());
  base::Result<config_virelo::IniFile> file = ParseConfigIniText(Log, *text);
  if (!file.ok()) return Internal(base::Sprintf("failed to parse config.ini file; reason: %v", file.error()));
  reply.mutable_message()->set_message("read, parsed and marshalled config.ini file");
  reply.set_filenotfound(false);
  reply.mutable_configini()->set_configini(base::json::Encode(*file));
  return reply;
}

}  // namespace merrow::mgmds
