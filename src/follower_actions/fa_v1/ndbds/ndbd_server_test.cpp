/*
 * Drives the data node service through its public calls and checks the reply, the gRPC status, and
 * the files or commands each call leaves behind. One fixture puts a shell script named systemctl
 * in front of PATH and uses the real executor, so Start and Stop run a process and edit a real
 * environment file. The other swaps in an executor that records ndb_restore runs, and feeds
 * uploads and downloads from a local directory or from an in-memory store with switchable
 * failures. Both work below a temporary directory and point the configuration at it in SetUp,
 * before the server is built. Errors are turned into statuses with grpctools::StatusFromError,
 * because whether a failure is plain or carries a status code is part of what is checked.
 */
#include "follower_actions/fa_v1/ndbds/ndbd_server.h"

#include <gmock/gmock.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "follower_actions/fa_v1/common/node_service.h"
#include "grpctools/status.h"
#include "proto/fa_v1.pb.h"
#include "sinks/docker_sink.h"
#include "sinks/sink_factory.h"
#include "sinks/testing/fake_sink.h"
#include "testing/eventually.h"
#include "utils/executor.h"
#include "utils/testing/files.h"

namespace merrow::ndbds {
namespace {

namespace ut = utils::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starting contents of the environment file. A successful Start with node 3 and initial set
// changes all four values, so a key left unwritten shows up, and the refusal test compares the
// file with this whole text.
constexpr const char* kEnvFile =
    "SERVICE_NAME=old\n"
    "INITIAL_START=\n"
    "MGM_CONN_STRING=old:1186\n"
    "NDB_NDBD_NODE_ID=1\n";

// systemctl stand-in: appends its arguments as one line to state/systemctl,
// fails while state/fail exists.
class NdbdServerTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  void SetUp() override {
    bin_ = dir_ / "bin";
    ::mkdir(bin_.c_str(), 0755);
    ::mkdir((dir_ / "data").c_str(), 0755);
    // The arguments are logged before the check for the fail file, so a run that fails still
    // leaves its line. In "start ndbmtd" the second argument is the unit, which gives the output
    // "Job for ndbmtd.service failed".
    ut::WriteScript(bin_, "systemctl",
                    "echo \"$*\" >>" + (dir_ / "systemctl") + "\nif [ -f " + (dir_ / "fail") +
                        " ]; then echo \"Job for $2.service failed\"; exit 1; fi\n");
    // The executor has to find systemctl through PATH, so bin_ must come first before any call is
    // made. The failure text checked further down names bin_/systemctl, which shows that the
    // script was the one that ran.
    path_ = std::make_unique<ut::PathPrepend>(bin_);
    config_.Set(configuration::NDBD_ENV_VARIABLES_FILE, dir_ / "ndbd.env");
    config_.Set(configuration::VIRELO_DATA_DIR, dir_ / "data");
    // This directory is named but not created: only its parent data exists, so Start has to make
    // it and the test can check the mode it chose.
    config_.Set(configuration::VIRELO_DATA_DIR_NDBD, dir_ / "data/ndbd");
    ut::WriteFile(dir_ / "ndbd.env", kEnvFile);
    const base::LoggerPtr log = base::Logger::NewNop();
    // A real SystemExecutor, because the unit commands have to reach the script. The sink factory
    // is needed for construction; the tests of this fixture call no backup method.
    server_ =
        NewNdbdServer(log, std::make_shared<utils::SystemExecutor>(log), std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()));
  }

  // Builds a start request without checking anything, so the refusal cases can pass values out of
  // range.
  static ::fa_v1::StartNdbdParams Params(int32_t node, std::string conn, bool initial) {
    ::fa_v1::StartNdbdParams p;
    p.set_nodeid(node);
    p.set_mgmconnectionstring(std::move(conn));
    p.set_initial(initial);
    return p;
  }

  // Declared before path_ and server_, so it is destroyed after them: the directory outlasts the
  // PATH entry that points into it.
  ut::TempDir dir_;
  std::string bin_;
  std::unique_ptr<ut::PathPrepend> path_;
  std::shared_ptr<NdbdServer> server_;
  const base::ContextPtr ctx_ = base::Context::Background();
};

