#include "resources/my_cnf.h"

namespace merrow::resources {

// Unix line ends, no tabs. The paths are those of the standard host layout.
const std::string_view MyCnfTemplate = R"cnf(#
# MySQL server configuration written by merrow on every start of the server.
#
[mysql]
default-character-set = utf8

[mysqld]
user = mysql
basedir = /srv/brim/mysql
datadir = /srv/brim/mysql-cluster/mysql
port = 3306
socket = /srv/brim/mysql-cluster/mysql.sock
bind-address = 0.0.0.0
pid-file = /srv/brim/mysql-cluster/log/mysqld.pid
tmpdir = /tmp
max-connections = 512
max-prepared-stmt-count = 65530
local_infile = OFF

#
# Other [mysqld] params
#
default-time-zone = "+00:00"
explicit_defaults_for_timestamp = 1
collation-server = utf8_unicode_ci
init-connect = 'SET NAMES utf8'
character-set-server = utf8

#
# optimizations to improve performance of NDB
#
ndbcluster
default-storage-engine = ndbcluster
ndb-use-exact-count=0
ndb-force-send=0
optimizer_switch=engine_condition_pushdown=on
ndb-join-pushdown=1
ndb-cluster-connection-pool=1
ndb-cluster-connection-pool-nodeids=4,5,6,7
ndb-extra-logging=0
ndb-autoincrement-prefetch-sz=1024
ndb-batch-size=1M

#
# TLS/SSL Settings
#

#
# mysql_cluster connection params
#
[mysql_cluster]
ndb-connectstring=MGM_CONN_STRING
# ndb-wait-setup=10800

[client]
default-character-set = utf8
socket = /srv/brim/mysql-cluster/mysql.sock
user = CLIENT_ACCOUNT_USER
password = CLIENT_ACCOUNT_PASSWORD
)cnf";

}  // namespace merrow::resources
