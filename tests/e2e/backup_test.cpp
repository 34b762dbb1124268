// The road of an on-demand backup: three real agents on simulated database
// hosts (the container test mode, so that the simulated management server
// writes the native backup's files on the data-node hosts and the simulated
// ndb_restore checks and records what it restores) take a backup of their
// running cluster into S3 (the moto server) and one into the local-directory
// sink, the second after an upload that failed once; the SQL metadata comes
// from the test MariaDB server, reachable on 127.0.0.1 in the MySQL host's
// namespace as the dump tools expect. Each object of the layout is checked.
// The local backup is then deleted, and the S3 backup restored into a new
// deployment: fresh agents with an empty state whose first desired state
// names the backup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/format.h"
#include "road.h"
#include "sinks/s3_client.h"
#include "test_servers.h"

namespace merrow::e2e {
namespace {

using namespace std::chrono_literals;
using agent_state::Backup;
using agent_state::ReconciliationState;
namespace bp = agent_state::backup_parameters;
namespace fs = std::filesystem;
namespace s3 = sinks::s3;

constexpr auto kFormLimit = 120s;
constexpr auto kStartLimit = 300s;
constexpr auto kStepLimit = 240s;
// The local-directory sink's fixed place on this machine.
const std::string kLocalSink = "/home/sink";

class BackupRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = DatabaseRoad::CannotRun(); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = TestServersMissing(); !why.empty()) GTEST_SKIP() << why;
    std::random_device rd;
    const uint32_t r = rd() % 100000;
    tag_ = base::Sprintf("%05d", static_cast<int>(r));
    s3Id_ = 100000 + r;
    localId_ = 200000 + r;
    bucket_ = "merrow-e2e-backup-" + tag_;
    database_ = "e2e_backup_" + tag_;
    user_ = "e2e_backup_" + tag_;

    auto c = TestS3Client();
    ASSERT_TRUE(c.ok()) << c.error().Text();
    s3_ = *c;
    s3::Client::Call call;
    call.method = "PUT";
    call.bucket = bucket_;
    auto made = s3_->Send(base::Context::Background(), call);
    ASSERT_TRUE(made.ok() && made->Ok()) << (made.ok() ? made->body : made.error().Text());

    for (const std::string& s :
         {"CREATE DATABASE " + database_, "CREATE TABLE " + database_ + ".t (id INT PRIMARY KEY, v TEXT)",
          "CREATE VIEW " + database_ + ".tv AS SELECT id FROM " + database_ + ".t",
          "CREATE USER '" + user_ + "'@'%' IDENTIFIED BY 'pw-" + tag_ + "'",
          "GRANT SELECT ON " + database_ + ".* TO '" + user_ + "'@'%'"}) {
      auto done = TestSql(s);
      ASSERT_TRUE(done.ok()) << done.error().Text();
    }
  }
  void TearDown() override {
    if (database_.empty()) return;
    (void)TestSql("DROP DATABASE IF EXISTS " + database_);
    (void)TestSql("DROP USER IF EXISTS '" + user_ + "'@'%'");
    std::error_code ec;
    fs::remove_all(kLocalSink + "/" + std::to_string(localId_), ec);
  }

  // A road whose agents reach the moto server and whose MySQL host (0)
  // reaches the test MariaDB server on its own 127.0.0.1.
  std::unique_ptr<DatabaseRoad> Road() {
    RoadOptions options;
    options.detached = false;
    options.settings = {{"general.fallback-service-discovery", "false"}};
    options.prepare = ReachTestServers();
    auto made = DatabaseRoad::Start(MERROW_AGENT_PROGRAM, options);
    EXPECT_TRUE(made.ok()) << made.error().Text();
    if (!made.ok()) return nullptr;
    // The users dump takes in this test's account only.
    base::Status limited = (*made)->hosts().LimitSqlAccounts(user_);
    EXPECT_TRUE(limited.ok()) << limited.error().Text();
    std::string why;
    EXPECT_TRUE((*made)->WaitForGroup(kFormLimit, &why)) << why << (*made)->Tails();
    return std::move(*made);
  }

  Backup S3Backup() const {
    bp::BackupS3SinkParameters p;
    p.Region = "us-east-1";
    p.BucketConfiguration.Name = "s3://" + bucket_ + "/backups";
    p.BucketConfiguration.EncryptionConfiguration.EncryptionMode = "None";
    return Backup{s3Id_, database_, "S3", p};
  }
  Backup LocalBackup() const { return Backup{localId_, database_, "DOCKER", bp::BackupDockerSinkParameters{"e2e"}}; }

  // Every object of the bucket below `prefix`, relative to it, with contents.
  std::map<std::string, std::string> S3Objects(const std::string& prefix) {
    std::map<std::string, std::string> out;
    auto page = s3_->ListObjectsV2(base::Context::Background(), bucket_, prefix, 1000, "");
    EXPECT_TRUE(page.ok()) << page.error().Text();
    if (!page.ok()) return out;
    for (const std::string& key : page->keys) {
      s3::Client::Call call;
      call.bucket = bucket_;
      call.key = key;
      auto r = s3_->Send(base::Context::Background(), call);
      EXPECT_TRUE(r.ok() && r->Ok()) << key;
      out[key.substr(prefix.size())] = r.ok() ? r->body : "";
    }
    return out;
  }

  std::string tag_, bucket_, database_, user_;
  uint32_t s3Id_ = 0, localId_ = 0;
  std::shared_ptr<s3::Client> s3_;
};