// Two starts in a row: the first must create the data directory and fill in every key, the second
// must replace the values again but keep the directory as it finds it.
TEST_F(NdbdServerTest, StartRewritesTheEnvironmentFileAndStartsTheUnit) {
  auto r = server_->Start(ctx_, Params(3, "10.0.0.1:1186,10.0.0.2:1186", true));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->message(), "Successfully started ndbd service");
  EXPECT_EQ(ut::ReadFile(dir_ / "ndbd.env"),
            "SERVICE_NAME=ndbmtd\nINITIAL_START=1\nMGM_CONN_STRING=10.0.0.1:1186,10.0.0.2:1186\nNDB_NDBD_NODE_ID=3\n");
  // One line means that one Start ran systemctl once, with the unit name and no further arguments.
  EXPECT_EQ(ut::ReadFile(dir_ / "systemctl"), "start ndbmtd\n");
  // The mask 07777 drops the file type and keeps the permission bits together with setuid, setgid
  // and sticky, so an unexpected special bit would also fail the comparison.
  EXPECT_EQ(ut::LstatOf(dir_ / "data/ndbd").st_mode & 07777, 0750u);

  // A second start finds the directory and leaves it.
  ASSERT_EQ(::chmod((dir_ / "data/ndbd").c_str(), 0700), 0);
  // The mode was just changed to 0700, which differs from the 0750 of a new directory; a Start
  // that set the mode again would be noticed below. The entry mgm-2 has no port and must be
  // written as given, without one being added.
  r = server_->Start(ctx_, Params(4, "mgm-1.example:1186,mgm-2", false));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Without the initial flag the value is left empty, not written as 0 or false, while the key
  // itself stays in the file.
  EXPECT_EQ(ut::ReadFile(dir_ / "ndbd.env"),
            "SERVICE_NAME=ndbmtd\nINITIAL_START=\nMGM_CONN_STRING=mgm-1.example:1186,mgm-2\nNDB_NDBD_NODE_ID=4\n");
  EXPECT_EQ(ut::LstatOf(dir_ / "data/ndbd").st_mode & 07777, 0700u);
}

// Each request has one bad field and must be turned down before the first side effect: no edit of
// the environment file, no data directory, no unit command.
TEST_F(NdbdServerTest, ConfigurationRefusalsAnswerInternalAndChangeNothing) {
  struct Case {
    ::fa_v1::StartNdbdParams params;
    // Start of the description that follows "desc = ". It is matched as a prefix, so a case may
    // stop at "is not" and leave the rest of the sentence open.
    std::string reason;
  };
  // The node ids 0, -1 and 256 lie just outside 1 to 255, and the ports 0 and 65536 just outside 1
  // to 65535. The NUL case passes the length 10 (8 characters of address, the NUL and the x),
  // since a string built from the bare literal would end at the NUL. A trailing comma counts as a
  // further, empty entry and is refused.
  const Case cases[] = {
      {Params(0, "10.0.0.1:1186", true), "nodeId cannot be 0"},
      {Params(-1, "10.0.0.1:1186", true), "nodeId -1 is outside 1 to 255"},
      {Params(256, "10.0.0.1:1186", true), "nodeId 256 is outside 1 to 255"},
      {Params(3, "", true), "mgmConnectionString cannot be empty"},
      {Params(3, "10.0.0.1:1186\nINITIAL_START=1", false),
       "mgmConnectionString cannot hold a line break or NUL character"},
      {Params(3, std::string("10.0.0.1\0x", 10), false), "mgmConnectionString cannot hold a line break"},
      {Params(3, "h$1:1186", false), "mgmConnectionString entry \"h$1:1186\" is not a host name or IPv4"},
      {Params(3, "10.0.0.1:1186,[fd00::2]:1186", false),
       "mgmConnectionString entry \"[fd00::2]:1186\" is an IPv6 address"},
      {Params(3, "fd00::2", false), "mgmConnectionString entry \"fd00::2\" is an IPv6 address"},
      {Params(3, "10.0.0.1:1186,", false), "mgmConnectionString entry \"\" is not"},
      {Params(3, "10.0.0.1:0", false), "mgmConnectionString entry \"10.0.0.1:0\" is not"},
      {Params(3, "10.0.0.1:65536", false), "mgmConnectionString entry \"10.0.0.1:65536\" is not"},
      {Params(3, "10.0.0.1:1186 --initial", false), "mgmConnectionString entry \"10.0.0.1:1186 --initial\" is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto r = server_->Start(ctx_, c.params);
    ASSERT_FALSE(r.ok());
    const grpc::Status st = grpctools::StatusFromError(r.error());
    // The outer code is Internal although the text still carries InvalidArgument: Start wraps the
    // status of Configure as text, so the caller does not see the inner code as the status.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_THAT(st.error_message(),
                StartsWith("failed to configure ndbd; reason: rpc error: code = InvalidArgument desc = " + c.reason));
  }
  // Checked once after the loop, which is enough because a change made by any of the cases would
  // still be there.
  EXPECT_EQ(ut::ReadFile(dir_ / "ndbd.env"), kEnvFile);
  EXPECT_EQ(ut::ListDir(dir_ / "data"), std::vector<std::string>{});
  // The script creates the file systemctl on its first run. Its absence from this list shows that
  // no refused request got as far as starting the unit.
  EXPECT_EQ(ut::ListDir(dir_.path()), (std::vector<std::string>{"bin", "data", "ndbd.env"}));
}

