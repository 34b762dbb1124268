#include "follower_actions/fa_v1/mysqlds/mysqld_server.h"

#include <utility>

namespace merrow::mysqlds {

MysqldServer::MysqldServer(base::LoggerPtr log, utils::SysExecutorPtr executor)
    : Log(std::move(log)), executor_(std::move(executor)) {}

std::shared_ptr<MysqldServer> NewMysqldServer(base::LoggerPtr log, utils::SysExecutorPtr executor) {
  return std::make_shared<MysqldServer>(std::move(log), std::move(executor));
}

}  // namespace merrow::mysqlds
