#include "follower_actions/fa_v1/mgmds/mgmd_server.h"

#include <utility>

namespace merrow::mgmds {

MgmdServer::MgmdServer(base::LoggerPtr log, utils::SysExecutorPtr executor)
    : Log(std::move(log)), executor_(std::move(executor)) {}

std::shared_ptr<MgmdServer> NewMgmdServer(base::LoggerPtr log, utils::SysExecutorPtr executor) {
  return std::make_shared<MgmdServer>(std::move(log), std::move(executor));
}

}  // namespace merrow::mgmds
