// The restore actors against scripted followers whose management server
// answers from a model of the nodes (management server on 127.0.0.2, data
// nodes on .3, .4 and .5, a MySQL server on .6) and the in-memory fake sink.
#include "leader_actions/reconciliation_actions/restore_actors.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "agent_state/testing/cluster_fixture.h"
#include "configuration/configuration.h"
#include "leader_actions/base_actor/testing/node_model.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"
#include "sinks/testing/fake_sink.h"

namespace merrow::reconciliation_actions {
namespace {

using agent_state::testing::At;
using agent_state::testing::ClusterFixture;
using agent_state::testing::DockerBackup;
using RestoreIds = std::map<std::string, std::vector<int32_t>>;

std::vector<int32_t> RestoreIdsOf(const google::protobuf::RepeatedField<int32_t>& ids) {
  return {ids.begin(), ids.end()};
}

class RestoreActorTest : public base_actor::testing::ToolkitTest {
 public:
  void SetUp() override {
    ToolkitTest::SetUp();
    actor_->SetSinkFactory(sinks_);
    f_.Mgmd(65, At(Host(2)).Port(1186).Started().RunningSince(1))
        .Ndbd(1, At(Host(3)).Started().Group(0).RunningSince(1))
        .Ndbd(2, At(Host(4)).Started().Group(0).RunningSince(1))
        .Ndbd(3, At(Host(5)).Started().Group(0).RunningSince(1))
        .Mysqld(67, At(Host(6)).Started().RunningSince(1));
    for (int n = 2; n <= 6; ++n) f_.Agent(Host(n));
    f_.desired().OnDemandBackups = agent_state::Backups{DockerBackup(7)};
    f_.desired().RestoreFromBackup = DockerBackup(7);
    f_.desired().ExternallyManagedNodes =
        agent_state::VireloNodes{agent_state::VireloNode{0, "", 0, config_virelo::VireloNodeType::NDB_API, 1}};
    prepare_ = std::make_shared<PrepareRestoreBackupActor>(3, actor_);
    restore_ = std::make_shared<RestoreBackupActor>(3, actor_);
    for (int n = 2; n <= 6; ++n) Follower(n);
    model_.Serve(2);
  }

  // Lets the management server answer from the model of the fixture, and
  // stores the fixture.
  void Run() {
    model_.AddSlots(f_.internal());
    Store(f_);
  }
  void Metadata(const std::string& json) { sinks_->Put("fake-sink/7/metadata.json", json); }
  std::optional<uint32_t> Restored() {
    auto r = Internal().RestoredFromBackup;
    return r ? std::optional<uint32_t>(r->Id) : std::nullopt;
  }
  RestoreIds Prepared() {
    RestoreIds out;
    for (int n = 3; n <= 5; ++n) {
      for (const auto& p : Ndbd(n).prepares) out[Host(n)] = RestoreIdsOf(p.backupnodeids());
    }
    return out;
  }
  RestoreIds DataRestored() {
    RestoreIds out;
    for (int n = 3; n <= 5; ++n) {
      for (const auto& p : Ndbd(n).dataRestores) out[Host(n)] = RestoreIdsOf(p.prepareparams().backupnodeids());
    }
    return out;
  }

