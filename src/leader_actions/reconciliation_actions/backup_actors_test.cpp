// The backup creation and deletion actors against scripted followers
// (management server and MySQL server on 127.0.0.2, data nodes on .3 and .4)
// and the in-memory fake sink.
#include "leader_actions/reconciliation_actions/backup_actors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "agent_state/testing/cluster_fixture.h"
#include "configuration/configuration.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"
#include "sinks/testing/fake_sink.h"

namespace merrow::reconciliation_actions {
namespace {

using agent_state::Backup;
using agent_state::Backups;
using agent_state::testing::At;
using agent_state::testing::ClusterFixture;
using agent_state::testing::DockerBackup;
using Calls = std::vector<std::string>;

std::vector<uint32_t> Ids(const std::optional<Backups>& backups) {
  std::vector<uint32_t> ids;
  if (backups) {
    for (const Backup& b : *backups) ids.push_back(b.Id);
  }
  return ids;
}

class BackupActorTest : public base_actor::testing::ToolkitTest {
 public:
  void SetUp() override {
    actorSinks_ = sinks_;
    ToolkitTest::SetUp();
    config_.Set(configuration::FALLBACK_SERVICE_DISCOVERY, false);
    for (int n = 2; n <= 4; ++n) Follower(n);
    Mysqld(2).dumpedDatabases = {"database1"};
    f_.Mgmd(65, At(Host(2)).Port(1186).Started())
        .Ndbd(1, At(Host(3)).Started().Group(0))
        .Ndbd(2, At(Host(4)).Started().Group(0))
        .Ndbd(3, At(Host(3)).Inactive())
        .Mysqld(67, At(Host(2)).Started());
    for (int n = 2; n <= 4; ++n) f_.Agent(Host(n));
    create_ = std::make_shared<CreateBackupActor>(3, actor_);
    delete_ = std::make_shared<DeleteBackupActor>(1, actor_);
  }

  // Desired backups `desired`, recorded `recorded`.
  void Backups(std::vector<uint32_t> desired, std::vector<uint32_t> recorded) {
    f_.desired().OnDemandBackups = agent_state::Backups{};
    for (uint32_t id : desired) f_.desired().OnDemandBackups->push_back(DockerBackup(id));
    f_.internal().OnDemandBackups = agent_state::Backups{};
    for (uint32_t id : recorded) f_.internal().OnDemandBackups->push_back(DockerBackup(id));
    Store(f_);
  }
  std::string UserLog() { return State().CurrentUserLog.value_or(""); }
  // The calls of one backup service method, in order.
  Calls Only(const std::string& method) {
    Calls out;
    for (const std::string& c : followers_.Calls()) {
      if (c.ends_with(method)) out.push_back(c);
    }
    return out;
  }

  ClusterFixture f_;
  std::shared_ptr<sinks::testing::FakeSinkFactory> sinks_ = std::make_shared<sinks::testing::FakeSinkFactory>();
  std::shared_ptr<CreateBackupActor> create_;
  std::shared_ptr<DeleteBackupActor> delete_;
};

using CreateBackupTest = BackupActorTest;
using DeleteBackupTest = BackupActorTest;

// A step that fails: what the test scripts, and the action's error.
struct FailureCase {
  const char* name;
  std::function<void(BackupActorTest&)> script;
  std::string error;
  bool datanodesAsked = false;  // deletion: whether a data node was asked to delete
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
class BackupFailureTest : public BackupActorTest, public ::testing::WithParamInterface<FailureCase> {};
std::string CaseName(const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; }

TEST_F(CreateBackupTest, TakesOnlyTheBackupsNotRecorded) {
  Backups({5, 6}, {5});
  ASSERT_TRUE(create_->IsActionRequired(State()));
  base_actor::ActionOutput out = create_->PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "");
  EXPECT_NE(UserLog().find("Successfully backed up Virelo and uploaded to DOCKER"), std::string::npos);
  EXPECT_EQ(Ids(Internal().OnDemandBackups), (std::vector<uint32_t>{5, 6}));
  EXPECT_FALSE(create_->IsActionRequired(State()));

