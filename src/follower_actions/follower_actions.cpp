#include "follower_actions/follower_actions.h"

#include <memory>
#include <utility>

#include "follower_actions/fa_v1/apis/api_server.h"
#include "follower_actions/fa_v1/cluster/cluster_server.h"
#include "follower_actions/fa_v1/mgmds/mgmd_server.h"
#include "follower_actions/fa_v1/mysqlds/mysqld_server.h"
#include "follower_actions/fa_v1/ndbds/ndbd_server.h"
#include "follower_actions/fa_v1/server.h"
#include "template/template_engine.h"
#include "utils/executor.h"

namespace merrow::follower_actions {

base::Status RegisterGrpcFuncs(const base::LoggerPtr& log, grpctools::GrpcServer& s,
                               std::shared_ptr<agent_started::AgentStarted> agentStarted,
                               std::shared_ptr<sinks::SinkFactory> sinks) {
  utils::SysExecutorPtr detachedOrRealExecutor = utils::GetExecutor(log);
  utils::SysExecutorPtr realExecutor = std::make_shared<utils::SystemExecutor>(log);

  auto templateEngine = templating::NewStandardTemplateEngine(log);
  if (!templateEngine.ok()) return templateEngine.error();

  auto clusterServer = cluster::NewClusterServer(log, realExecutor, detachedOrRealExecutor, *templateEngine,
                                                 std::move(agentStarted));
  auto mgmdServer = mgmds::NewMgmdServer(log, detachedOrRealExecutor);
  auto ndbdServer = ndbds::NewNdbdServer(log, detachedOrRealExecutor, sinks);
  auto apiServer = apis::NewApiServer(log, realExecutor);
  auto mysqldServer = mysqlds::NewMysqldServer(log, detachedOrRealExecutor, std::move(sinks));

  MERROW_RETURN_IF_ERROR(fa_v1::RegisterClusterServer(s, std::move(clusterServer)));
  MERROW_RETURN_IF_ERROR(fa_v1::RegisterMgmdServer(s, std::move(mgmdServer)));
  MERROW_RETURN_IF_ERROR(fa_v1::RegisterNdbdServer(s, std::move(ndbdServer)));
  MERROW_RETURN_IF_ERROR(fa_v1::RegisterApiServer(s, std::move(apiServer)));
  MERROW_RETURN_IF_ERROR(fa_v1::RegisterMysqldServer(s, std::move(mysqldServer)));
  return base::Ok();
}

}  // namespace merrow::follower_actions
