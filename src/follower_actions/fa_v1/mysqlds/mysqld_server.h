// MysqldServer: the Mysqld follower service: the MySQL server of this host
// (start, stop, status and its my.cnf), its Consul registration, MySQL users,
// the table check and the SQL metadata of backups.
//
// Every host command and file edit goes through `executor`, the executor of
// utils::GetExecutor: in the detached test mode it only records what it is
// asked to do. Files this service writes itself (my.cnf, the cleaned users
// dump of a restore), the emptying of the MySQL data directory and the sinks
// do not go through it; the sinks come from `sinks`. Methods that are not
// overridden answer Unimplemented.
//
// Every call reads the configuration afresh; the server keeps no state
// between calls. Errors are gRPC statuses: InvalidArgument for a rejected
// request, Internal for a failure on the host.
//
// Fixed pauses (10 s after stopping before a start, 8 s in the container
// mode, 5 s and 7 s after a Consul reload) go through `sleeper` (the
// agent's, handed down from its start-up), so tests run them in virtual time.
//
// Ownership and threads: the service registration builds one MysqldServer with
// NewMysqldServer, registers it (fa_v1::RegisterMysqldServer) and keeps it, with its
// logger, executor and sink factory, for the life of the gRPC server. Calls run
// concurrently on gRPC's threads and take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_state/backup.h"
#include "base/clock.h"
#include "base/logger.h"
#include "follower_actions/fa_v1/server.h"
#include "utils/executor.h"

namespace merrow::sinks {
class Sink;
class SinkFactory;
}

namespace merrow::mysqlds {

class MysqldServer final : public fa_v1::UnimplementedMysqldServer {
 public:
  // `clock` ages the connections to the local MySQL server and `sleeper`
  // takes the service's pauses; both must outlive the server.
  MysqldServer(base::LoggerPtr log, utils::SysExecutorPtr executor, std::shared_ptr<sinks::SinkFactory> sinks,
               const base::Clock& clock, base::Sleeper& sleeper);

  // Re-initialises and starts the MySQL server; only initial starts.
  base::Result<::fa_v1::GenericReply> Start(const base::ContextPtr& ctx, const ::fa_v1::MySQLdStartParams& req) override;
  base::Result<::fa_v1::GenericReply> Stop(const base::ContextPtr& ctx, const ::fa_v1::StopMySQLdParams& req) override;
  // ServiceNotRunning, ServiceAlive or ServiceReady; never Unknown.
  base::Result<::fa_v1::CheckMysqldStatusReply> CheckStatus(const base::ContextPtr& ctx,
                                                            const ::fa_v1::Empty& req) override;

  // Move the two Consul service files into (out of) Consul's directory and
  // reload Consul; fixed replies in test mode, NeverRegistered when Consul
  // does not run.
  base::Result<::fa_v1::ReregisterMySQLdConsulReply> ReregisterMySQLdConsul(const base::ContextPtr& ctx,
                                                                            const ::fa_v1::Empty& req) override;
  base::Result<::fa_v1::DeregisterMySQLdConsulReply> DeregisterMySQLdConsul(const base::ContextPtr& ctx,
                                                                            const ::fa_v1::Empty& req) override;

  // Creates the user at any host (if missing) and grants it NDB_STORED_USER
  // and all privileges on the benchmark databases.
  base::Result<::fa_v1::GenericReply> CreateUser(const base::ContextPtr& ctx,
                                                 const ::fa_v1::CreateMysqlUserParams& req) override;
  // Runs SHOW TABLES in every schema of the local server.
  base::Result<::fa_v1::GenericReply> CheckAllTablesInSchema(const base::ContextPtr& ctx,
                                                             const ::fa_v1::Empty& req) override;