// Configuration succeeds here and the unit command fails, so the error has no status of its own
// and reaches the caller as Unknown, unlike the Internal of a configuration failure.
TEST_F(NdbdServerTest, UnitFailuresArePlainErrors) {
  // From here until the unlink below, each run of the script prints its message and exits with 1.
  ut::WriteFile(dir_ / "fail", "");
  auto start = server_->Start(ctx_, Params(3, "10.0.0.1:1186", false));
  ASSERT_FALSE(start.ok());
  grpc::Status st = grpctools::StatusFromError(start.error());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  // The text joins the resolved command line and the output of the process, so the operator sees
  // what systemctl itself said.
  EXPECT_THAT(st.error_message(), StartsWith("failed to start ndbd; reason: failed exec command " + bin_ +
                                             "/systemctl start ndbmtd; output: Job for ndbmtd.service failed"));

  auto stop = server_->Stop(ctx_, {});
  ASSERT_FALSE(stop.ok());
  st = grpctools::StatusFromError(stop.error());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(st.error_message(), StartsWith("failed to stop ndbd; reason: failed exec command"));

  ::unlink((dir_ / "fail").c_str());
  auto ok = server_->Stop(ctx_, {});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->message(), "Successfully stopped ndbd service");
  // Three lines for the failed start, the failed stop and the stop that worked: a failing command
  // is run once and not tried again.
  EXPECT_EQ(ut::ReadFile(dir_ / "systemctl"), "start ndbmtd\nstop ndbmtd\nstop ndbmtd\n");
}

// The container mode against a real supervisord (scripts/test-servers.sh).
TEST_F(NdbdServerTest, ContainerModeThroughSupervisord) {
  const char* bin = std::getenv("MERROW_TEST_SUPERVISOR_BIN");
  if (bin == nullptr) GTEST_SKIP() << "MERROW_TEST_SUPERVISOR_BIN not set";
  // Local to this test and placed in front of the fixture's own entry; PATH goes back when the
  // test ends.
  ut::PathPrepend supervisor(bin);
  // The server already exists at this point, so this relies on the mode being read when a call is
  // made rather than in the constructor.
  config_.Set(configuration::DOCKER_TEST, true);
  const std::string ctl = std::string(bin) + "/supervisorctl status virelo:ndbmtd";
  // Asks supervisord itself instead of trusting the reply of the server. If popen fails the text
  // stays empty, and the HasSubstr checks then fail. Lines longer than the buffer arrive in pieces
  // and are joined again.
  auto status = [&] {
    std::string out;
    if (FILE* p = ::popen(ctl.c_str(), "r")) {
      char buf[256];
      while (::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      ::pclose(p);
    }
    return out;
  };

  auto r = server_->Start(ctx_, Params(3, "10.0.0.1:1186", true));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_THAT(status(), HasSubstr("RUNNING"));
  auto s = server_->Stop(ctx_, {});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_THAT(status(), HasSubstr("STOPPED"));
  // Container mode must not fall back to systemctl: its log holds nothing after a full start and
  // stop.
  EXPECT_EQ(ut::ReadFile(dir_ / "systemctl"), "");
}

// Backups against the local-directory sink below dir_/sink, with the native
// backups in dir_/local/BACKUP-<id> and the staging root dir_/staging;
// ndb_restore goes to a recording executor that fails the runs whose
// arguments hold `failOn`.
class NdbdBackupTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  class Recorder : public utils::EmptySystemExecutor {
   public:
    std::string failOn;
    // The base class is called first, so a run that is made to fail is still recorded and can be
    // compared later. Then only the status is replaced.
    utils::CommandOutput Execute(const utils::SystemCommand& cmd, bool combineOutput) override {
      utils::CommandOutput out = EmptySystemExecutor::Execute(cmd, combineOutput);
      for (const std::string& a : cmd.GetArguments()) {
        // Compares whole arguments: "--nodeid=3" fails node 3 but would leave "--nodeid=30" alone.
        // While failOn is empty the answer of the base class stands.
        if (!failOn.empty() && a == failOn) out.status = base::Error("exit status 1");
      }
      return out;
    }
  };

  void SetUp() override {
    config_.SetIsUnitTest(true);
    // This target is set through a free function and not held by the fixture, so TearDown has to
    // clear it; otherwise a later test would still be given this directory.
    sinks::SetDockerSinkBaseTargetForTesting(dir_ / "sink");
    config_.Set(configuration::BACKUP_STAGING_DIRECTORY, dir_ / "staging");
    // The %d stands for the backup id: backup 7 lies in local/BACKUP-7.
    config_.Set(configuration::VIRELO_BACKUP_BASE_DIR, dir_ / "local/BACKUP-%d");
    // The server shares recorder_ with the fixture, so a test can set failOn or read the recorded
    // runs after the server has been built.
    server_ = NewNdbdServer(base::Logger::NewNop(), recorder_, std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()));
  }
  void TearDown() override {
    sinks::SetDockerSinkBaseTargetForTesting(std::nullopt);
  }

  // The staging directories of backup `id`'s nodes, as a download makes them.
  void Stage(uint32_t id, std::vector<int32_t> nodes) {
    for (int32_t n : nodes) {
      // Uses the helper of the service instead of a plain mkdir, because the restore phases check
      // owner and mode of the staged directories. Stage(5, {2, 3}) gives staging/backup-5/virelo/2
      // and staging/backup-5/virelo/3.
      auto made = fa_v1::common::PrepareStagingDirectory(id, "virelo/" + std::to_string(n));
      // A failed ASSERT leaves Stage but not the calling test, which goes on and may then report
      // further failures that follow from this one.
      ASSERT_TRUE(made.ok()) << made.error().Text();
    }
  }
  void Put(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ut::WriteFile(path, data);
  }
  // The parameters can be replaced so that a test can hand over text that is not JSON; the default
  // is enough for the uploads and downloads here.
  static ::fa_v1::BackupParams Backup(uint32_t id, std::string params = R"({"TestParameter":"t"})") {
    ::fa_v1::BackupParams b;
    b.set_backupid(id);
    b.set_sinktype("DOCKER");
    b.set_sinkparameters(std::move(params));
    return b;
  }
  static ::fa_v1::PrepareRestoreParams Prepare(const ::fa_v1::BackupParams& b, std::vector<int32_t> nodes) {
    ::fa_v1::PrepareRestoreParams p;
    *p.mutable_backupparams() = b;
    // Keeps order and duplicates, which matters to the callers: one test passes {1, 2, 1}, and the
    // metadata and index phases work from the first id.
    for (int32_t n : nodes) p.add_backupnodeids(n);
    return p;
  }
  static ::fa_v1::RestoreBackupParams Restore(uint32_t id, std::vector<int32_t> nodes) {
    ::fa_v1::RestoreBackupParams r;
    *r.mutable_prepareparams() = Prepare(Backup(id), std::move(nodes));
    r.set_mgmconnectionstring("10.0.0.1:1186");
    return r;
  }
  // Flattens each recorded command into one list, the executable first and then its arguments, in
  // the order of execution, so a whole sequence can be compared at once.
  std::vector<std::vector<std::string>> Runs() const {
    std::vector<std::vector<std::string>> runs;
    for (const utils::SystemCommand& c : recorder_->Executed()) {
      std::vector<std::string> run{*c.GetExecutable()};
      run.insert(run.end(), c.GetArguments().begin(), c.GetArguments().end());
      runs.push_back(run);
    }
    return runs;
  }
  // The part of the command line that all phases share; the phase arguments are appended by the
  // tests. Node 2 of backup 5 gives --nodeid=2, --backupid=5 and a path ending in
  // staging/backup-5/virelo/2. The comparison is by position, so the order here is part of the
  // check.
  std::vector<std::string> RestoreArgs(int32_t node, uint32_t id) const {
    return {"/srv/brim/mysql/bin/ndb_restore", "--ndb-connectstring=10.0.0.1:1186",
            "--nodeid=" + std::to_string(node), "--backupid=" + std::to_string(id),
            "--backup-path=" + dir_ / "staging/backup-" + std::to_string(id) + "/virelo/" + std::to_string(node)};
  }
  // Gives the status a caller would see. An error without a code of its own comes out as Unknown,
  // which is how the tests tell plain errors from Internal and InvalidArgument.
  static grpc::Status StatusOf(const base::Result<::fa_v1::GenericReply>& r) {
    return r.ok() ? grpc::Status::OK : grpctools::StatusFromError(r.error());
  }

  ut::TempDir dir_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<NdbdServer> server_;
  const base::ContextPtr ctx_ = base::Context::Background();
};

