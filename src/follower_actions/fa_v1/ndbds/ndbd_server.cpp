#include "follower_actions/fa_v1/ndbds/ndbd_server.h"

#include <utility>

namespace merrow::ndbds {

NdbdServer::NdbdServer(base::LoggerPtr log, utils::SysExecutorPtr executor)
    : Log(std::move(log)), executor_(std::move(executor)) {}

std::shared_ptr<NdbdServer> NewNdbdServer(base::LoggerPtr log, utils::SysExecutorPtr executor) {
  return std::make_shared<NdbdServer>(std::move(log), std::move(executor));
}

}  // namespace merrow::ndbds