  // SQL metadata of backups (metadata.cpp). The dumps go to the sink at
  // B/<id>/sql/<file>; a restore reads them from the staging directory
  // MySQLBackupStagingDirectory(id), which PrepareRestoreBackupMetadata fills.
  // File and database names that come with a request must be plain file
  // names that also stay one word of a client command (InvalidArgument
  // otherwise). The client goes on after a failed statement of a sourced file
  // and exits 0, so a restore whose client output reports an error fails.
  //
  // Dumps the selected databases' definitions (mysqldump, at most 1 h with
  // the upload) and the user accounts (mysqlpump, at most 5 min from the end
  // of the first step) into the sink; replies the databases and "users".
  base::Result<::fa_v1::BackupReply> BackupMetadata(const base::ContextPtr& ctx,
                                                    const ::fa_v1::MySQLBackupParams& req) override;
  // With fetchBackup, downloads B/<id>/sql into the staging directory (10 min).
  base::Result<::fa_v1::GenericReply> PrepareRestoreBackupMetadata(
      const base::ContextPtr& ctx, const ::fa_v1::MySQLdPrepareBackupRestoreParams& req) override;
  // Sources the staged schemata file; without one, the per-database files of
  // the older layout, each edited in place first (DROP TABLE statements
  // removed, CREATE TABLE made IF NOT EXISTS).
  base::Result<::fa_v1::GenericReply> RestoreMetadata(const base::ContextPtr& ctx,
                                                      const ::fa_v1::MySQLRestoreBackupParams& req) override;
  // Drops the "Dump completed" lines of the staged users.sql and sources it
  // (timeouts.mysql-restore-users).
  base::Result<::fa_v1::GenericReply> RestoreBackedUpUsers(const base::ContextPtr& ctx,
                                                           const ::fa_v1::BackupParams& req) override;

  // Validates the request's values, sorts the node ids and writes my.cnf and
  // the environment file of the mysqld unit (SedValuesInFiles).
  base::Status Configure(const base::ContextPtr& ctx, std::vector<int32_t> nodeIds,
                         const std::string& mgmConnectionString, bool allowBenchmarks);
  base::Status SedValuesInFiles(const std::vector<int32_t>& nodeIds, const std::string& mgmConnectionString,
                                bool allowBenchmarks);

  const base::LoggerPtr Log;

 private:
  base::Status stopMySQLd(const base::ContextPtr& ctx, bool ignoreFailure);
  base::Result<bool> isConsulActive(const base::ContextPtr& ctx);
  base::Status reloadConsul(const base::ContextPtr& ctx);
  base::Status backupDatabases(const base::ContextPtr& ctx, sinks::Sink& sink, const agent_state::Backup& backup,
                               const std::vector<std::string>& databases, const std::string& fileName);
  base::Status backupUsers(const base::ContextPtr& ctx, sinks::Sink& sink, const agent_state::Backup& backup);
  base::Status uploadMetadata(const base::ContextPtr& ctx, sinks::Sink& sink, const agent_state::Backup& backup,
                              const std::string& content, const std::string& fileName);
  base::Status restoreMetadataDeprecated(const base::ContextPtr& ctx, uint32_t backupId,
                                         const std::vector<std::string>& databases);
  void sleep(base::Duration d, const base::ContextPtr& ctx);

  const utils::SysExecutorPtr executor_;
  const std::shared_ptr<sinks::SinkFactory> sinks_;
  const base::Clock& clock_;
  base::Sleeper& sleeper_;
};

// Never fails.
std::shared_ptr<MysqldServer> NewMysqldServer(base::LoggerPtr log, utils::SysExecutorPtr executor,
                                              std::shared_ptr<sinks::SinkFactory> sinks, const base::Clock& clock,
                                              base::Sleeper& sleeper);

// The ids in decimal joined by "," ("4,5,6"; "" for none).
std::string sliceToCsv(const std::vector<int32_t>& ids);

// `value` as a single-quoted MySQL string literal, each single quote doubled.
// That alone is safe only for values without a backslash (a backslash is an
// escape unless the server runs with NO_BACKSLASH_ESCAPES); used for the
// password hash, which holds only "*" and hexadecimal digits.
std::string QuoteStringLiteral(std::string_view value);
// `value` as a backquoted identifier (user or host part of an account), each
// backquote doubled; safe in every SQL mode.
std::string QuoteAccountPart(std::string_view value);
// The hash the server stores for `password` under mysql_native_password:
// "*" and the upper-case hexadecimal SHA-1 of the SHA-1 of the password;
// "" for the empty password.
std::string NativePasswordHash(std::string_view password);

// The SHOW TABLES walk behind CheckAllTablesInSchema, its connections aged on
// `clock`. `beforeVisit` (may be empty) runs with each schema name before
// that schema is visited.
base::Status showTables(const base::ContextPtr& ctx, const base::Clock& clock,
                        const std::function<void(const std::string&)>& beforeVisit = nullptr);
base::Status showTablesForDatabase(const base::ContextPtr& ctx, const base::Clock& clock, const std::string& schema);

}  // namespace merrow::mysqlds
