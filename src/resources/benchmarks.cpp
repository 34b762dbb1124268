/*
 * Carries the two settings texts for the benchmark runner as string views over raw literals, which
 * last for the whole run of the program. Nothing is filled in here: the {{.Name}} marks are still
 * in the texts, and whoever writes the configuration file has to replace them before the runner
 * sources it. Both texts share their software, server and NDB parts and differ in the benchmark
 * they choose. The header has to be included, because its extern declarations give these const
 * objects external linkage; without them a namespace-level const would be private to this source
 * file.
 */
#include "resources/benchmarks.h"

namespace merrow::resources {

// Both texts are shell settings that the benchmark runner sources. Values in
// double quotes come from the agent's configuration or are checked addresses
// and names; the password is already escaped for its single quotes.

const std::string_view AutobenchSysbench = R"conf(#
# Benchmark configuration written by merrow. Every run of the benchmark
# configuration call rewrites this file; edit the agent's request instead.
#
#######################################
# Software definitions
#######################################
# MYSQL_BIN_INSTALL_DIR   Directory of the database installation to run against
# BENCHMARK_TO_RUN        sysbench or dbt2
#
MYSQL_BIN_INSTALL_DIR="{{.InstallDir}}"
BENCHMARK_TO_RUN="sysbench"
#
#######################################
# Storage definitions
#######################################
# Further settings the runner understands (examples, not used here):
# DATA_DIR_BASE           "/var/lib/benchmarks"   Where the runner keeps its files
# LOG_DIR                 "/var/log/benchmarks"   Where the runner writes its logs
#
#######################################
# MySQL server definitions
#######################################
# SERVER_HOST             MySQL servers to run against, separated by ";"
# MYSQL_USER              User the benchmark logs in as
# MYSQL_PASSWORD          That user's password
#
# Further settings the runner understands (examples, not used here):
# SERVER_PORT             "3306"        Port of the MySQL servers
# SERVER_BIND             "0"           Bind the client to one address
# TASKSET                 "taskset"     Program that binds the client to CPUs
# BENCHMARK_CPUS          "0-7"         CPUs the benchmark client may use
#
SERVER_HOST="{{.MysqlHosts}}"
MYSQL_USER="{{.MysqlUser}}"
MYSQL_PASSWORD='{{.MysqlPassword}}'
#
#######################################
# NDB node definitions
#######################################
# NDB_MULTI_CONNECTION    Cluster connections of each MySQL server
# NDB_MGMD_NODES          Management servers, separated by ";"
#
# Further settings the runner understands (examples, not used here):
# NDB_DATA_MEMORY         "4G"          Data memory of each data node
# NDB_MAX_NO_OF_EXECUTION_THREADS "8"   CPUs used by each data node
# NDB_SPIN_METHOD         "LatencyOptimisedSpinning"
# USE_SHM                 "no"          Shared-memory transport
# USE_SUPERSOCKETS        "no"          Super-socket transport
#
NDB_MULTI_CONNECTION="{{.MysqldSlotsPerVm}}"
NDB_MGMD_NODES="{{.MgmdHosts}}"
#
#######################################
# Benchmark definitions
#######################################
# SYSBENCH_TEST           oltp_rw, oltp_ro, oltp_wo, oltp_point_select, ...
# THREAD_COUNTS_TO_RUN    Client threads of each run, separated by ";"
# MAX_TIME                Seconds of each run
# SYSBENCH_INSTANCES      Sysbench programs running at the same time
#
# Further settings the runner understands (examples, not used here):
# SYSBENCH_ROWS           "1000000"     Rows of each table
# SYSBENCH_NUM_TABLES     "8"           Number of tables
# SB_USE_RANGE            "yes"         Run the range queries
# SB_USE_FILTER           "no"          Filter the range queries
# SERVER_HOST_INSTANCES   ""            Servers to run each instance on
#
# Example of a key-value lookup run:
# SYSBENCH_TEST="oltp_point_select"
# THREAD_COUNTS_TO_RUN="64;128;256"
#
SYSBENCH_TEST="oltp_rw"
THREAD_COUNTS_TO_RUN="1;2;4;8;12;16;24;32;48;64;96;112;128"
MAX_TIME="30"
SYSBENCH_INSTANCES="{{.SysbenchInstances}}"
)conf";

// The parts before the benchmark definitions match the sysbench text line for line apart from
// BENCHMARK_TO_RUN, so a change to a shared setting or placeholder belongs in both literals. The
// password stands in single quotes, where the shell expands nothing; in double quotes a $ or a
// backquote in it would be expanded. Dbt2DataDir is used here alone, as SysbenchInstances is in
// the other text. A DBT2 run is fixed at 30 seconds on 64 warehouses, while sysbench steps through
// 13 thread counts of 30 seconds, 390 seconds of measuring for one pass.
const std::string_view AutobenchDbt2 = R"conf(#
# Benchmark configuration written by merrow. Every run of the benchmark
# configuration call rewrites this file; edit the agent's request instead.
#
#######################################
# Software definitions
#######################################
# MYSQL_BIN_INSTALL_DIR   Directory of the database installation to run against
# BENCHMARK_TO_RUN        sysbench or dbt2
#
MYSQL_BIN_INSTALL_DIR="{{.InstallDir}}"
BENCHMARK_TO_RUN="dbt2"
#
#######################################
# Storage definitions
#######################################
# Further settings the runner understands (examples, not used here):
# DATA_DIR_BASE           "/var/lib/benchmarks"   Where the runner keeps its files
# LOG_DIR                 "/var/log/benchmarks"   Where the runner writes its logs
#
#######################################
# MySQL server definitions
#######################################
# SERVER_HOST             MySQL servers to run against, separated by ";"
# MYSQL_USER              User the benchmark logs in as
# MYSQL_PASSWORD          That user's password
#
# Further settings the runner understands (examples, not used here):
# SERVER_PORT             "3306"        Port of the MySQL servers
# SERVER_BIND             "0"           Bind the client to one address
# TASKSET                 "taskset"     Program that binds the client to CPUs
# BENCHMARK_CPUS          "0-7"         CPUs the benchmark client may use
#
SERVER_HOST="{{.MysqlHosts}}"
MYSQL_USER="{{.MysqlUser}}"
MYSQL_PASSWORD='{{.MysqlPassword}}'
#
#######################################
# NDB node definitions
#######################################
# NDB_MULTI_CONNECTION    Cluster connections of each MySQL server
# NDB_MGMD_NODES          Management servers, separated by ";"
#
# Further settings the runner understands (examples, not used here):
# NDB_DATA_MEMORY         "4G"          Data memory of each data node
# NDB_MAX_NO_OF_EXECUTION_THREADS "8"   CPUs used by each data node
# NDB_SPIN_METHOD         "LatencyOptimisedSpinning"
# USE_SHM                 "no"          Shared-memory transport
# USE_SUPERSOCKETS        "no"          Super-socket transport
#
NDB_MULTI_CONNECTION="{{.MysqldSlotsPerVm}}"
NDB_MGMD_NODES="{{.MgmdHosts}}"
#
#######################################
# Benchmark definitions
#######################################
# DBT2_TIME               Seconds of each run
# DBT2_WAREHOUSES         Warehouses to load and run against
# DBT2_DATA_DIR           Where the generated load files are kept
#
DBT2_TIME="30"
DBT2_WAREHOUSES="64"
DBT2_DATA_DIR="{{.Dbt2DataDir}}"
)conf";

}  // namespace merrow::resources