// The request asks for a purge from the start and is sent twice unchanged: first with the target
// blocked, then with it free. The second call can work only because the failed one kept the local
// files.
TEST_F(NdbdBackupTest, UploadPurgesOnlyAfterAWholeUpload) {
  Put(dir_ / "local/BACKUP-7/BACKUP-7.1.ctl", "ctl");
  Put(dir_ / "local/BACKUP-7/sub/BACKUP-7-0.1.Data", "data");
  ::fa_v1::UploadBackupParams req;
  *req.mutable_backupparams() = Backup(7);
  req.set_nodeid(1);
  req.set_purgelocal(true);

  // The target's parent is a file: the upload fails and the local copy stays.
  Put(dir_ / "sink/7", "not a directory");
  auto failed = server_->UploadBackup(ctx_, req);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(StatusOf(failed).error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(failed.error().Text(), StartsWith("could not sync local Virelo backup to remote sink; reason: "));
  EXPECT_EQ(ut::ReadFile(dir_ / "local/BACKUP-7/BACKUP-7.1.ctl"), "ctl");

  ::unlink((dir_ / "sink/7").c_str());
  auto r = server_->UploadBackup(ctx_, req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The operator / binds more tightly than +, so each path is completed before it is joined to the
  // text. The target ends in the backup id, virelo and the node id.
  EXPECT_EQ(r->message(), "Successfully synced backup " + dir_ / "local/BACKUP-7" + " to " + dir_ / "sink/7/virelo/1");
  EXPECT_EQ(ut::ReadFile(dir_ / "sink/7/virelo/1/BACKUP-7.1.ctl"), "ctl");
  EXPECT_EQ(ut::ReadFile(dir_ / "sink/7/virelo/1/sub/BACKUP-7-0.1.Data"), "data");
  // The purge takes the whole directory, including the subdirectory, and not just the files that
  // were copied.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "local/BACKUP-7"));
}

TEST_F(NdbdBackupTest, DeleteRemovesTheLocalBackupAndNeverTheRootOrWorkingDirectory) {
  Put(dir_ / "local/BACKUP-3/a/b", "x");
  auto r = server_->DeleteBackup(ctx_, Backup(3));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->message(), "Successfully deleted local Virelo backup");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "local/BACKUP-3"));
  // A backup that is not there counts as deleted.
  r = server_->DeleteBackup(ctx_, Backup(4));
  ASSERT_TRUE(r.ok()) << r.error().Text();

  // A pattern that names the working directory: refused, nothing removed.
  Put(dir_ / "cwd/keep", "k");
  // The working directory belongs to the whole process, so the old one is remembered here and set
  // again after the loop, before later tests run.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_ / "cwd");
  // None of these patterns holds a %d, so the backup id has no influence on the path and the
  // delete would hit the working directory itself.
  for (const char* pattern : {".", "", "./"}) {
    SCOPED_TRACE(pattern);
    config_.Set(configuration::VIRELO_BACKUP_BASE_DIR, pattern);
    r = server_->DeleteBackup(ctx_, Backup(3));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), StartsWith("failed to delete local backup; reason: refusing to remove"));
  }
  std::filesystem::current_path(before);
  EXPECT_EQ(ut::ReadFile(dir_ / "cwd/keep"), "k");
}

