// The restore actors against scripted followers whose management server
// answers from a model of the nodes (management server on 127.0.0.2, data
// nodes on .3, .4 and .5, MySQL servers on .6 and .7) and the in-memory fake
// sink. The followers keep every call, so that a step made on more hosts
// than its one shows.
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
using IdLists = std::vector<std::vector<int32_t>>;
// The backup node ids of every call a host received, per host.
using RestoreIds = std::map<std::string, IdLists>;
using HostCalls = std::map<std::string, std::vector<std::string>>;

std::vector<int32_t> RestoreIdsOf(const google::protobuf::RepeatedField<int32_t>& ids) {
  return {ids.begin(), ids.end()};
}

class RestoreActorTest : public base_actor::testing::ToolkitTest {
 public:
  void SetUp() override {
    actorSinks_ = sinks_;
    ToolkitTest::SetUp();
    f_.Mgmd(65, At(Host(2)).Port(1186).Started().RunningSince(1))
        .Ndbd(1, At(Host(3)).Started().Group(0).RunningSince(1))
        .Ndbd(2, At(Host(4)).Started().Group(0).RunningSince(1))
        .Ndbd(3, At(Host(5)).Started().Group(0).RunningSince(1))
        .Mysqld(67, At(Host(6)).Started().RunningSince(1))
        .Mysqld(68, At(Host(7)).Started().RunningSince(1));
    for (int n = 2; n <= 7; ++n) f_.Agent(Host(n));
    f_.desired().OnDemandBackups = agent_state::Backups{DockerBackup(7)};
    f_.desired().RestoreFromBackup = DockerBackup(7);
    f_.desired().ExternallyManagedNodes =
        agent_state::VireloNodes{agent_state::VireloNode{0, "", 0, config_virelo::VireloNodeType::NDB_API, 1}};
    prepare_ = std::make_shared<PrepareRestoreBackupActor>(3, actor_);
    restore_ = std::make_shared<RestoreBackupActor>(3, actor_);
    for (int n = 2; n <= 7; ++n) Follower(n);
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
      for (const auto& p : Ndbd(n).prepares) out[Host(n)].push_back(RestoreIdsOf(p.backupnodeids()));
    }
    return out;
  }
  RestoreIds DataRestored() {
    RestoreIds out;
    for (int n = 3; n <= 5; ++n) {
      for (const auto& p : Ndbd(n).dataRestores) {
        out[Host(n)].push_back(RestoreIdsOf(p.prepareparams().backupnodeids()));
      }
    }
    return out;
  }
  // Every call each host received, in order, from the `from`th call of the
  // followers on, without the status polls and Consul registrations of the
  // MySQL-server restarts.
  HostCalls Calls(size_t from = 0) {
    HostCalls out;
    const std::vector<std::string> calls = followers_.Calls();
    for (size_t i = from; i < calls.size(); ++i) {
      const std::string& c = calls[i];
      if (c.ends_with(".GetNodeStatus") || c.ends_with(".CheckStatus") || c.ends_with("Consul")) continue;
      const size_t blank = c.find(' ');
      out[c.substr(0, blank)].push_back(c.substr(blank + 1));
    }
    return out;
  }
  // Expects `got` to be the calls of one whole preparation and restore:
  // native metadata and indexes on the first data-node host only, data on
  // every host with a share (the third one has none, when active); each
  // MySQL server restarts before the SQL metadata, which the first one
  // alone loads; the users go to one started server; every server checks
  // its tables.
  static void ExpectWholeRestore(const HostCalls& got, bool thirdHostActive) {
    HostCalls want = {
        {Host(3), {"Ndbd.PrepareRestoreData", "Ndbd.RestoreMetadata", "Ndbd.RestoreData", "Ndbd.RebuildIndexes"}},
        {Host(4), {"Ndbd.PrepareRestoreData", "Ndbd.RestoreData"}},
        {Host(6), {"Mysqld.PrepareRestoreBackupMetadata", "Mysqld.Stop", "Mysqld.Start", "Mysqld.RestoreMetadata",
                   "Mysqld.CheckAllTablesInSchema"}},
        {Host(7), {"Mysqld.PrepareRestoreBackupMetadata", "Mysqld.Stop", "Mysqld.Start",
                   "Mysqld.CheckAllTablesInSchema"}},
    };
    if (thirdHostActive) want[Host(5)] = {"Ndbd.PrepareRestoreData"};
    std::vector<std::string> usersOn;
    for (const auto& [host, calls] : got) {
      for (const std::string& c : calls) {
        if (c == "Mysqld.RestoreBackedUpUsers") usersOn.push_back(host);
      }
    }
    ASSERT_EQ(usersOn.size(), 1u) << "users restored on " << usersOn.size() << " MySQL servers";
    ASSERT_TRUE(usersOn[0] == Host(6) || usersOn[0] == Host(7)) << usersOn[0];
    want[usersOn[0]].insert(want[usersOn[0]].end() - 1, "Mysqld.RestoreBackedUpUsers");
    EXPECT_EQ(got, want);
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
  for (int n : {6, 7}) {
    ASSERT_EQ(Mysqld(n).prepares.size(), 1u);
    EXPECT_TRUE(Mysqld(n).prepares[0].fetchbackup());
    EXPECT_EQ(Mysqld(n).prepares[0].backupparams().backupid(), 7u);
  }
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

  // Native metadata from the first host's share.
  ASSERT_EQ(Ndbd(3).metaRestores.size(), 1u);
  EXPECT_EQ(RestoreIdsOf(Ndbd(3).metaRestores[0].prepareparams().backupnodeids()),
            GetParam().restored.at(Host(3)).front());
  EXPECT_EQ(Ndbd(3).metaRestores[0].mgmconnectionstring(), Host(2) + ":1186");
  EXPECT_EQ(DataRestored(), GetParam().restored);
  ExpectWholeRestore(Calls(), GetParam().thirdHostActive);
  ASSERT_EQ(Mysqld(6).metadataRestores.size(), 1u);
  EXPECT_EQ(Mysqld(6).metadataRestores[0].targetfilename(), "schemata.sql");
  EXPECT_EQ(sinks_->Built(), sinks_->Destroyed());
}