TEST_F(BackupRoadTest, BacksUpDeletesAndRestoresIntoANewDeployment) {
  std::unique_ptr<DatabaseRoad> road = Road();
  ASSERT_TRUE(road);
  road->Desire(road->DesiredState(1, true));
  auto running = road->WaitFor(1, ReconciliationState::AT_DESIRED_STATE, kStartLimit);
  ASSERT_TRUE(running.ok()) << running.error().Text() << road->Tails();
  std::vector<int64_t> dataNodes;
  for (const auto& slot : running->InternalState->ConfigIni->NdbdSlots) {
    if (slot.GetNodeActive() == 1) dataNodes.push_back(slot.GetNodeId());
  }
  ASSERT_EQ(dataNodes.size(), 2u);
  // The data nodes' LDM threads: the part directories of each node's files.
  const int parts = road->hosts().Rules().ldm_threads;

  // The local backup's upload fails once: a file stands where the data
  // nodes' directory belongs.
  const std::string localDir = kLocalSink + "/" + std::to_string(localId_);
  fs::create_directories(localDir);
  std::ofstream(localDir + "/virelo") << "in the way\n";

  agent_state::DesiredState d = road->DesiredState(2, true);
  d.OnDemandBackups = agent_state::Backups{S3Backup(), LocalBackup()};
  road->Desire(d);
  const std::string uploadFailed = base::Sprintf("error synchronizing Virelo native backup with backupId %d", localId_);
  bool failed = false;
  for (auto until = std::chrono::steady_clock::now() + kStepLimit; !failed && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(500ms)) {
    auto last = road->LastHeartbeat();
    failed = last && last->DeveloperErrorMessage.value_or("").find(uploadFailed) != std::string::npos;
  }
  ASSERT_TRUE(failed) << road->Tails();
  fs::remove(localDir + "/virelo");

  // The next desired state takes the local backup again with the same id:
  // the leftovers of the failed attempt go first, so the native backup is
  // not refused.
  d.Id = 3;
  road->Desire(d);
  auto backedUp = road->WaitFor(3, ReconciliationState::AT_DESIRED_STATE, kStepLimit);
  ASSERT_TRUE(backedUp.ok()) << backedUp.error().Text() << road->Tails();
  std::set<uint32_t> recorded;
  for (const Backup& b : backedUp->InternalState->OnDemandBackups.value_or(agent_state::Backups{})) {
    recorded.insert(b.Id);
  }
  EXPECT_EQ(recorded, (std::set<uint32_t>{s3Id_, localId_}));
  int nativeBackups = 0;
  for (const SimEvent& e : road->hosts().History()) {
    if (e.type == "backup" && e.Field("id") == std::to_string(localId_)) {
      EXPECT_EQ(e.event, "backup") << "the retry was refused";
      ++nativeBackups;
    }
  }
  EXPECT_EQ(nativeBackups, 2);

  // The S3 backup, object by object.
  const std::string prefix = "backups/" + std::to_string(s3Id_) + "/";
  std::map<std::string, std::string> objects = S3Objects(prefix);
  std::set<std::string> names;
  for (const auto& [name, content] : objects) names.insert(name);
  EXPECT_EQ(names, BackupLayout(s3Id_, dataNodes, parts));
  EXPECT_EQ(objects["metadata.json"],
            // The MySQL server reports the users' dump as a database of its own.
            base::Sprintf(R"({"BackupId":%d,"VireloDatanodesId":[%d,%d],"DatabasesWithMySQLMetadata":["%s","users"]})",
                          s3Id_, static_cast<int>(dataNodes[0]), static_cast<int>(dataNodes[1]), database_));
  EXPECT_NE(objects["sql/schemata.sql"].find("CREATE TABLE IF NOT EXISTS `t`"), std::string::npos)
      << objects["sql/schemata.sql"];
  EXPECT_NE(objects["sql/schemata.sql"].find("VIEW `tv`"), std::string::npos);
  EXPECT_NE(objects["sql/users.sql"].find(user_), std::string::npos) << objects["sql/users.sql"];
  for (int64_t n : dataNodes) {
    for (int part = 1; part <= parts; ++part) {
      EXPECT_EQ(objects[base::Sprintf("virelo/%d/%sBACKUP-%d.%d.ctl", static_cast<int>(n),
                                      BackupPartDir(s3Id_, part, parts), s3Id_, static_cast<int>(n))],
                base::Sprintf("simulated backup %d of node %d\n", s3Id_, static_cast<int>(n)));
    }
  }
  // The local backup, file by file; no native backup stays on the hosts.
  EXPECT_EQ(FilesBelow(localDir), BackupLayout(localId_, dataNodes, parts));
  EXPECT_NE(ReadText(localDir + "/sql/schemata.sql").find("CREATE TABLE IF NOT EXISTS `t`"), std::string::npos);
  for (int i = 1; i < road->hosts().size(); ++i) {
    EXPECT_TRUE(FilesBelow(road->hosts().BrimDir(i) + "/mysql-cluster/ndb/backups").empty()) << "host " << i;
  }

  // Deletion of the local backup.
  d.Id = 4;
  d.OnDemandBackups = agent_state::Backups{S3Backup()};
  road->Desire(d);
  auto deleted = road->WaitFor(4, ReconciliationState::AT_DESIRED_STATE, kStepLimit);
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text() << road->Tails();
  EXPECT_FALSE(fs::exists(localDir));
  ASSERT_EQ(deleted->InternalState->OnDemandBackups.value_or(agent_state::Backups{}).size(), 1u);
  EXPECT_EQ(S3Objects(prefix).size(), names.size());
  road.reset();

  // A new deployment restored from the S3 backup: the SQL metadata and the
  // account come back from the dump.
  ASSERT_TRUE(TestSql("DROP DATABASE " + database_).ok());
  ASSERT_TRUE(TestSql("DROP USER '" + user_ + "'@'%'").ok());
  std::unique_ptr<DatabaseRoad> fresh = Road();
  ASSERT_TRUE(fresh);
  agent_state::DesiredState r = fresh->DesiredState(1, true);
  r.OnDemandBackups = agent_state::Backups{S3Backup()};
  r.RestoreFromBackup = S3Backup();
  r.ExternallyManagedNodes->push_back(agent_state::VireloNode{0, "", 0, agent_state::VireloNodeType::NDB_API, 1});
  fresh->Desire(r);
  auto restored = fresh->WaitFor(1, ReconciliationState::AT_DESIRED_STATE, kStartLimit + kStepLimit);
  ASSERT_TRUE(restored.ok()) << restored.error().Text() << fresh->Tails();
  ASSERT_TRUE(restored->InternalState->RestoredFromBackup);
  EXPECT_EQ(restored->InternalState->RestoredFromBackup->Id, s3Id_);

  // Metadata and indexes once from the first data node's files, data from
  // each node's; the restored node ids are the backup's.
  std::map<std::string, std::set<std::string>> phases;
  for (const SimEvent& e : fresh->hosts().History()) {
    if (e.event != "ndb_restore") continue;
    EXPECT_EQ(e.Field("backup"), std::to_string(s3Id_));
    phases[e.Field("phase")].insert(e.node);
    EXPECT_NE(e.Field("files").find(base::Sprintf("BACKUP-%d.%s.ctl", s3Id_, e.node)), std::string::npos);
    // Every part the data node wrote reached the staged copy, as it wrote it.
    EXPECT_EQ(e.Field("parts"), std::to_string(parts)) << e.Field("files");
  }
  const std::string first = std::to_string(dataNodes[0]), second = std::to_string(dataNodes[1]);
  EXPECT_EQ(phases["meta"], (std::set<std::string>{first}));
  EXPECT_EQ(phases["data"], (std::set<std::string>{first, second}));
  EXPECT_EQ(phases["rebuild-indexes"], (std::set<std::string>{first}));
  auto tables = TestSql("SHOW FULL TABLES FROM " + database_);
  ASSERT_TRUE(tables.ok()) << tables.error().Text();
  EXPECT_NE(tables->find("tv\tVIEW"), std::string::npos) << *tables;
  EXPECT_TRUE(TestSql("SHOW GRANTS FOR '" + user_ + "'@'%'").ok());
}

}  // namespace
}  // namespace merrow::e2e
