// The MySQL server configuration that the Mysqld service writes as my.cnf
// (follower_actions/fa_v1/mysqlds). The service substitutes the connect
// string for "MGM_CONN_STRING", rewrites the connection-pool lines and the
// local_infile switch by pattern, and puts the [client] account in place of
// "CLIENT_ACCOUNT_USER" and "CLIENT_ACCOUNT_PASSWORD".
#pragma once

#include <string_view>

namespace merrow::resources {

extern const std::string_view MyCnfTemplate;

}  // namespace merrow::resources