INSTANTIATE_TEST_SUITE_P(
    Backups, RestoreLayoutTest,
    ::testing::Values(Layout{"TwoNodesOntoThreeHosts", R"({"BackupId":7,"VireloDatanodesId":[1,2]})", true,
                             RestoreIds{{"127.0.0.3", IdLists{{1}}},
                                        {"127.0.0.4", IdLists{{2}}},
                                        {"127.0.0.5", IdLists{std::vector<int32_t>{}}}},
                             RestoreIds{{"127.0.0.3", IdLists{{1}}}, {"127.0.0.4", IdLists{{2}}}}},
                      Layout{"FourNodesOntoTwoHosts", R"({"BackupId":7,"VireloDatanodesId":[1,2,3,4]})", false,
                             RestoreIds{{"127.0.0.3", IdLists{{1, 3}}}, {"127.0.0.4", IdLists{{2, 4}}}},
                             RestoreIds{{"127.0.0.3", IdLists{{1, 3}}}, {"127.0.0.4", IdLists{{2, 4}}}}}),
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
                                      "stays, and the cluster must be cleaned before a restore can succeed");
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
        RestoreFailure{"NoActiveMysqld",
                       [](RestoreActorTest& t) {
                         for (auto& slot : t.f_.ini().MysqldSlots) slot.NodeActive = 0;
                       },
                       "no active MySQL server host was found to restore the SQL metadata of backup 7"},
        RestoreFailure{"UsersFail",
                       [](RestoreActorTest& t) { t.Mysqld(6).errors["RestoreBackedUpUsers"] = "no users.sql"; },
                       "failed to restore MySQL users; reason: rpc error: code = Unknown desc = no users.sql"},
        RestoreFailure{"TableCheckFails",
                       [](RestoreActorTest& t) { t.Mysqld(6).errors["CheckAllTablesInSchema"] = "table broken"; },
                       "failed to execute MySQL post backup restore actions; reason: error executing parallel func on "
                       "ip 127.0.0.6; reason: rpc error: code = Unknown desc = table broken"}),
    [](const ::testing::TestParamInfo<RestoreFailure>& info) { return std::string(info.param.name); });

// Nothing of a failed restore is undone, and the next walk runs both actors
// again from their first steps over the partial restore: every download,
// the native metadata into the tables the failed walk created, the data,
// the SQL metadata and the users once more.
TEST_F(RestoreActorTest, TheNextWalkRunsTheWholeRestoreAgainOverThePartialOne) {
  Metadata(R"({"BackupId":7,"VireloDatanodesId":[1,2]})");
  Mysqld(6).errors["RestoreBackedUpUsers"] = "no users.sql";
  Run();
  ASSERT_TRUE(prepare_->IsActionRequired(State()));
  ASSERT_FALSE(prepare_->PerformAction().DeveloperError);
  ASSERT_TRUE(restore_->PerformAction().DeveloperError);
  EXPECT_EQ(Ndbd(3).metaRestores.size(), 1u);
  EXPECT_EQ(Mysqld(6).metadataRestores.size(), 1u);

  Mysqld(6).errors.clear();
  const size_t before = followers_.Calls().size();
  ASSERT_TRUE(prepare_->IsActionRequired(State()));
  ASSERT_FALSE(prepare_->PerformAction().DeveloperError);
  ASSERT_TRUE(restore_->IsActionRequired(State()));
  base_actor::ActionOutput out = restore_->PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  ExpectWholeRestore(Calls(before), true);
  EXPECT_EQ(Ndbd(3).metaRestores.size(), 2u);
  EXPECT_EQ(Mysqld(6).metadataRestores.size(), 2u);
  EXPECT_EQ(Mysqld(6).userRestores.size(), 2u);
  EXPECT_EQ(Restored(), 7u);
}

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
