/*
 * Tests a MySQL metadata backup and restore service. A backup runs a schema dump and a users dump
 * and uploads both, preparation copies them from the sink into staging, and a restore feeds the
 * staged files to the database client. The base fixture builds the service around a recording
 * executor and temporary directories, so its tests compare command lines, files and answers
 * without a database. The derived fixture swaps in an executor that starts real programs and talks
 * to a server named by environment variables; its tests are skipped when no server is configured.
 * Settings and the sink directory are set before a test and undone after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "database/database.h"
#include "follower_actions/fa_v1/mysqlds/mysqld_server.h"
#include "grpctools/status.h"
#include "proto/fa_v1.pb.h"
#include "sinks/docker_sink.h"
#include "sinks/sink_factory.h"
#include "sinks/testing/fake_sink.h"
#include "testing/pipe_guard.h"
#include "utils/executor.h"
#include "utils/testing/files.h"

namespace merrow::mysqlds {
namespace {

using namespace std::chrono_literals;
namespace ut = utils::testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A variable that is set but empty counts as unset, so callers have one null check to make. The
// pointer refers to the process environment and is not to be freed.
const char* EnvVar(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Reduces a result of whatever type to a gRPC status, so the failure tests can compare code and
// message the same way for calls with different reply types. An ok result drops its value and
// becomes OK.
template <class R>
grpc::Status StatusOf(const R& r) {
  return r.ok() ? grpc::Status::OK : grpctools::StatusFromError(r.error());
}

// A recording executor whose runs answer the text set for their executable
// and fail for the executables in `fail`.
class Recorder : public utils::EmptySystemExecutor {
 public:
  // Keyed by the full executable path as configured, such as "/bin/dump". An executable without an
  // entry keeps the output the base class gives.
  std::map<std::string, std::string> output;
  // Maps an executable to the text of the error it ends with. Such a run is still recorded, and
  // still carries the text from `output` if there is one.
  std::map<std::string, std::string> fail;
  // The base call comes first because it does the recording that Executed() and Runs() read; this
  // override only replaces the output and status of what comes back. A test can change both maps
  // between calls, since they are looked up on each run.
  utils::CommandOutput Execute(const utils::SystemCommand& cmd, bool combineOutput) override {
    utils::CommandOutput out = EmptySystemExecutor::Execute(cmd, combineOutput);
    const std::string exe = *cmd.GetExecutable();
    if (auto it = output.find(exe); it != output.end()) out.output = it->second;
    if (auto it = fail.find(exe); it != fail.end()) out.status = base::Error(it->second);
    return out;
  }
  // Flattens each recorded command to one list with the executable in front, for example
  // {"/bin/client", "-e", "source /x/users.sql;"}, in the order of execution. That lets a test
  // compare programs, arguments and order in a single EXPECT_EQ.
  std::vector<std::vector<std::string>> Runs() const {
    std::vector<std::vector<std::string>> runs;
    for (const utils::SystemCommand& c : Executed()) {
      std::vector<std::string> run{*c.GetExecutable()};
      run.insert(run.end(), c.GetArguments().begin(), c.GetArguments().end());
      runs.push_back(run);
    }
    return runs;
  }
};

// The local-directory sink below dir_/sink, the staging root dir_/staging,
// the dump programs and the client at fixed names (recorded unless a test
// points them at real programs).
class MetadataTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  // The service is already built when this runs, as it is a member initialised with the fixture.
  // The settings made here still take effect because the service looks them up when a call is
  // made, which is also why tests can change a program path later on.
  void SetUp() override {
    config_.SetIsUnitTest(true);
    sinks::SetDockerSinkBaseTargetForTesting(dir_ / "sink");
    config_.Set(configuration::BACKUP_STAGING_DIRECTORY, dir_ / "staging");
    config_.Set(configuration::MYSQLDUMP_BIN, "/bin/dump");
    config_.Set(configuration::MYSQLPUMP_BIN, "/bin/pump");
    config_.Set(configuration::MYSQL_CLIENT, "/bin/client");
  }
  // The sink directory is set through a free function and not through config_, so the scoped
  // override does not undo it. Without this reset it would go on pointing into this test's
  // temporary directory.
  void TearDown() override {
    sinks::SetDockerSinkBaseTargetForTesting(std::nullopt);
  }

  // Points the database settings, the dump and the client at the MariaDB
  // server of the test servers, and the user dump at a stand-in that prints
  // `usersDump`; false when there is no server.
  bool UseTestServer(const std::string& usersDump = "") {
    // The host variable alone decides whether there is a server. Port, user and password are read
    // without a check of their own and must be set along with it.
    if (EnvVar("MERROW_TEST_MYSQL_HOST") == nullptr) return false;
    config_.Set(configuration::DB_HOSTNAME, EnvVar("MERROW_TEST_MYSQL_HOST"));
    config_.Set(configuration::DB_PORT, EnvVar("MERROW_TEST_MYSQL_PORT"));
    config_.Set(configuration::DB_USERNAME, EnvVar("MERROW_TEST_MYSQL_USER"));
    config_.Set(configuration::DB_PASSWORD, EnvVar("MERROW_TEST_MYSQL_PASSWORD"));
    // The MySQL tools accept --no-defaults only as their first option, so the account text has to
    // stand in front of "$@" in the scripts below. It keeps option files on the test machine from
    // changing the account or the output.
    const std::string account = std::string(" --no-defaults --port=") + EnvVar("MERROW_TEST_MYSQL_PORT") + " --user=" +
                                EnvVar("MERROW_TEST_MYSQL_USER") + " --password=" + EnvVar("MERROW_TEST_MYSQL_PASSWORD");
    config_.Set(configuration::MYSQLDUMP_BIN,
                       ut::WriteScript(dir_.path(), "dump", "exec mariadb-dump" + account + " \"$@\"\n"));
    // The service passes the client only -e and a statement, so this script supplies the host
    // itself. The dump script needs none, as the service's own dump arguments carry
    // --host=127.0.0.1.
    config_.Set(configuration::MYSQL_CLIENT,
                       ut::WriteScript(dir_.path(), "client", "exec mariadb" + account + " --host=127.0.0.1 \"$@\"\n"));
    // The text goes through a file and not into the script, so quotes and newlines in it need no
    // shell escaping. The pump script ignores its arguments and prints this file, which makes the
    // uploaded users.sql predictable to the byte.
    ut::WriteFile(dir_ / "users-dump", usersDump);
    config_.Set(configuration::MYSQLPUMP_BIN,
                       ut::WriteScript(dir_.path(), "pump", "cat '" + (dir_ / "users-dump") + "'\n"));
    return true;
  }

  // The sink type selects the local-directory sink that SetUp redirects below dir_. Id 0 is what
  // an unset field reads as, and the users restore refuses it.
  static ::fa_v1::BackupParams Backup(uint32_t id, std::string params = R"({"TestParameter":"t"})") {
    ::fa_v1::BackupParams b;
    b.set_backupid(id);
    b.set_sinktype("DOCKER");
    b.set_sinkparameters(std::move(params));
    return b;
  }
  // `databases` is the raw comma-separated list as a client sends it, so quoting and blanks reach
  // the service's parser unchanged. When no target is given the service names the file
  // schemata.sql.
  static ::fa_v1::MySQLBackupParams BackupReq(uint32_t id, std::string databases, std::string target = "") {
    ::fa_v1::MySQLBackupParams r;
    *r.mutable_backupparams() = Backup(id);
    r.set_databaseswithmysqlmetadata(std::move(databases));
    r.set_targetfilename(std::move(target));
    return r;
  }
  static ::fa_v1::MySQLdPrepareBackupRestoreParams PrepareReq(uint32_t id, bool fetch) {
    ::fa_v1::MySQLdPrepareBackupRestoreParams r;
    *r.mutable_backupparams() = Backup(id);
    r.set_fetchbackup(fetch);
    return r;
  }
  // `names` matter for the older layout, where each database has a file of its own. When the
  // target file is staged, it is that one file that gets sourced.
  static ::fa_v1::MySQLRestoreBackupParams RestoreReq(uint32_t id, std::vector<std::string> names = {},
                                                      std::string target = "") {
    ::fa_v1::MySQLRestoreBackupParams r;
    *r.mutable_backupparams() = Backup(id);
    for (auto& n : names) r.add_databasenames(n);
    r.set_targetfilename(std::move(target));
    return r;
  }
  // Must match the layout the service uses below its staging root: id 9 gives
  // staging/backup-9/sql. Tests plant files here before a restore and read them back afterwards.
  std::string Staging(uint32_t id) const { return dir_ / "staging/backup-" + std::to_string(id) + "/sql"; }
  // The sink's layout has the bare id as directory name, so id 9 gives sink/9/sql, without the
  // "backup-" prefix used in staging.
  std::string SinkSql(uint32_t id) const { return dir_ / "sink/" + std::to_string(id) + "/sql"; }
  // Creates missing parent directories first, so a test can stage a file for an id no call has
  // touched yet. The directories belong to the user running the test, which the service's
  // ownership check requires.
  void Put(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ut::WriteFile(path, data);
  }
  static std::vector<std::string> Names(const ::fa_v1::BackupReply& r) {
    return {r.databasenames().begin(), r.databasenames().end()};
  }

  ut::TempDir dir_;
  base::LogCapture cap_;
  // Shared between test and service: the test keeps its pointer to set outputs and read the runs
  // after the service has used it. Assigning a new recorder here does not reach an existing
  // server_, which holds the one it was built with.
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  base::FakeSleeper sleeper_;
  // Has to stay below cap_, recorder_ and sleeper_, because members are initialised in order of
  // declaration and this initialiser uses all three. It is also destroyed before them.
  std::shared_ptr<MysqldServer> server_ = NewMysqldServer(
      cap_.logger(), recorder_, std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), base::RealClock(), sleeper_);
  const base::ContextPtr ctx_ = base::Context::Background();
};

// The fixed front part of a schema dump; the database names follow it. The closing "--" ends
// option parsing, so a database called "--all-databases" is taken as a name and not as an option.
// --no-data keeps rows out of the backup.
const std::vector<std::string> kDumpArgs = {"/bin/dump",  "--host=127.0.0.1", "--no-data", "--skip-add-drop-table",
                                            "--triggers", "--routines",        "--events",  "--databases",
                                            "--"};
// Excluding the pattern "%" drops every database from the dump, which leaves the accounts that
// --users asks for. The built-in accounts are excluded because the target server has its own.
const std::vector<std::string> kPumpArgs = {"/bin/pump", "--host=127.0.0.1", "--exclude-databases=%",
                                            "--exclude-users=root,mysql.sys,mysql.session,mysql.infoschema",
                                            "--users"};

TEST_F(MetadataTest, BackupSelectsDatabasesAndPassesThemAfterTheEndOfOptions) {
  struct Case {
    std::string databases;
    std::vector<std::string> names;
  };
  // The list is read as one CSV record after leading blank lines: the quoted "a,b" is a single
  // name and the blank in " db2" is kept. The system schemata mysql and sys are dropped. So is
  // lower-case users, the name the reply uses for the users dump, while "Users" stays because the
  // comparison respects case.
  const Case cases[] = {
      {"", {}},
      {"mysql,sales", {"sales"}},
      {"db1, db2", {"db1", " db2"}},
      {"\n\"a,b\",Users,users,sys", {"a,b", "Users"}},
      {"-x,--all-databases", {"-x", "--all-databases"}},
  };
  uint32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.databases);
    // A fresh recorder per case keeps Runs() down to the commands of that case. The service holds
    // the recorder it was given, so it has to be rebuilt as well.
    recorder_ = std::make_shared<Recorder>();
    server_ = NewMysqldServer(cap_.logger(), recorder_, std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), base::RealClock(),
                              sleeper_);
    recorder_->output["/bin/dump"] = "-- dump\n";
    recorder_->output["/bin/pump"] = "CREATE USER 'u'@'%';\n";
    // Each case takes its own backup id and with it its own sink directory, so a file left by an
    // earlier case cannot satisfy the checks below.
    auto r = server_->BackupMetadata(ctx_, BackupReq(++id, c.databases));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->message().message(), "Successfully took MySQL backup and uploaded to DOCKER");
    std::vector<std::string> replied = c.names;
    // The reply names the users dump as a last entry after the selected databases, even when none
    // were selected.
    replied.push_back("users");
    EXPECT_EQ(Names(*r), replied);

    std::vector<std::vector<std::string>> runs;
    // With no database left there must be no schema dump at all, since the dump tool would be
    // started without a name. The users dump runs regardless.
    if (!c.names.empty()) {
      runs.push_back(kDumpArgs);
      runs.back().insert(runs.back().end(), c.names.begin(), c.names.end());
    }
    runs.push_back(kPumpArgs);
    EXPECT_EQ(recorder_->Runs(), runs);
    // The schemata file is uploaded even when nothing was dumped, then with no content. A restore
    // therefore finds a schemata.sql and does not mistake the backup for the older layout.
    EXPECT_EQ(ut::ReadFile(SinkSql(id) + "/schemata.sql"), c.names.empty() ? "" : "-- dump\n");
    EXPECT_EQ(ut::ReadFile(SinkSql(id) + "/users.sql"), "CREATE USER 'u'@'%';\n");
  }
}

// Only the table definitions the dump tool writes (at a line start, outside
// the DELIMITER blocks of routines, triggers and events) become IF NOT EXISTS.
TEST_F(MetadataTest, BackupRewritesTheDumpsTableDefinitionsAndLimitsTheUsersDumpToFiveMinutes) {
  // The first and last lines are the two that must change. The others hold CREATE TABLE inside a
  // comment, a string or a view, as the longer word "CREATE TABLES", or at a line start within a
  // DELIMITER block. The last line has no newline, so the rewrite must also handle an unterminated
  // line.
  recorder_->output["/bin/dump"] =
      "CREATE TABLE `t` (a int);\n/* CREATE TABLE in a comment */ SELECT 'x CREATE TABLE y';\nCREATE TABLES\n"
      "/*!50001 CREATE VIEW `v` AS select 'CREATE TABLE x' AS `c` */;\n"
      "DELIMITER ;;\nCREATE PROCEDURE `p`()\nBEGIN\nCREATE TABLE `made` (x int);\nEND ;;\nDELIMITER ;\n"
      "CREATE TABLE `u` (b int);";
  // Both lines would be altered if the users dump went through the schema rewrite or the restore's
  // cleaning. The backup has to store them as they are; "Dump completed" lines are removed only
  // when the users are restored.
  recorder_->output["/bin/pump"] = "CREATE TABLE stays as dumped\nDump completed in 3\n";
  // The target name applies to the schemata file alone. The users file is still called users.sql,
  // as the checks below show.
  auto r = server_->BackupMetadata(ctx_, BackupReq(9, "shop", "defs.sql"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(ut::ReadFile(SinkSql(9) + "/defs.sql"),
            "CREATE TABLE IF NOT EXISTS `t` (a int);\n/* CREATE TABLE in a comment */ SELECT 'x CREATE TABLE y';\n"
            "CREATE TABLES\n/*!50001 CREATE VIEW `v` AS select 'CREATE TABLE x' AS `c` */;\n"
            "DELIMITER ;;\nCREATE PROCEDURE `p`()\nBEGIN\nCREATE TABLE `made` (x int);\nEND ;;\nDELIMITER ;\n"
            "CREATE TABLE IF NOT EXISTS `u` (b int);");
  EXPECT_EQ(ut::ReadFile(SinkSql(9) + "/users.sql"), recorder_->output["/bin/pump"]);

  // The schema dump runs before the users dump, so index 0 is the dump and index 1 the pump. The
  // size is asserted first because both are accessed without a bounds check.
  const auto executed = recorder_->Executed();
  ASSERT_EQ(executed.size(), 2u);
  // Remaining() has no value for a context without a deadline, hence the assertion before the two
  // are dereferenced.
  const auto dumpLeft = executed[0].GetContext()->Remaining();
  const auto pumpLeft = executed[1].GetContext()->Remaining();
  ASSERT_TRUE(dumpLeft && pumpLeft);
  // The deadlines keep running after the commands have returned, so the exact limits of 60 and 5
  // minutes cannot be expected here. Each range allows up to one minute to have passed since the
  // deadline was set.
  EXPECT_GT(*dumpLeft, 59min);
  EXPECT_LE(*dumpLeft, 60min);
  EXPECT_GT(*pumpLeft, 4min);
  EXPECT_LE(*pumpLeft, 5min);
}

TEST_F(MetadataTest, BackupFailures) {
  ::fa_v1::MySQLBackupParams noParams;
  ::fa_v1::MySQLBackupParams badSink = BackupReq(3, "a");
  // Malformed sink parameters are answered as INTERNAL, whereas missing backup parameters are
  // INVALID_ARGUMENT.
  badSink.mutable_backupparams()->set_sinkparameters("{not json");
  struct Case {
    ::fa_v1::MySQLBackupParams req;
    std::string failing;  // the executable that fails
    grpc::StatusCode code;
    std::string message;
  };
  // "\n" is a list without any record and a"b has a quote inside an unquoted field; both fail
  // while the list is parsed, before a program is started. The last two cases differ only in which
  // dump fails, and their messages tell the two steps apart.
  const Case cases[] = {
      {noParams, "", grpc::StatusCode::INVALID_ARGUMENT,
       "input or backup paramaters to restoring backup metadata cannot be empty"},
      {badSink, "", grpc::StatusCode::INTERNAL, ""},
      {BackupReq(3, "\n"), "", grpc::StatusCode::INTERNAL, "failed get databases to backup MySQL metadata; reason: "},
      {BackupReq(3, "a\"b"), "", grpc::StatusCode::INTERNAL, "failed get databases to backup MySQL metadata; reason: "},
      {BackupReq(3, "a"), "/bin/dump", grpc::StatusCode::INTERNAL,
       "failed to backup databases; reason: could not backup databases; reason: exit status 2"},
      {BackupReq(3, "a"), "/bin/pump", grpc::StatusCode::INTERNAL,
       "failed to backup users; reason: could not backup 'users' database; reason: exit status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // One recorder serves all cases, so a failure set by the previous case has to be removed
    // first.
    recorder_->fail.clear();
    if (!c.failing.empty()) recorder_->fail[c.failing] = "exit status 2";
    const grpc::Status st = StatusOf(server_->BackupMetadata(ctx_, c.req));
    EXPECT_EQ(st.error_code(), c.code);
    // Only the beginning is compared, because for the parsing cases the text after "reason: "
    // comes from the parser.
    EXPECT_THAT(st.error_message(), StartsWith(c.message));
  }
  // Only the failing dump of the schemata left nothing behind; the failing
  // users dump came after the schemata upload.
  EXPECT_EQ(ut::ListDir(SinkSql(3)), std::vector<std::string>{"schemata.sql"});
}

// The metadata goes through the sink factory the service is given: here the
// fake store, which shows the objects written, fails on request and counts
// the sinks let go again.
TEST_F(MetadataTest, MetadataGoesThroughTheGivenSinkFactory) {
  auto store = std::make_shared<sinks::testing::FakeSinkFactory>();
  server_ = NewMysqldServer(cap_.logger(), recorder_, store, base::RealClock(), sleeper_);
  recorder_->output["/bin/dump"] = "-- dump\n";
  recorder_->output["/bin/pump"] = "CREATE USER 'u'@'%';\n";

  // Fails the call before a sink exists, which is why this request is missing from the Built()
  // count at the end.
  store->FailGetSink(base::Error("no store"));
  grpc::Status st = StatusOf(server_->BackupMetadata(ctx_, BackupReq(4, "shop")));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "failed to construct backup sink; reason: no store");
  store->FailGetSink(std::nullopt);
  // The failure stays in force for the named operation until it is cleared with nullopt, so it has
  // to be lifted before the backup that should succeed.
  store->Fail("CopyToRemote", base::Error("store down"));
  st = StatusOf(server_->BackupMetadata(ctx_, BackupReq(4, "shop")));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(),
            "failed to backup databases; reason: could not upload schemata file to 'fake-sink/4/sql/schemata.sql'; "
            "reason: store down");
  store->Fail("CopyToRemote", std::nullopt);

  auto r = server_->BackupMetadata(ctx_, BackupReq(4, "shop"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The whole map is compared, so a stray object under another name would fail the test as well as
  // a missing one.
  EXPECT_EQ(store->Objects(), (std::map<std::string, std::string>{
                                  {"fake-sink/4/sql/schemata.sql", "-- dump\n"},
                                  {"fake-sink/4/sql/users.sql", "CREATE USER 'u'@'%';\n"},
                              }));

  // The restore preparation fetches the same objects into the staging directory.
  auto prepared = server_->PrepareRestoreBackupMetadata(ctx_, PrepareReq(4, true));
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  EXPECT_EQ(ut::ReadFile(Staging(4) + "/schemata.sql"), "-- dump\n");
  EXPECT_EQ(ut::ReadFile(Staging(4) + "/users.sql"), "CREATE USER 'u'@'%';\n");
  // The same preparation has just succeeded, so staging already holds both files. The failed
  // download must still be reported and not be covered up by those older copies.
  store->Fail("CopyToLocal", base::Error("store down"));
  st = StatusOf(server_->PrepareRestoreBackupMetadata(ctx_, PrepareReq(4, true)));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "failed to fetch backup; reason: store down");

  // Five entries, each the backup id 4: the refused request, the failed upload, the good backup,
  // the good preparation and the failed one.
  EXPECT_EQ(store->Requests(), std::vector<uint32_t>(5, 4));
  // One less than the requests, since the first was refused a sink. The equal count of destroyed
  // sinks shows that the failed upload and the failed download released theirs too.
  EXPECT_EQ(store->Built(), 4);
  EXPECT_EQ(store->Destroyed(), 4);
}

// Names that come with a request end up in paths and client commands.
TEST_F(MetadataTest, HostileNamesAreRefusedBeforeAnythingRuns) {
  // The target becomes part of a path and of the client's source command, so separators, "..", a
  // semicolon and a newline must all be refused. Backup and restore are both tried, because each
  // takes the name from its own request.
  for (const std::string target : {"../metadata.json", "a/b", "..", "x; system rm -rf /;", "a\nb"}) {
    SCOPED_TRACE(target);
    const grpc::Status backup = StatusOf(server_->BackupMetadata(ctx_, BackupReq(4, "shop", target)));
    EXPECT_EQ(backup.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(backup.error_message(), HasSubstr("is not a plain file name"));
    const grpc::Status restore = StatusOf(server_->RestoreMetadata(ctx_, RestoreReq(4, {}, target)));
    EXPECT_EQ(restore.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  for (const std::string name : {"shop; system touch /tmp/owned", "../../etc/passwd", "a`b", "a'b", "a\\b", "."}) {
    SCOPED_TRACE(name);
    // "good" is staged and listed ahead of the bad name. If names were checked one by one while
    // restoring, good.sql would be run before the refusal; the empty list of commands at the end
    // proves that all names are checked first.
    Put(Staging(4) + "/good.sql", "");
    const grpc::Status st = StatusOf(server_->RestoreMetadata(ctx_, RestoreReq(4, {"good", name})));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(st.error_message(), StartsWith("database name "));
  }
  EXPECT_TRUE(recorder_->Executed().empty());
  // The sink directory was not even created, so the refused backups stopped before any upload.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sink"));
}

TEST_F(MetadataTest, PrepareDownloadsTheSqlDirectoryOnlyWhenAsked) {
  Put(SinkSql(6) + "/schemata.sql", "new schemata");
  Put(SinkSql(6) + "/users.sql", "users");
  // Differs from the copy in the sink, so its content shows whether a download took place.
  // other.sql has no counterpart in the sink and shows what a download does with unrelated files.
  Put(Staging(6) + "/schemata.sql", "old schemata");
  Put(Staging(6) + "/other.sql", "other");

  auto r = server_->PrepareRestoreBackupMetadata(ctx_, PrepareReq(6, false));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->message(), "Successfully prepared MySQL backup metadata to restore from it");
  EXPECT_EQ(ut::ReadFile(Staging(6) + "/schemata.sql"), "old schemata");

  r = server_->PrepareRestoreBackupMetadata(ctx_, PrepareReq(6, true));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The download merges into the directory: schemata.sql is overwritten, users.sql is added, and
  // other.sql stays although the backup does not contain it.
  EXPECT_EQ(ut::ListDir(Staging(6)), (std::vector<std::string>{"other.sql", "schemata.sql", "users.sql"}));
  EXPECT_EQ(ut::ReadFile(Staging(6) + "/schemata.sql"), "new schemata");

  // Nothing was put into the sink for id 7, so the fetch itself fails. The failure has to appear
  // in the log as well as in the answer.
  const grpc::Status missing = StatusOf(server_->PrepareRestoreBackupMetadata(ctx_, PrepareReq(7, true)));
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(missing.error_message(), StartsWith("failed to fetch backup; reason: "));
  EXPECT_TRUE(cap_.Contains("Failed to download MySQL schema backups"));
}

TEST_F(MetadataTest, LegacyRestoreEditsAndSourcesEachDatabaseFile) {
  // With no staged backup and no database names there is nothing to restore, and the call answers
  // success without running anything.
  auto r = server_->RestoreMetadata(ctx_, RestoreReq(8));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(recorder_->Executed().empty());

  std::filesystem::create_directories(Staging(8));
  // "users" is passed over because accounts have their own call, RestoreBackedUpUsers. Blank and
  // empty names are passed over too, which leaves shop and crm in the order given.
  r = server_->RestoreMetadata(ctx_, RestoreReq(8, {"users", "shop", " ", "", "crm"}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->message(), "Successfully restored MySQL metadata");
  std::vector<std::vector<std::string>> runs;
  for (const std::string db : {"shop", "crm"}) {
    const std::string file = Staging(8) + "/" + db + ".sql";
    // The file edits go through the executor too and are recorded under the name a_sed, with the
    // replacement first and the pattern second. Both must come before the client run, or the
    // sourced file would still drop tables and fail on existing ones. The patterns match only at a
    // line start.
    runs.push_back({"a_sed", "", "(?m)^DROP TABLE .+"});
    runs.push_back({"a_sed", "CREATE TABLE IF NOT EXISTS ", "(?m)^CREATE TABLE "});
    runs.push_back({"/bin/client", "-e", "use `" + db + "`; source " + file + ";"});
  }
  EXPECT_EQ(recorder_->Runs(), runs);
  EXPECT_TRUE(cap_.Contains("assuming the backup is from an older merrow version (< 0.8.x)"));
}

TEST_F(MetadataTest, UsersDumpCleaning) {
  struct Case {
    std::string dump;
    std::string replayed;
    mode_t mode;
  };
  // "-- Dump completed" does not begin with the marker, so the first file is left alone and keeps
  // mode 0640. In the others each line that starts with "Dump completed" goes together with its
  // line end, be it \n, \r\n or the end of the file, and the cleaned file has mode 0750.
  const Case cases[] = {
      {"CREATE USER 'a'@'%';\n-- Dump completed\n", "CREATE USER 'a'@'%';\n-- Dump completed\n", 0640},
      {"CREATE USER 'a'@'%';\nDump completed in 12 ms\nGRANT SELECT ON *.* TO 'a'@'%';",
       "CREATE USER 'a'@'%';\nGRANT SELECT ON *.* TO 'a'@'%';", 0750},
      {"Dump completed\r\nA\r\nDump completed", "A\r\n", 0750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    // Every case overwrites the same file, and the one before may have left it with mode 0750.
    // Setting 0640 again gives the mode check below a known start.
    Put(Staging(5) + "/users.sql", c.dump);
    ::chmod((Staging(5) + "/users.sql").c_str(), 0640);
    auto r = server_->RestoreBackedUpUsers(ctx_, Backup(5));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->message(), "Successfully restored MySQL users from backup");
    EXPECT_EQ(ut::ReadFile(Staging(5) + "/users.sql"), c.replayed);
    // The mode tells whether the file was replaced: 0640 means the original was kept, 0750 that a
    // cleaned copy took its place.
    EXPECT_EQ(ut::LstatOf(Staging(5) + "/users.sql").st_mode & 0777, c.mode);
    // The cleaned text is written to a second file first; nothing of it may remain beside
    // users.sql.
    EXPECT_EQ(ut::ListDir(Staging(5)), std::vector<std::string>{"users.sql"});
  }
  EXPECT_EQ(recorder_->Runs().back(),
            (std::vector<std::string>{"/bin/client", "-e", "source " + Staging(5) + "/users.sql;"}));

  const grpc::Status noId = StatusOf(server_->RestoreBackedUpUsers(ctx_, Backup(0)));
  EXPECT_EQ(noId.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(noId.error_message(), "backup id cannot be empty");

  // Taken beforehand because the cases above have already recorded client runs. An unchanged count
  // shows that a missing dump is noticed before the client starts.
  const size_t runs = recorder_->Executed().size();
  const grpc::Status missing = StatusOf(server_->RestoreBackedUpUsers(ctx_, Backup(6)));
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(missing.error_message(), StartsWith("failed to restore MySQL users; reason: open "));
  EXPECT_EQ(recorder_->Executed().size(), runs);
}

// The staging root may be writable by every user (/tmp by default). A
// backup directory planted by another user, with a link where the cleaned
// users dump is written, must neither be written through nor be sourced; a
// link in the agent's own directory is not followed either.
TEST_F(MetadataTest, StagingThatAnotherUserPlantedIsNeitherWrittenThroughNorSourced) {
  const std::string root = dir_ / "staging";
  std::filesystem::create_directories(root);
  // Mode 01777 is that of /tmp: all users may create entries, and the sticky bit keeps them from
  // removing those of others.
  ASSERT_EQ(::chmod(root.c_str(), 01777), 0);
  const std::string target = dir_ / "victim";
  ut::WriteFile(target, "precious\n");
  const uid_t nobody = 65534;

  // The "Dump completed" line is needed here, since it forces the restore to write a cleaned copy,
  // and users_fixed.sql is the name it writes to. Without that line the planted link would not
  // come into play.
  Put(Staging(7) + "/users.sql", "CREATE USER 'evil'@'%';\nDump completed\n");
  Put(Staging(7) + "/schemata.sql", "DROP DATABASE important;\n");
  ASSERT_EQ(::symlink(target.c_str(), (Staging(7) + "/users_fixed.sql").c_str()), 0);
  // Both levels are handed to the other user, the backup directory and the sql directory within
  // it. Giving a file away takes root privileges, so the test has to run as root.
  for (const std::string& p : {root + "/backup-7", Staging(7)}) ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);

  const grpc::Status users = StatusOf(server_->RestoreBackedUpUsers(ctx_, Backup(7)));
  EXPECT_EQ(users.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(users.error_message(), HasSubstr("backup-7 is owned by uid 65534, not by the agent"));
  const grpc::Status meta = StatusOf(server_->RestoreMetadata(ctx_, RestoreReq(7)));
  EXPECT_EQ(meta.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(meta.error_message(), HasSubstr("backup-7 is owned by uid 65534, not by the agent"));
  // none.sql is not staged, so this request would take the path for the older layout; that path
  // must refuse the directory as well.
  const grpc::Status legacy = StatusOf(server_->RestoreMetadata(ctx_, RestoreReq(7, {"shop"}, "none.sql")));
  EXPECT_EQ(legacy.error_code(), grpc::StatusCode::INTERNAL);
  const grpc::Status prepare = StatusOf(server_->PrepareRestoreBackupMetadata(ctx_, PrepareReq(7, true)));
  EXPECT_EQ(prepare.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(prepare.error_message(), HasSubstr("backup-7 is owned by uid 65534, not by the agent"));
  // Covers the four calls above together: no client ran, and the file behind the link is
  // unchanged.
  EXPECT_TRUE(recorder_->Executed().empty());
  EXPECT_EQ(ut::ReadFile(target), "precious\n");

  // In the agent's own directory a link in place of the cleaned copy is
  // removed, not written through, and a linked schemata file is refused.
  std::filesystem::remove_all(root + "/backup-7");
  // Put creates the directories anew under the test's own uid, so the ownership check passes and
  // the handling of the link itself is tested.
  Put(Staging(7) + "/users.sql", "CREATE USER 'u'@'%';\nDump completed\n");
  ASSERT_EQ(::symlink(target.c_str(), (Staging(7) + "/users_fixed.sql").c_str()), 0);
  auto ok = server_->RestoreBackedUpUsers(ctx_, Backup(7));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ut::ReadFile(Staging(7) + "/users.sql"), "CREATE USER 'u'@'%';\n");
  EXPECT_EQ(ut::ReadFile(target), "precious\n");
  // After the restore the backup directory is open to its owner only, so other users can no longer
  // plant anything in it.
  EXPECT_EQ(ut::LstatOf(root + "/backup-7").st_mode & 07777, 0700u);
  ASSERT_EQ(::symlink(target.c_str(), (Staging(7) + "/schemata.sql").c_str()), 0);
  const grpc::Status linked = StatusOf(server_->RestoreMetadata(ctx_, RestoreReq(7)));
  EXPECT_EQ(linked.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(linked.error_message(), HasSubstr("schemata.sql: not a regular file (symbolic link)"));
}

// A staged file that is a named pipe would hold the restore that opens it
// for as long as nobody writes to it, and one that is a link leads elsewhere:
// each is refused at once, its kind named, and nothing runs.
TEST_F(MetadataTest, StagedFilesThatArePipesOrLinksAreRefusedAtOnce) {
  const std::string victim = dir_ / "victim";
  ut::WriteFile(victim, "CREATE USER 'evil'@'%';\n");
  // Both helpers return 0 on success like the system calls they wrap, which the loop asserts
  // before it makes the call.
  const auto pipe = [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); };
  const auto link = [&](const std::string& p) { return ::symlink(victim.c_str(), p.c_str()); };
  struct Case {
    uint32_t backup;
    std::string file;
    std::function<int(const std::string&)> plant;
    const char* kind;
    // Each lambda carries its own id, which has to equal `backup`, since the loop plants the file
    // in the directory of that id.
    std::function<grpc::Status()> call;
    std::string answer;  // before the path of the refused file
  };
  const std::string users = "failed to restore MySQL users; reason: open ";
  // Backups 21 and 22 cover the users dump, 23 the combined schemata file and 24 the per-database
  // file. The last is reached because backup 24 has no schemata.sql, so the restore takes the
  // older layout.
  const Case cases[] = {
      {21, "users.sql", pipe, "named pipe", [&] { return StatusOf(server_->RestoreBackedUpUsers(ctx_, Backup(21))); },
       users},
      {22, "users.sql", link, "symbolic link",
       [&] { return StatusOf(server_->RestoreBackedUpUsers(ctx_, Backup(22))); }, users},
      {23, "schemata.sql", pipe, "named pipe",
       [&] { return StatusOf(server_->RestoreMetadata(ctx_, RestoreReq(23))); },
       "failed to restore MySQL metadata; reason: open "},
      {24, "shop.sql", pipe, "named pipe",
       [&] { return StatusOf(server_->RestoreMetadata(ctx_, RestoreReq(24, {"shop"}))); },
       "failed restoring MySQL metadata from older merrow version (< 0.8.x); reason: open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " as a " + c.kind);
    const std::string file = Staging(c.backup) + "/" + c.file;
    std::filesystem::create_directories(Staging(c.backup));
    ASSERT_EQ(c.plant(file), 0);
    grpc::Status answer;
    // A plain call would hang the whole test run if the service opened the pipe and waited for a
    // writer. The time limit turns that into a failure of this one case.
    ASSERT_TRUE(merrow::testing::ReturnsPromptly([&] { answer = c.call(); }, {file})) << "the restore blocked";
    EXPECT_EQ(answer.error_code(), grpc::StatusCode::INTERNAL);
    // The complete message is compared, so it must name the refused path and the kind of file.
    EXPECT_EQ(answer.error_message(), c.answer + file + ": not a regular file (" + c.kind + ")");
  }
  EXPECT_TRUE(recorder_->Executed().empty());
  EXPECT_EQ(ut::ReadFile(victim), "CREATE USER 'evil'@'%';\n");
}

// The users dump holds password hashes, and the client's messages may quote
// them ("... near 'AS '*6BB4...'"). A failed users restore shows the heads of
// the client's error lines, never its output, in the answer and in the log.
TEST_F(MetadataTest, AFailedUsersRestoreShowsNoPasswordHash) {
  const std::string hash = "*6BB4837EB74329105EE4568DDA7DC67ED2CA2AD9";
  const std::string usersFile = Staging(16) + "/users.sql";
  Put(usersFile, "CREATE USER 'u'@'%' IDENTIFIED BOGUS AS '" + hash + "';\n");
  const std::string clientOutput = "ERROR 1064 (42000) at line 1 in file: '" + usersFile +
                                   "': You have an error in your SQL syntax; check the manual for the right syntax "
                                   "to use near 'BOGUS AS '" + hash + "'' at line 1";
  // The recorder would not start the script below, so this test needs an executor that runs
  // programs and collects their output.
  server_ = NewMysqldServer(cap_.logger(), std::make_shared<utils::SystemExecutor>(cap_.logger()),
                            std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), base::RealClock(), sleeper_);
  // The two statuses take different ways to failure. With 0 the service has to find the ERROR line
  // in the output itself; with 1 the exit status already says so.
  for (const int exitStatus : {0, 1}) {
    SCOPED_TRACE(exitStatus);
    // The quoted 'EOF' makes the shell print the text literally, without expanding anything in it.
    // The script ignores its arguments and gives the same message on each run.
    const std::string client = ut::WriteScript(dir_.path(), "client" + std::to_string(exitStatus),
                                               "cat <<'EOF'\n" + clientOutput + "\nEOF\nexit " +
                                                   std::to_string(exitStatus) + "\n");
    config_.Set(configuration::MYSQL_CLIENT, client);
    const std::string command = client + " -e source " + usersFile + ";";
    const grpc::Status st = StatusOf(server_->RestoreBackedUpUsers(ctx_, Backup(16)));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    // With exit status 0 the answer counts the failed statements and cuts each error line before "
    // in file:". With exit status 1 it gives the command and the status and leaves the client's
    // output out entirely.
    EXPECT_EQ(st.error_message(),
              "failed to restore MySQL users; reason: could not restore MySQL users; reason: " +
                  (exitStatus == 0 ? "1 statement(s) failed in command " + command + ": ERROR 1064 (42000) at line 1"
                                   : "failed exec command " + command + "; exit error: exit status 1"));
  }
  for (const std::string& line : cap_.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(hash)));
}

// ---- Against the MariaDB server of the test servers ------------------------

class MetadataServerTest : public MetadataTest {
 protected:
  // The base SetUp has to run first for the settings. The service is then replaced by one whose
  // executor starts real programs, so the scripts from UseTestServer are executed.
  void SetUp() override {
    MetadataTest::SetUp();
    server_ = NewMysqldServer(cap_.logger(), std::make_shared<utils::SystemExecutor>(cap_.logger()),
                              std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), base::RealClock(), sleeper_);
  }
  // db_ is set only once Connect() has found a configured server, so a skipped test has nothing to
  // clean up. The drops run while the connection is open, and their results are ignored because a
  // test may have created only some of these objects. A test that adds a database or user must add
  // it to this list, or it stays on the shared server.
  void TearDown() override {
    if (db_) {
      for (const char* s : {"DROP DATABASE IF EXISTS merrow_meta_src", "DROP DATABASE IF EXISTS merrow_meta_legacy",
                            "DROP DATABASE IF EXISTS merrow_meta_fail", "DROP DATABASE IF EXISTS merrow_meta_q",
                            "DROP DATABASE IF EXISTS `merrow_meta_q x`", "DROP DATABASE IF EXISTS `merrow_meta_q#x`",
                            "DROP USER IF EXISTS 'merrow_meta_u'@'%'"}) {
        (void)Exec(s);
      }
      (void)db_->Close();
    }
    MetadataTest::TearDown();
  }
  // False means either that no server is configured or that connecting failed. Callers skip in
  // both cases, but the second has already been recorded as a test failure by the EXPECT.
  bool Connect(const std::string& usersDump = "") {
    if (!UseTestServer(usersDump)) return false;
    db_ = database::CreateDatabaseConnection(base::RealClock());
    base::Status st = db_->Connect();
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return st.ok();
  }
  base::Status Exec(const std::string& statement) { return db_->Connection()->Exec(ctx_, statement); }
  // Column `col` of every row of `query`, as text.
  std::vector<std::string> Column(const std::string& query, size_t col) {
    std::vector<std::string> out;
    auto rows = db_->Connection()->Query(ctx_, query);
    EXPECT_TRUE(rows.ok()) << query << ": " << rows.error().Text();
    if (!rows.ok()) return out;
    // A NULL value reads as "NULL", and a row too short for `col` gives an empty string, so the
    // result has one entry per row either way.
    for (const auto& row : rows->rows) out.push_back(col < row.size() ? row[col].value_or("NULL") : "");
    return out;
  }
  // The statement text is in a different column for each kind of object: 1 for tables and views, 2
  // for routines and triggers, where the SQL mode comes first, and 3 for events, which also show a
  // time zone. A failed query adds no entry and makes the list shorter.
  std::vector<std::string> Definitions() {
    std::vector<std::string> d;
    for (auto [query, col] : std::vector<std::pair<std::string, size_t>>{
             {"SHOW CREATE TABLE merrow_meta_src.t", 1},
             {"SHOW CREATE VIEW merrow_meta_src.v", 1},
             {"SHOW CREATE PROCEDURE merrow_meta_src.p", 2},
             {"SHOW CREATE FUNCTION merrow_meta_src.f", 2},
             {"SHOW CREATE TRIGGER merrow_meta_src.tr", 2},
             {"SHOW CREATE EVENT merrow_meta_src.ev", 3},
         }) {
      for (std::string& v : Column(query, col)) d.push_back(std::move(v));
    }
    return d;
  }

  std::unique_ptr<database::DatabaseDataAccess> db_;
};

TEST_F(MetadataServerTest, DumpedSchemataAndUsersRestoreIntoAFreshDatabase) {
  // Ends with the marker line and no newline, as a users dump would. It is not valid SQL, so the
  // users restore at the end succeeds only if that line is removed first.
  const std::string users =
      "CREATE USER 'merrow_meta_u'@'%' IDENTIFIED BY 'pw';\n"
      "GRANT SELECT ON `merrow_meta_src`.* TO 'merrow_meta_u'@'%';\n"
      "Dump completed in 42";
  if (!Connect(users)) GTEST_SKIP() << "MERROW_TEST_MYSQL_HOST not set";
  // The view and the procedure contain the words CREATE TABLE, in the procedure even at a line
  // start, so a rewrite that reaches too far would change their definitions. The user is dropped
  // because the restore has to create it.
  for (const char* s : {
           "DROP DATABASE IF EXISTS merrow_meta_src",
           "CREATE DATABASE merrow_meta_src",
           "CREATE TABLE merrow_meta_src.t (id INT PRIMARY KEY, name VARCHAR(20) NOT NULL DEFAULT 'n', KEY k(name))",
           "CREATE VIEW merrow_meta_src.v AS SELECT id, UPPER(name) AS up, 'CREATE TABLE x' AS txt FROM "
           "merrow_meta_src.t",
           "CREATE PROCEDURE merrow_meta_src.p(IN x INT)\nBEGIN\nCREATE TABLE merrow_meta_src.made (y INT);\n"
           "SELECT x * 2, 'CREATE TABLE y';\nEND",
           "CREATE FUNCTION merrow_meta_src.f(x INT) RETURNS INT DETERMINISTIC RETURN x + 1",
           "CREATE TRIGGER merrow_meta_src.tr BEFORE INSERT ON merrow_meta_src.t FOR EACH ROW SET NEW.name = "
           "LOWER(NEW.name)",
           "CREATE EVENT merrow_meta_src.ev ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM merrow_meta_src.t",
           "INSERT INTO merrow_meta_src.t VALUES (1, 'Row')",
           "DROP USER IF EXISTS 'merrow_meta_u'@'%'",
       }) {
    ASSERT_TRUE(Exec(s).ok()) << s;
  }
  // Taken from the live server before the backup and compared after the restore. The size check
  // makes sure all six objects exist, as two equally incomplete lists would also compare equal.
  const std::vector<std::string> before = Definitions();
  ASSERT_EQ(before.size(), 6u);

  auto backup = server_->BackupMetadata(ctx_, BackupReq(11, "merrow_meta_src,mysql"));
  ASSERT_TRUE(backup.ok()) << backup.error().Text();
  EXPECT_THAT(Names(*backup), ElementsAre("merrow_meta_src", "users"));
  EXPECT_THAT(ut::ReadFile(SinkSql(11) + "/schemata.sql"), HasSubstr("CREATE TABLE IF NOT EXISTS `t`"));
  EXPECT_EQ(ut::ReadFile(SinkSql(11) + "/users.sql"), users);

  // The database must be gone, or the IF NOT EXISTS statements would pass over the old table and
  // the comparison would prove nothing.
  ASSERT_TRUE(Exec("DROP DATABASE merrow_meta_src").ok());
  auto prepared = server_->PrepareRestoreBackupMetadata(ctx_, PrepareReq(11, true));
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  // The names are those of the backup's reply, including the trailing "users", so a reply can be
  // handed back unchanged as a restore request.
  auto restored = server_->RestoreMetadata(ctx_, RestoreReq(11, Names(*backup)));
  ASSERT_TRUE(restored.ok()) << restored.error().Text();
  EXPECT_EQ(Definitions(), before);
  // Definitions only: the table comes back empty, and its trigger works.
  EXPECT_THAT(Column("SELECT COUNT(*) FROM merrow_meta_src.t", 0), ElementsAre("0"));
  // The trigger lower-cases the name on insert, so 'MiXed' must be stored as "mixed".
  ASSERT_TRUE(Exec("INSERT INTO merrow_meta_src.t VALUES (2, 'MiXed')").ok());
  EXPECT_THAT(Column("SELECT name FROM merrow_meta_src.t", 0), ElementsAre("mixed"));

  auto usersRestored = server_->RestoreBackedUpUsers(ctx_, Backup(11));
  ASSERT_TRUE(usersRestored.ok()) << usersRestored.error().Text();
  EXPECT_THAT(Column("SHOW GRANTS FOR 'merrow_meta_u'@'%'", 0),
              ::testing::Contains(HasSubstr("GRANT SELECT ON `merrow_meta_src`.* TO `merrow_meta_u`@`%`")));
}

// "*" asks the server for its schemata and leaves out the system ones.
TEST_F(MetadataServerTest, EveryDatabaseMeansTheServersOwnWithoutTheSystemSchemata) {
  if (!Connect()) GTEST_SKIP() << "MERROW_TEST_MYSQL_HOST not set";
  ASSERT_TRUE(Exec("CREATE DATABASE IF NOT EXISTS merrow_meta_src").ok());
  // Connect() is needed only so that the service can list the server's databases. With the
  // recorder back in place the dump command is captured and not run.
  server_ = NewMysqldServer(cap_.logger(), recorder_, std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), base::RealClock(),
                            sleeper_);
  auto r = server_->BackupMetadata(ctx_, BackupReq(12, "*"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::vector<std::string> names = Names(*r);
  EXPECT_THAT(names, ::testing::Contains("merrow_meta_src"));
  for (const char* system : {"mysql", "information_schema", "performance_schema", "sys"}) {
    EXPECT_THAT(names, ::testing::Not(::testing::Contains(system)));
  }
  // The schema dump is the first command. Its arguments after the fixed part must equal the
  // replied names without the last one, which is "users" and not a database.
  const std::vector<std::string> dump = recorder_->Runs().front();
  EXPECT_EQ(std::vector<std::string>(dump.begin() + kDumpArgs.size(), dump.end()),
            std::vector<std::string>(names.begin(), names.end() - 1));
}

// The client reports a failed statement of a sourced file and goes on to
// exit 0; the restore must not count that as success.
TEST_F(MetadataServerTest, AFailingStatementFailsTheRestore) {
  if (!Connect()) GTEST_SKIP() << "MERROW_TEST_MYSQL_HOST not set";
  Put(Staging(13) + "/schemata.sql",
      "CREATE DATABASE IF NOT EXISTS merrow_meta_fail;\n"
      "CREATE TABLE merrow_meta_fail.a (x INT);\n"
      "CREATE TABLE merrow_meta_fail.b (x INT REFERENCES no_such_syntax(;\n"
      "CREATE TABLE merrow_meta_fail.c (x INT);\n");
  const grpc::Status st = StatusOf(server_->RestoreMetadata(ctx_, RestoreReq(13)));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st.error_message(), StartsWith("failed to restore MySQL metadata; reason: 1 statement(s) failed"));
  EXPECT_THAT(st.error_message(), HasSubstr("ERROR 1064 (42000) at line 3 in file: '" + Staging(13) + "/schemata.sql'"));

  // The same for a legacy per-database file and for the users dump.
  Put(Staging(14) + "/merrow_meta_fail.sql", "CREATE TABLE d (x INT);\nINSERT INTO no_such_table VALUES (1);\n");
  // Backup 14 has no schemata.sql, so the file named after the database is used. Its first
  // statement works and its second fails, and the message has to name the database concerned.
  const grpc::Status legacy =
      StatusOf(server_->RestoreMetadata(ctx_, RestoreReq(14, {"merrow_meta_fail", "users"})));
  EXPECT_EQ(legacy.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(legacy.error_message(),
              StartsWith("failed restoring MySQL metadata from older merrow version (< 0.8.x); reason: could not "
                         "restore schema for database merrow_meta_fail; reason: 1 statement(s) failed"));
  // The real client quotes the hash of the second statement in its message;
  // the answer keeps only the heads of the error lines.
  const std::string hash = "*6BB4837EB74329105EE4568DDA7DC67ED2CA2AD9";
  Put(Staging(14) + "/users.sql", "GRANT SELECT ON *.* TO 'merrow_meta_nobody'@'%';\n"
                                  "CREATE USER 'merrow_meta_h'@'%' IDENTIFIED BOGUS AS '" + hash + "';\n");
  const grpc::Status users = StatusOf(server_->RestoreBackedUpUsers(ctx_, Backup(14)));
  EXPECT_EQ(users.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(users.error_message(), HasSubstr("could not restore MySQL users; reason: 2 statement(s) failed"));
  EXPECT_THAT(users.error_message(), ::testing::EndsWith(": ERROR 1133 (28000) at line 1; ERROR 1064 (42000) at line 2"));
  for (const std::string& line : cap_.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(hash)));
}

// The older layout: DROP TABLE statements removed and CREATE TABLE made
// IF NOT EXISTS before the file is sourced, so existing tables and their
// rows survive.
TEST_F(MetadataServerTest, LegacyRestoreKeepsExistingTables) {
  if (!Connect()) GTEST_SKIP() << "MERROW_TEST_MYSQL_HOST not set";
  // The row with 7 marks the existing table. If the file's DROP TABLE were carried out, the table
  // would come back empty.
  for (const char* s : {"DROP DATABASE IF EXISTS merrow_meta_legacy", "CREATE DATABASE merrow_meta_legacy",
                        "CREATE TABLE merrow_meta_legacy.t (x INT)", "INSERT INTO merrow_meta_legacy.t VALUES (7)"}) {
    ASSERT_TRUE(Exec(s).ok()) << s;
  }
  // `t` exists already and `u` does not, so one table must be kept and the other created. The
  // view's text holds both phrases in the middle of a line, where the edits must not touch them.
  Put(Staging(15) + "/merrow_meta_legacy.sql",
      "DROP TABLE IF EXISTS `t`;\nCREATE TABLE `t` (x INT);\nDROP TABLE IF EXISTS `u`;\nCREATE TABLE `u` (y INT);\n"
      "CREATE VIEW `w` AS SELECT 'DROP TABLE t; CREATE TABLE z' AS c;\n");
  auto r = server_->RestoreMetadata(ctx_, RestoreReq(15, {"merrow_meta_legacy"}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_THAT(Column("SELECT x FROM merrow_meta_legacy.t", 0), ElementsAre("7"));
  EXPECT_THAT(Column("SHOW TABLES FROM merrow_meta_legacy", 0), ElementsAre("t", "u", "w"));
  EXPECT_THAT(Column("SELECT c FROM merrow_meta_legacy.w", 0), ElementsAre("DROP TABLE t; CREATE TABLE z"));
  // The edits change the staged file itself. A removed DROP TABLE statement leaves its line break
  // behind, hence the empty lines.
  EXPECT_EQ(ut::ReadFile(Staging(15) + "/merrow_meta_legacy.sql"),
            "\nCREATE TABLE IF NOT EXISTS `t` (x INT);\n\nCREATE TABLE IF NOT EXISTS `u` (y INT);\n"
            "CREATE VIEW `w` AS SELECT 'DROP TABLE t; CREATE TABLE z' AS c;\n");
}

// A legacy database name is an identifier of the client's "use": a blank
// must not cut it short (restoring into `merrow_meta_q`), and a "#" must not
// turn the rest of the command into a comment (restoring nothing) while the
// call answers success.
TEST_F(MetadataServerTest, LegacyRestoreUsesTheWholeDatabaseName) {
  if (!Connect()) GTEST_SKIP() << "MERROW_TEST_MYSQL_HOST not set";
  // merrow_meta_q exists as a decoy: a name cut off at the blank or at the "#" would select it,
  // and the table would turn up there without any error.
  for (const char* s : {"DROP DATABASE IF EXISTS merrow_meta_q", "DROP DATABASE IF EXISTS `merrow_meta_q x`",
                        "DROP DATABASE IF EXISTS `merrow_meta_q#x`", "CREATE DATABASE merrow_meta_q",
                        "CREATE DATABASE `merrow_meta_q x`", "CREATE DATABASE `merrow_meta_q#x`"}) {
    ASSERT_TRUE(Exec(s).ok()) << s;
  }
  Put(Staging(16) + "/merrow_meta_q x.sql", "CREATE TABLE `t` (x INT);\n");
  auto r = server_->RestoreMetadata(ctx_, RestoreReq(16, {"merrow_meta_q x"}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_THAT(Column("SHOW TABLES FROM `merrow_meta_q x`", 0), ElementsAre("t"));
  // An empty matcher list demands that no table at all was created in the decoy.
  EXPECT_THAT(Column("SHOW TABLES FROM merrow_meta_q", 0), ElementsAre());

  // The client cannot source a path holding "#" from this command; the
  // restore must then fail, not answer success having restored nothing.
  Put(Staging(17) + "/merrow_meta_q#x.sql", "CREATE TABLE `t` (x INT);\n");
  const grpc::Status hash = StatusOf(server_->RestoreMetadata(ctx_, RestoreReq(17, {"merrow_meta_q#x"})));
  EXPECT_EQ(hash.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(hash.error_message(), HasSubstr("could not restore schema for database merrow_meta_q#x"));
  // The table must not have landed in the decoy either, so the failed restore left no trace under
  // the shortened name.
  EXPECT_THAT(Column("SHOW TABLES FROM merrow_meta_q", 0), ElementsAre());
}

}  // namespace
}  // namespace merrow::mysqlds