  // Dump, leftovers, native backup, uploads: in that order, for backup 6 only.
  Calls calls = followers_.Calls();
  auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  EXPECT_LT(at(Host(2) + " Mysqld.BackupMetadata"), at(Host(3) + " Ndbd.DeleteBackup"));
  EXPECT_LT(at(Host(4) + " Ndbd.DeleteBackup"), at(Host(2) + " Mgmd.CreateBackup"));
  EXPECT_LT(at(Host(2) + " Mgmd.CreateBackup"), at(Host(3) + " Ndbd.UploadBackup"));
  EXPECT_LT(at(Host(2) + " Mgmd.CreateBackup"), at(Host(4) + " Ndbd.UploadBackup"));
  EXPECT_EQ(Mgmd(2).backupIds, (std::vector<uint32_t>{6}));
  ASSERT_EQ(Mysqld(2).metadataBackups.size(), 1u);
  EXPECT_EQ(Mysqld(2).metadataBackups[0].targetfilename(), "schemata.sql");
  EXPECT_EQ(Mysqld(2).metadataBackups[0].backupparams().backupid(), 6u);
  EXPECT_EQ(Mysqld(2).metadataBackups[0].backupparams().sinktype(), "DOCKER");
  EXPECT_EQ(Mysqld(2).metadataBackups[0].backupparams().sinkparameters(), R"({"TestParameter":"param"})");
  // Each data-node host uploads its first active node's files and purges them.
  ASSERT_EQ(Ndbd(3).uploads.size(), 1u);
  EXPECT_EQ(Ndbd(3).uploads[0].nodeid(), 1);
  EXPECT_TRUE(Ndbd(3).uploads[0].purgelocal());
  ASSERT_EQ(Ndbd(4).uploads.size(), 1u);
  EXPECT_EQ(Ndbd(4).uploads[0].nodeid(), 2);
  // The document lists the active data nodes and the dumped databases.
  EXPECT_EQ(sinks_->Objects(),
            (std::map<std::string, std::string>{
                {"fake-sink/6/metadata.json",
                 R"({"BackupId":6,"VireloDatanodesId":[1,2],"DatabasesWithMySQLMetadata":["database1"]})"}}));
  EXPECT_EQ(sinks_->Built(), sinks_->Destroyed());
}

TEST_F(CreateBackupTest, NeverTakesTheRestoreSource) {
  f_.desired().RestoreFromBackup = DockerBackup(6);
  f_.desired().ExternallyManagedNodes =
      agent_state::VireloNodes{agent_state::VireloNode{0, "", 0, config_virelo::VireloNodeType::NDB_API, 1}};
  Backups({5, 6}, {5});
  EXPECT_FALSE(create_->IsActionRequired(State()));
}

TEST_F(CreateBackupTest, AFailedUploadKeepsTheBackupsBeforeIt) {
  Backups({5, 6}, {});
  Ndbd(4).errors["UploadBackup 6"] = "sink unreachable";
  base_actor::ActionOutput out = create_->PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(),
            "error synchronizing Virelo native backup with backupId 6; reason: error executing parallel func on ip " +
                Host(4) + "; reason: rpc error: code = Unknown desc = sink unreachable");
  EXPECT_EQ(out.GetUserMessage(), "error synchronizing Virelo native backup with backupId 6");
  EXPECT_EQ(Ids(Internal().OnDemandBackups), (std::vector<uint32_t>{5}));
}

TEST_F(CreateBackupTest, ARetryAfterAFailedUploadClearsTheLeftoversFirst) {
  Backups({7}, {});
  Ndbd(3).errors["UploadBackup"] = "sink unreachable";
  ASSERT_TRUE(create_->PerformAction().DeveloperError);
  EXPECT_TRUE(Ids(Internal().OnDemandBackups).empty());

  Ndbd(3).errors.clear();
  const size_t before = followers_.Calls().size();
  base_actor::ActionOutput out = create_->PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(Ids(Internal().OnDemandBackups), (std::vector<uint32_t>{7}));
  // The same id again; the leftovers of the first attempt go before the
  // native backup is asked for.
  const Calls all = followers_.Calls();
  const Calls again(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  auto at = [&](const std::string& c) { return std::find(again.begin(), again.end(), c) - again.begin(); };
  EXPECT_LT(at(Host(3) + " Ndbd.DeleteBackup"), at(Host(2) + " Mgmd.CreateBackup"));
  EXPECT_LT(at(Host(4) + " Ndbd.DeleteBackup"), at(Host(2) + " Mgmd.CreateBackup"));
  EXPECT_EQ(Mgmd(2).backupIds, (std::vector<uint32_t>{7, 7}));
  ASSERT_EQ(Ndbd(3).deletes.size(), 2u);
  EXPECT_EQ(Ndbd(3).deletes[1].backupid(), 7u);
}

class CreateBackupFailureTest : public BackupFailureTest {};

TEST_P(CreateBackupFailureTest, EndsTheActionWithoutARecord) {
  GetParam().script(*this);
  Backups({8}, {});
  base_actor::ActionOutput out = create_->PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(), GetParam().error);
  EXPECT_TRUE(Ids(Internal().OnDemandBackups).empty());
  EXPECT_EQ(sinks_->Built(), sinks_->Destroyed());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CreateBackupFailureTest,
    ::testing::Values(
        FailureCase{"DumpFails", [](BackupActorTest& t) { t.Mysqld(2).errors["BackupMetadata"] = "dump failed"; },
                    "failed to perform MySQL metadata backup; reason: rpc error: code = Unknown desc = dump failed"},
        FailureCase{"NoStartedMysqld",
                    [](BackupActorTest& t) { t.f_.Live(67, agent_state::VireloSlotStatus::NOT_CONNECTED); },
                    "failed to perform MySQL metadata backup; reason: no started MySQL server was found to dump "
                    "the SQL metadata"},
        FailureCase{"SinkWriteFails",
                    [](BackupActorTest& t) { t.sinks_->Fail("CopyToRemote", base::Error("bucket gone")); },
                    "failed writing backup metadata; reason: bucket gone"},
        FailureCase{"NoSink", [](BackupActorTest& t) { t.sinks_->FailGetSink(base::Error("unknown sink type 'X'")); },
                    "failed writing backup metadata; reason: unknown sink type 'X'"},
        FailureCase{"LeftoverDeletionFails", [](BackupActorTest& t) { t.Ndbd(4).errors["DeleteBackup"] = "disk gone"; },
                    "failed to delete the leftover local backups with backupId 8 on the data nodes; reason: error "
                    "executing parallel func on ip 127.0.0.4; reason: rpc error: code = Unknown desc = disk gone"},
        FailureCase{"NativeBackupFails", [](BackupActorTest& t) { t.Mgmd(2).backupError = "Backup failed"; },
                    "failed backing up Virelo; reason: rpc error: code = Unknown desc = Backup failed"},
        FailureCase{"NoStartedMgmd",
                    [](BackupActorTest& t) { t.f_.Live(65, agent_state::VireloSlotStatus::NOT_CONNECTED); },
                    "failed backing up Virelo; reason: no started management server is available to take the "
                    "native backup"}),
    CaseName);

TEST_F(CreateBackupTest, StateTransformationCallsNoFollower) {
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  Backups({9}, {});
  base_actor::ActionOutput out = create_->PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(followers_.Calls(), Calls{});
  EXPECT_EQ(sinks_->Objects().at("fake-sink/9/metadata.json"),
            R"({"BackupId":9,"VireloDatanodesId":[1,2],"DatabasesWithMySQLMetadata":["database1","database2"]})");
  EXPECT_EQ(Ids(Internal().OnDemandBackups), (std::vector<uint32_t>{9}));
}

TEST_F(DeleteBackupTest, DeletesEveryBackupNoLongerDesired) {
  Backups({}, {3, 5});
  for (const char* name : {"fake-sink/3/metadata.json", "fake-sink/3/virelo/1/x", "fake-sink/5/sql/schemata.sql",
                           "fake-sink/35/metadata.json"}) {
    sinks_->Put(name, "x");
  }
  ASSERT_TRUE(delete_->IsActionRequired(State()));
  base_actor::ActionOutput out = delete_->PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Successfully deleted Virelo backup with ids map[3:true 5:true]");
  EXPECT_EQ(Ids(Internal().OnDemandBackups), std::vector<uint32_t>{});
  EXPECT_EQ(sinks_->Objects(), (std::map<std::string, std::string>{{"fake-sink/35/metadata.json", "x"}}));
  EXPECT_EQ(sinks_->Requests(), (std::vector<uint32_t>{3, 5}));
  ASSERT_EQ(Ndbd(3).deletes.size(), 2u);
  EXPECT_EQ(Ndbd(3).deletes[0].backupid(), 3u);
  EXPECT_EQ(Ndbd(3).deletes[1].backupid(), 5u);
  EXPECT_EQ(Ndbd(4).deletes.size(), 2u);
  EXPECT_FALSE(delete_->IsActionRequired(State()));
}

class DeleteBackupFailureTest : public BackupFailureTest {};

TEST_P(DeleteBackupFailureTest, KeepsTheRecord) {
  GetParam().script(*this);
  Backups({}, {3});
  base_actor::ActionOutput out = delete_->PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(), GetParam().error);
  EXPECT_EQ(Ids(Internal().OnDemandBackups), std::vector<uint32_t>{3});
  EXPECT_EQ(!Only("Ndbd.DeleteBackup").empty(), GetParam().datanodesAsked);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DeleteBackupFailureTest,
    ::testing::Values(
        FailureCase{"SinkDeletionFails",
                    [](BackupActorTest& t) { t.sinks_->Fail("DeleteRemote", base::Error("denied")); },
                    "failed to delete remote backup with ID: 3; reason: denied", false},
        FailureCase{"NoSink", [](BackupActorTest& t) { t.sinks_->FailGetSink(base::Error("bad parameters")); },
                    "failed to delete remote backup with ID: 3; reason: bad parameters", false},
        FailureCase{"ADataNodeFails", [](BackupActorTest& t) { t.Ndbd(4).errors["DeleteBackup"] = "busy"; },
                    "failed to delete backup 3 from Virelo datanodes; reason: error executing parallel func on ip "
                    "127.0.0.4; reason: rpc error: code = Unknown desc = busy",
                    true}),
    CaseName);

TEST_F(DeleteBackupTest, WithoutConfigIniOnlyTheSinkIsCleared) {
  f_.internal().ConfigIni.reset();
  Backups({}, {4});
  sinks_->Put("fake-sink/4/metadata.json", "x");
  base_actor::ActionOutput out = delete_->PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_TRUE(sinks_->Objects().empty());
  EXPECT_EQ(followers_.Calls(), Calls{});
  EXPECT_EQ(Ids(Internal().OnDemandBackups), std::vector<uint32_t>{});
}

}  // namespace
}  // namespace merrow::reconciliation_actions
