/*
 * Builds the follower services from the collaborators and adds them to the gRPC server. The
 * template engine comes first because it can fail, and the services are all constructed before the
 * first one is registered. Registration then stops at the first error and hands it to the caller.
 */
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

base::Status RegisterGrpcFuncs(const base::LoggerPtr& log, grpctools::GrpcServer& s, const Collaborators& with) {
  const utils::SysExecutorPtr& detachedOrRealExecutor = with.executors.detachedOrReal;
  const utils::SysExecutorPtr& realExecutor = with.executors.real;

  auto templateEngine = templating::NewStandardTemplateEngine(log);
  if (!templateEngine.ok()) return templateEngine.error();

  // Both executors have the same type, so swapping them would still compile: the real one goes
  // first here, the detached-or-real one second.
  auto clusterServer =
      cluster::NewClusterServer(log, realExecutor, detachedOrRealExecutor, *templateEngine, with.agentStarted);
  auto mgmdServer = mgmds::NewMgmdServer(log, detachedOrRealExecutor);
  auto ndbdServer = ndbds::NewNdbdServer(log, detachedOrRealExecutor, with.sinks);
  auto apiServer = apis::NewApiServer(log, realExecutor);
  auto mysqldServer = mysqlds::NewMysqldServer(log, detachedOrRealExecutor, with.sinks, with.clock, with.sleeper);

  // An error returns at once and keeps what was already added: if Ndbd fails, Cluster and Mgmd are
  // registered, Api and Mysqld are not.
  MERROW_RETURN_IF_ERROR(fa_v1::RegisterClusterServer(s, std::move(clusterServer)));
  MERROW_RETURN_IF_ERROR(fa_v1::RegisterMgmdServer(s, std::move(mgmdServer)));
  MERROW_RETURN_IF_ERROR(fa_v1::RegisterNdbdServer(s, std::move(ndbdServer)));
  MERROW_RETURN_IF_ERROR(fa_v1::RegisterApiServer(s, std::move(apiServer)));
  MERROW_RETURN_IF_ERROR(fa_v1::RegisterMysqldServer(s, std::move(mysqldServer)));
  return base::Ok();
}

}  // namespace merrow::follower_actions
