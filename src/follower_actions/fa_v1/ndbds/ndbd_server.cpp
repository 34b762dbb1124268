#include "follower_actions/fa_v1/ndbds/ndbd_server.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/format.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/common/node_service.h"

namespace merrow::ndbds {

namespace {

using namespace std::chrono_literals;
using fa_v1::common::Internal;
using fa_v1::common::InvalidArgument;

constexpr std::string_view kServiceName = "ndbmtd";

const base::Regex& regexNdbdNodeId() {
  static const base::Regex re = base::Regex::MustCompile("NDB_NDBD_NODE_ID=.*");
  return re;
}

::fa_v1::GenericReply Reply(std::string message) {
  ::fa_v1::GenericReply r;
  r.set_message(std::move(message));
  return r;
}

}  // namespace

NdbdServer::NdbdServer(base::LoggerPtr log, utils::SysExecutorPtr executor)
    : Log(std::move(log)), executor_(std::move(executor)) {}

std::shared_ptr<NdbdServer> NewNdbdServer(base::LoggerPtr log, utils::SysExecutorPtr executor) {
  return std::make_shared<NdbdServer>(std::move(log), std::move(executor));
}

base::Status NdbdServer::Configure(const base::ContextPtr&, const ::fa_v1::StartNdbdParams& req) {
  Log->Infof("starting to configure ndbd");
  if (req.nodeid() == 0) return InvalidArgument("nodeId cannot be 0");
  if (req.mgmconnectionstring().empty()) return InvalidArgument("mgmConnectionString cannot be empty");
  base::Status line = fa_v1::common::CheckSingleLine("mgmConnectionString", req.mgmconnectionstring());
  if (!line.ok()) return InvalidArgument(line.error().Text());

  fa_v1::common::EnvFileValues env;
  env.serviceName = std::string(kServiceName);
  env.initial = req.initial();
  env.mgmConnectionString = req.mgmconnectionstring();
  env.nodeIdKey = "NDB_NDBD_NODE_ID";
  env.nodeIdPattern = &regexNdbdNodeId();
  env.nodeId = req.nodeid();
  MERROW_RETURN_IF_ERROR(fa_v1::common::RewriteEnvFile(
      *executor_, Log, configuration::GetString(configuration::NDBD_ENV_VARIABLES_FILE), env));

  return fa_v1::common::CreateNodeDirectory(*executor_, Log,
                                            configuration::GetString(configuration::VIRELO_DATA_DIR_NDBD),
                                            configuration::GetString(configuration::VIRELO_DATA_DIR));
}

base::Status NdbdServer::startNdbd(const base::ContextPtr& ctx) {
  const base::ContextPtr stepCtx = base::Context::WithTimeout(ctx, 900s);
  base::Result<utils::SystemCommand> cmd = fa_v1::common::ServiceUnitCommand("start", kServiceName, stepCtx);
  if (!cmd.ok()) return cmd.error();
  utils::CommandOutput out = executor_->Execute(*cmd, true);
  if (!out.ok()) return out.error();
  return base::Ok();
}

base::Result<::fa_v1::GenericReply> NdbdServer::Start(const base::ContextPtr& ctx,
                                                      const ::fa_v1::StartNdbdParams& req) {
  base::Status configured = Configure(ctx, req);
  if (!configured.ok()) return Internal(base::Sprintf("failed to configure ndbd; reason: %v", configured.error()));
  base::Status started = startNdbd(ctx);
  if (!started.ok()) return base::Errorf("failed to start ndbd; reason: %w", started.error());
  return Reply("Successfully started ndbd service");
}

base::Result<::fa_v1::GenericReply> NdbdServer::Stop(const base::ContextPtr& ctx, const ::fa_v1::Empty&) {
  const base::ContextPtr callCtx = base::Context::WithTimeout(ctx, 3600s);
  base::Result<utils::SystemCommand> cmd = fa_v1::common::ServiceUnitCommand("stop", kServiceName, callCtx);
  if (!cmd.ok()) return base::Errorf("failed to stop ndbd. Could not construct command; reason: %w", cmd.error());
  utils::CommandOutput out = executor_->Execute(*cmd, true);
  if (!out.ok()) return base::Errorf("failed to stop ndbd; reason: %w", out.error());
  return Reply("Successfully stopped ndbd service");
}

}  // namespace merrow::ndbds