  ClusterFixture f_;
  std::shared_ptr<sinks::testing::FakeSinkFactory> sinks_ = std::make_shared<sinks::testing::FakeSinkFactory>();
  base_actor::testing::NodeModel model_{followers_};
  std::shared_ptr<PrepareRestoreBackupActor> prepare_;
  std::shared_ptr<RestoreBackupActor> restore_;
};

// How the backup's data-node ids are dealt over this cluster's hosts.
struct Layout {
  const char* name;
  const char* metadata;
  bool thirdHostActive;
  RestoreIds prepared;
  RestoreIds restored;
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class RestoreLayoutTest : public RestoreActorTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(RestoreLayoutTest, PreparesAndRestoresEveryHostsShare) {
  if (!GetParam().thirdHostActive) f_.ini().NdbdSlots[2].NodeActive = 0;
  Metadata(GetParam().metadata);
  Run();
  ASSERT_TRUE(prepare_->IsActionRequired(State()));
  base_actor::ActionOutput out = prepare_->PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Finished preparing to restore the backup");
  EXPECT_EQ(Prepared(), GetParam().prepared);
  ASSERT_EQ(Mysqld(6).prepares.size(), 1u);
  EXPECT_TRUE(Mysqld(6).prepares[0].fetchbackup());
  EXPECT_EQ(Mysqld(6).prepares[0].backupparams().backupid(), 7u);
  ASSERT_TRUE(Internal().OnDemandBackups);
  EXPECT_EQ(Internal().OnDemandBackups->size(), 1u);
  EXPECT_FALSE(Restored());

  ASSERT_TRUE(restore_->IsActionRequired(State()));
  out = restore_->PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Successfully restored backup");
  EXPECT_EQ(Restored(), 7u);
  EXPECT_FALSE(prepare_->IsActionRequired(State()));
  EXPECT_FALSE(restore_->IsActionRequired(State()));

  // Metadata and indexes on the first host from its share, data everywhere.
  ASSERT_EQ(Ndbd(3).metaRestores.size(), 1u);
  EXPECT_EQ(RestoreIdsOf(Ndbd(3).metaRestores[0].prepareparams().backupnodeids()), GetParam().restored.at(Host(3)));
  EXPECT_EQ(Ndbd(3).metaRestores[0].mgmconnectionstring(), Host(2) + ":1186");
  EXPECT_EQ(Ndbd(3).indexRebuilds.size(), 1u);
  EXPECT_EQ(DataRestored(), GetParam().restored);
  // The MySQL server restarts before its SQL metadata, users and tables.
  const std::vector<std::string> calls = followers_.Calls();
  std::vector<std::string> sql;
  for (const std::string& c : calls) {
    const bool status = c.ends_with(".CheckStatus") || c.ends_with("Consul");
    if (c.starts_with(Host(6) + " Mysqld.") && !status) sql.push_back(c.substr(Host(6).size() + 1));
  }
  EXPECT_EQ(sql, (std::vector<std::string>{"Mysqld.PrepareRestoreBackupMetadata", "Mysqld.Stop", "Mysqld.Start",
                                           "Mysqld.RestoreMetadata", "Mysqld.RestoreBackedUpUsers",
                                           "Mysqld.CheckAllTablesInSchema"}));
  ASSERT_EQ(Mysqld(6).metadataRestores.size(), 1u);
  EXPECT_EQ(Mysqld(6).metadataRestores[0].targetfilename(), "schemata.sql");
  EXPECT_EQ(sinks_->Built(), sinks_->Destroyed());
}

INSTANTIATE_TEST_SUITE_P(
    Backups, RestoreLayoutTest,
    ::testing::Values(Layout{"TwoNodesOntoThreeHosts", R"({"BackupId":7,"VireloDatanodesId":[1,2]})", true,
                             RestoreIds{{"127.0.0.3", {1}}, {"127.0.0.4", {2}}, {"127.0.0.5", {}}},
                             RestoreIds{{"127.0.0.3", {1}}, {"127.0.0.4", {2}}}},
                      Layout{"FourNodesOntoTwoHosts", R"({"BackupId":7,"VireloDatanodesId":[1,2,3,4]})", false,
                             RestoreIds{{"127.0.0.3", {1, 3}}, {"127.0.0.4", {2, 4}}},
                             RestoreIds{{"127.0.0.3", {1, 3}}, {"127.0.0.4", {2, 4}}}}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

TEST_F(RestoreActorTest, AMissingDocumentFailsBeforeAnyFollowerIsCalled) {
  Run();
  base_actor::ActionOutput out = prepare_->PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(),
            "failed to load backup metadata for backup 7; reason: no object \"fake-sink/7/metadata.json\" in the fake "
            "sink");
  EXPECT_EQ(out.GetUserMessage(), "failed to load backup metadata for backup 7");
  // The restore shows the cause to the user as well.
  out = restore_->PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.GetUserMessage(), out.DeveloperError->Text());
  EXPECT_EQ(followers_.Calls(), std::vector<std::string>{});
  EXPECT_FALSE(Restored());
}

TEST_F(RestoreActorTest, TheSameIdRestoredDoesNotActAgain) {
  agent_state::Backup restored = DockerBackup(7, "other");
  restored.DatabasesWithMySQLMetadata = "db1";
  f_.internal().RestoredFromBackup = restored;
  Run();
  EXPECT_FALSE(prepare_->IsActionRequired(State()));
  EXPECT_FALSE(restore_->IsActionRequired(State()));
  f_.internal().RestoredFromBackup = DockerBackup(8);
  Store(f_);
  EXPECT_TRUE(prepare_->IsActionRequired(State()));
  EXPECT_TRUE(restore_->IsActionRequired(State()));
}

// A restore step that fails once data has been loaded: the record stays
// absent, and the user learns that the cluster holds a partial restore.
struct RestoreFailure {
  const char* name;
  std::function<void(RestoreActorTest&)> script;
  std::string error;
};
void PrintTo(const RestoreFailure& c, std::ostream* os) { *os << c.name; }

class RestoreFailureTest : public RestoreActorTest, public ::testing::WithParamInterface<RestoreFailure> {};

TEST_P(RestoreFailureTest, LeavesAPartialRestoreAndSaysSo) {
  Metadata(R"({"BackupId":7,"VireloDatanodesId":[1,2]})");
  GetParam().script(*this);
  Run();
  base_actor::ActionOutput out = restore_->PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(), GetParam().error);
  const std::string outer = GetParam().error.substr(0, GetParam().error.find("; reason: "));
  EXPECT_EQ(out.GetUserMessage(), outer +
                                      "; the cluster now holds a partial restore of backup 7: the data loaded so far "
                                      "stays and the restore will be run again from its start");
  EXPECT_FALSE(Restored());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RestoreFailureTest,
    ::testing::Values(
        RestoreFailure{
            "MetadataRestoreFails",
            [](RestoreActorTest& t) { t.Ndbd(3).errors["RestoreMetadata"] = "ndb_restore failed"; },
            "failed to restore Virelo metadata; reason: rpc error: code = Unknown desc = ndb_restore failed"},
        RestoreFailure{"ADataRestoreFails",
                       [](RestoreActorTest& t) { t.Ndbd(4).errors["RestoreData"] = "ndb_restore failed"; },
                       "failed to restore Virelo binary backup; reason: error executing parallel func on ip "
                       "127.0.0.4; reason: rpc error: code = Unknown desc = ndb_restore failed"},
        RestoreFailure{"NoActiveMysqld", [](RestoreActorTest& t) { t.f_.ini().MysqldSlots[0].NodeActive = 0; },
                       "no active MySQL server host was found to restore the SQL metadata of backup 7"},
        RestoreFailure{"UsersFail",
                       [](RestoreActorTest& t) { t.Mysqld(6).errors["RestoreBackedUpUsers"] = "no users.sql"; },
                       "failed to restore MySQL users; reason: rpc error: code = Unknown desc = no users.sql"},
        RestoreFailure{"TableCheckFails",
                       [](RestoreActorTest& t) { t.Mysqld(6).errors["CheckAllTablesInSchema"] = "table broken"; },
                       "failed to execute MySQL post backup restore actions; reason: error executing parallel func on "
                       "ip 127.0.0.6; reason: rpc error: code = Unknown desc = table broken"}),
    [](const ::testing::TestParamInfo<RestoreFailure>& info) { return std::string(info.param.name); });

TEST_F(RestoreActorTest, StateTransformationCallsNoFollower) {
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  Run();
  ASSERT_FALSE(prepare_->PerformAction().DeveloperError);
  base_actor::ActionOutput out = restore_->PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(Restored(), 7u);
  for (const std::string& c : followers_.Calls()) EXPECT_EQ(c.find("Restore"), std::string::npos) << c;
  EXPECT_TRUE(sinks_->Objects().empty());
}

}  // namespace
}  // namespace merrow::reconciliation_actions