// Besides the wanted files the sink holds two that must stay there: node 3 of the same backup,
// which is not asked for, and backup 70, whose id begins with the same digit as 7.
TEST_F(NdbdBackupTest, PrepareDownloadsEachNodeOnceIntoItsStagingDirectory) {
  Put(dir_ / "sink/7/virelo/1/BACKUP-7.1.ctl", "one");
  Put(dir_ / "sink/7/virelo/2/BACKUP-7.2.ctl", "two");
  Put(dir_ / "sink/7/virelo/3/BACKUP-7.3.ctl", "three");
  Put(dir_ / "sink/70/virelo/1/BACKUP-70.1.ctl", "other backup");
  auto r = server_->PrepareRestoreData(ctx_, Prepare(Backup(7), {1, 2, 1}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->message(), "Successfully prepared ndbd for restoring a backup");
  // Backup 70 would appear here if the source were matched by the prefix 7 instead of the whole
  // path component.
  EXPECT_EQ(ut::ListDir(dir_ / "staging"), std::vector<std::string>{"backup-7"});
  EXPECT_EQ(ut::ListDir(dir_ / "staging/backup-7/virelo"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ut::ReadFile(dir_ / "staging/backup-7/virelo/1/BACKUP-7.1.ctl"), "one");
  EXPECT_EQ(ut::ReadFile(dir_ / "staging/backup-7/virelo/2/BACKUP-7.2.ctl"), "two");
}

TEST_F(NdbdBackupTest, PrepareErrors) {
  // No nodes: done without reading the sink parameters.
  auto r = server_->PrepareRestoreData(ctx_, Prepare(Backup(7, "{not json"), {}));
  ASSERT_TRUE(r.ok()) << r.error().Text();

  // The same unreadable parameters as above, now with one node: a sink has to be built, so they
  // are read and the call fails with a plain error.
  r = server_->PrepareRestoreData(ctx_, Prepare(Backup(7, "{not json"), {1}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(StatusOf(r).error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(r.error().Text(), StartsWith("failed to download binary backup; reason: "));

}

TEST_F(NdbdBackupTest, PrepareAnswersTheFirstFailureWithoutWaitingForOtherDownloads) {
  // Node 1's download is held in the store until the test lets it go. Node
  // 2's staging directory cannot be made.
  auto store = std::make_shared<sinks::testing::FakeSinkFactory>();
  // Replaces the server from SetUp, so that downloads come from a store the test can hold back.
  server_ = NewNdbdServer(base::Logger::NewNop(), recorder_, store);
  store->Put(store->BaseTarget() + "/7/virelo/1/BACKUP-7.1.ctl", "one");
  store->Put(store->BaseTarget() + "/7/virelo/2/BACKUP-7.2.ctl", "two");
  Put(dir_ / "staging/backup-7/virelo/2", "a file in the way");
  store->Hold("CopyToLocal", true);

  // The call runs on a second thread so that the test can limit its waiting time; called directly,
  // a server that waited for node 1 would block the test for good.
  auto call = std::async(std::launch::async,
                         [&] { return server_->PrepareRestoreData(ctx_, Prepare(Backup(7), {1, 2})); });
  const bool answered = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The hold has to be lifted before the ASSERT below. The future of std::async waits in its
  // destructor for the call to end, so leaving the test with the download still held would hang
  // instead of reporting the failure.
  if (!answered) store->Hold("CopyToLocal", false);
  ASSERT_TRUE(answered) << "the call waited for the held download";
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(StatusOf(r).error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(r.error().Text(), "failed to download binary backup; reason: backup staging directory " +
                                 dir_ / "staging/backup-7/virelo/2" + " is a symbolic link or not a directory");
  // The held download ends with the call, and its sink is let go.
  EXPECT_TRUE(merrow::testing::Eventually([&] { return store->Built() == 2 && store->Destroyed() == 2; }));
  // Both sinks are gone by now, so no late write can upset this check. The hold was never lifted,
  // so the download of node 1 ended by being cancelled and not by finishing.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "staging/backup-7/virelo/1/BACKUP-7.1.ctl"));
}

// The service takes its sinks from the factory it is given: here the fake
// store, which shows what went where, fails on request and counts the sinks
// let go again.
TEST_F(NdbdBackupTest, BackupsGoThroughTheGivenSinkFactory) {
  auto store = std::make_shared<sinks::testing::FakeSinkFactory>();
  server_ = NewNdbdServer(base::Logger::NewNop(), recorder_, store);
  Put(dir_ / "local/BACKUP-7/BACKUP-7.1.ctl", "ctl");
  Put(dir_ / "local/BACKUP-7/sub/BACKUP-7-0.1.Data", "data");
  ::fa_v1::UploadBackupParams req;
  *req.mutable_backupparams() = Backup(7);
  req.set_nodeid(2);

  // The first of three tries with one request: no sink at all, then a sink whose copy fails, then
  // a whole upload. Each failure has its own prefix, which tells the two stages apart.
  store->FailGetSink(base::Error("no store"));
  auto r = server_->UploadBackup(ctx_, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "failed to construct backup Sink; reason: no store");
  store->FailGetSink(std::nullopt);
  store->Fail("CopyFilesToRemoteRecursive", base::Error("store down"));
  r = server_->UploadBackup(ctx_, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "could not sync local Virelo backup to remote sink; reason: store down");
  // A failed copy leaves nothing behind in the store, so the objects listed after the third try
  // come from that try alone.
  EXPECT_TRUE(store->Objects().empty());
  store->Fail("CopyFilesToRemoteRecursive", std::nullopt);
  r = server_->UploadBackup(ctx_, req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->message(), "Successfully synced backup " + dir_ / "local/BACKUP-7" + " to fake-sink/7/virelo/2");
  EXPECT_EQ(store->Objects(), (std::map<std::string, std::string>{
                                  {"fake-sink/7/virelo/2/BACKUP-7.1.ctl", "ctl"},
                                  {"fake-sink/7/virelo/2/sub/BACKUP-7-0.1.Data", "data"},
                              }));

  // The restore preparation reads each node's files back with a sink of its own.
  store->Put("fake-sink/7/virelo/3/BACKUP-7.3.ctl", "three");
  auto p = server_->PrepareRestoreData(ctx_, Prepare(Backup(7), {2, 3}));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // This file came from the upload above, so the subdirectory has survived the way into the store
  // and back.
  EXPECT_EQ(ut::ReadFile(dir_ / "staging/backup-7/virelo/2/sub/BACKUP-7-0.1.Data"), "data");
  EXPECT_EQ(ut::ReadFile(dir_ / "staging/backup-7/virelo/3/BACKUP-7.3.ctl"), "three");
  store->Fail("CopyToLocal", base::Error("store down"));
  p = server_->PrepareRestoreData(ctx_, Prepare(Backup(7), {2, 3}));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "failed to download binary backup; reason: store down");

  // One sink per upload and per node, each let go again on every way out
  // (a download task may end just after the call has answered).
  EXPECT_TRUE(testing::Eventually(
      [&] { return store->Requests().size() == 7 && store->Destroyed() == store->Built(); }));
  // Seven requests, each for backup 7: three uploads and two preparations of two nodes each, 3 + 2
  // * 2.
  EXPECT_EQ(store->Requests(), std::vector<uint32_t>(7, 7));
  // One fewer than the requests, because the first upload was refused a sink: two uploads and four
  // downloads.
  EXPECT_EQ(store->Built(), 6);
  EXPECT_EQ(store->Destroyed(), 6);
}

TEST_F(NdbdBackupTest, RestorePhasesRunNdbRestoreOnTheStagedCopy) {
  Stage(5, {2, 3});
  auto meta = server_->RestoreMetadata(ctx_, Restore(5, {2, 3}));
  ASSERT_TRUE(meta.ok()) << meta.error().Text();
  EXPECT_EQ(meta->message(), "Successfully restored Virelo metadata");
  auto data = server_->RestoreData(ctx_, Restore(5, {2, 3}));
  ASSERT_TRUE(data.ok()) << data.error().Text();
  EXPECT_EQ(data->message(), "Successfully restored backup on ndbd");
  auto idx = server_->RebuildIndexes(ctx_, Restore(5, {2, 3}));
  ASSERT_TRUE(idx.ok()) << idx.error().Text();
  EXPECT_EQ(idx->message(), "Successfully rebuilt indexes");

  // Appends the phase arguments to the shared ones, which also fixes that they come last on the
  // command line.
  auto with = [&](int32_t node, std::vector<std::string> phase) {
    std::vector<std::string> args = RestoreArgs(node, 5);
    args.insert(args.end(), phase.begin(), phase.end());
    return args;
  };
  // Four runs for three calls: metadata and indexes use the first node, 2, while the data phase
  // runs for 2 and then 3. The list would also show an additional run or one out of order.
  EXPECT_EQ(Runs(), (std::vector<std::vector<std::string>>{
                        with(2, {"--restore-meta", "--disable-indexes"}),
                        with(2, {"--restore-data"}),
                        with(3, {"--restore-data"}),
                        with(2, {"--rebuild-indexes"}),
                    }));
  const std::vector<utils::SystemCommand> cmds = recorder_->Executed();
  // The indexes follow the list above: 0 is the metadata run, 1 and 2 are the data runs and 3 is
  // the index run. The data phase logs all its output, the other two log stderr only.
  EXPECT_EQ(cmds[0].GetOutputOption(), utils::OutputOption::LogStderrOnly);
  EXPECT_EQ(cmds[1].GetOutputOption(), utils::OutputOption::LogAllOutput);
  EXPECT_EQ(cmds[3].GetOutputOption(), utils::OutputOption::LogStderrOnly);
}

TEST_F(NdbdBackupTest, RestoreDataStopsAtTheFirstFailingNode) {
  Stage(5, {3, 4});
  recorder_->failOn = "--nodeid=3";
  auto r = server_->RestoreData(ctx_, Restore(5, {3, 4}));
  ASSERT_FALSE(r.ok());
  grpc::Status st = StatusOf(r);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "failed to restore binary backup; reason: could not restore binary backup from " +
                                    dir_ / "staging/backup-5/virelo/3" + "; reason: exit status 1");
  std::vector<std::string> node3 = RestoreArgs(3, 5);
  node3.push_back("--restore-data");
  // The failed run of node 3 is recorded and node 4 does not appear, so the loop ended there
  // instead of trying the remaining nodes.
  EXPECT_EQ(Runs(), std::vector<std::vector<std::string>>{node3});

  // From here the failure is tied to the phase argument and no longer to a node, so the same
  // recorder can fail the two phases that run once.
  recorder_->failOn = "--restore-meta";
  st = StatusOf(server_->RestoreMetadata(ctx_, Restore(5, {3})));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st.error_message(), StartsWith("failed to restore Virelo metadata; reason: failed to restore-meta; reason "));
  recorder_->failOn = "--rebuild-indexes";
  st = StatusOf(server_->RebuildIndexes(ctx_, Restore(5, {3})));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st.error_message(), StartsWith("failed to rebuild indexes after restoring Virelo backup; reason: "
                                             "failed to rebuild-indexes; reason "));
}

// Starts each time from a well-formed request and spoils one part, so the message can be traced to
// a single check.
TEST_F(NdbdBackupTest, RestoreRequestChecksRunNothing) {
  ::fa_v1::RestoreBackupParams noPrepare;
  ::fa_v1::RestoreBackupParams noBackup = Restore(5, {1});
  noBackup.mutable_prepareparams()->clear_backupparams();
  ::fa_v1::RestoreBackupParams noId = Restore(0, {1});
  ::fa_v1::RestoreBackupParams noNodes = Restore(5, {});
  // The connection string becomes an argument of ndb_restore.
  ::fa_v1::RestoreBackupParams option = Restore(5, {1});
  option.set_mgmconnectionstring("10.0.0.1:1186 --no-binlog");
  ::fa_v1::RestoreBackupParams v6 = Restore(5, {1});
  v6.set_mgmconnectionstring("[fd00::1]:1186");
  struct Case {
    const ::fa_v1::RestoreBackupParams* req;
    std::string message;
  };
  const Case cases[] = {{&noPrepare, "PrepareParams cannot be nil"},
                        {&noBackup, "BackupParams cannot be nil"},
                        {&noNodes, "BackupNodeIds cannot be empty"},
                        {&option, "mgmConnectionString entry \"10.0.0.1:1186 --no-binlog\" is not a host name or "
                                  "IPv4 address with an optional :port"},
                        {&v6, "mgmConnectionString entry \"[fd00::1]:1186\" is an IPv6 address; node addresses "
                              "are IPv4 addresses or host names"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The three methods share one signature, so a list of member pointers can run each malformed
    // request through every restore phase and demand the same code and message.
    for (auto method : {&NdbdServer::RestoreMetadata, &NdbdServer::RestoreData, &NdbdServer::RebuildIndexes}) {
      const grpc::Status st = StatusOf(((*server_).*method)(ctx_, *c.req));
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(st.error_message(), c.message);
    }
  }
  // Only the data phase needs the backup id.
  const grpc::Status st = StatusOf(server_->RestoreData(ctx_, noId));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // A backup id of 0 counts as not given. Restore(0, {1}) is otherwise complete, so the id is the
  // one thing left to refuse.
  EXPECT_EQ(st.error_message(), "BackupId cannot be empty");
  // Covers all 16 refused calls, five requests through three phases and the one without an id:
  // none of them reached ndb_restore.
  EXPECT_TRUE(recorder_->Executed().empty());
}

// The staging root may be writable by every user (it is /tmp by default):
// a directory someone else made, or a link, in place of a backup's staging
// directory is refused by the download and by every restore phase, and
// ndb_restore never runs on it.
TEST_F(NdbdBackupTest, StagingThatAnotherUserPlantedIsRefused) {
  const std::string root = dir_ / "staging";
  std::filesystem::create_directories(root);
  // The same mode as a usual /tmp: everybody may create entries, but the sticky bit keeps users
  // from removing or renaming those of others. Set with chmod because the umask would trim the
  // mode of a new directory.
  ASSERT_EQ(::chmod(root.c_str(), 01777), 0);
  Put(dir_ / "sink/8/virelo/1/BACKUP-8.1.ctl", "ctl");
  Put(dir_ / "elsewhere/keep", "keep");
  // Giving a directory to another uid with chown needs root rights on Linux, so the two ownership
  // cases depend on the test running as root.
  const uid_t nobody = 65534;

  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;  // given backup-8's path
    std::string reason;
  };
  const Case cases[] = {
      {"backup directory of another user",
       [&](const std::string& b) {
         std::filesystem::create_directories(b + "/virelo/1");
         ASSERT_EQ(::chown(b.c_str(), nobody, nobody), 0);
       },
       "backup-8 is owned by uid 65534, not by the agent"},
      {"node directory of another user",
       [&](const std::string& b) {
         std::filesystem::create_directories(b + "/virelo/1");
         ::chmod(b.c_str(), 0700);
         // The backup directory above was set to 0700 and still belongs to the agent, so the owner
         // of the node directory is the only thing wrong and the check has to look below the top
         // level.
         ASSERT_EQ(::chown((b + "/virelo/1").c_str(), nobody, nobody), 0);
       },
       "virelo/1 is owned by uid 65534, not by the agent"},
      {"link to another directory",
       [&](const std::string& b) { ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), b.c_str()), 0); },
       "backup-8 is a symbolic link or not a directory"},
      {"directory open to everybody",
       [&](const std::string& b) {
         std::filesystem::create_directories(b + "/virelo/1");
         ASSERT_EQ(::chmod(b.c_str(), 0777), 0);
       },
       "backup-8 (mode 0777) may be written by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string b = root + "/backup-8";
    // Clears what the previous case planted. remove_all does not follow a symbolic link, so after
    // the link case the directory elsewhere keeps its file.
    std::filesystem::remove_all(b);
    c.plant(b);
    auto prepared = server_->PrepareRestoreData(ctx_, Prepare(Backup(8), {1}));
    ASSERT_FALSE(prepared.ok());
    EXPECT_THAT(prepared.error().Text(), HasSubstr(c.reason));
    // The download is refused first and must not have repaired or replaced the planted directory,
    // since each restore phase then has to find the same reason again.
    for (auto method : {&NdbdServer::RestoreMetadata, &NdbdServer::RestoreData, &NdbdServer::RebuildIndexes}) {
      auto r = ((*server_).*method)(ctx_, Restore(8, {1}));
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().Text(), HasSubstr(c.reason));
    }
    // In the link case a download that followed the link would have put its files here.
    EXPECT_EQ(ut::ListDir(dir_ / "elsewhere"), std::vector<std::string>{"keep"});
  }
  EXPECT_TRUE(recorder_->Executed().empty());

  // Without the sticky bit anybody could replace the agent's own directory.
  std::filesystem::remove_all(root + "/backup-8");
  // Only the sticky bit is taken away, and backup-8 was removed just before, so the refusal can
  // come from nothing but the root directory itself.
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  auto open = server_->PrepareRestoreData(ctx_, Prepare(Backup(8), {1}));
  ASSERT_FALSE(open.ok());
  EXPECT_THAT(open.error().Text(), HasSubstr("may be written by other users and has no sticky bit"));

  // A fresh download makes every directory the agent's own, 0700.
  ASSERT_EQ(::chmod(root.c_str(), 01777), 0);
  auto fresh = server_->PrepareRestoreData(ctx_, Prepare(Backup(8), {1}));
  ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
  for (const char* d : {"/backup-8", "/backup-8/virelo", "/backup-8/virelo/1"}) {
    EXPECT_EQ(ut::LstatOf(root + d).st_mode & 07777, 0700u) << d;
  }
  // With the root set back to 01777 the same request works and the file arrives, so the refusals
  // above came from the planted state and not from the request.
  EXPECT_EQ(ut::ReadFile(root + "/backup-8/virelo/1/BACKUP-8.1.ctl"), "ctl");
}

}  // namespace
}  // namespace merrow::ndbds
