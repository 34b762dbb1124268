// The backup metadata document, its place in a sink, its read through the
// toolkit, and the dealing of backup node ids over data-node hosts.
#include "leader_actions/base_actor/backup_metadata.h"

#include <gtest/gtest.h>

#include "agent_state/testing/cluster_fixture.h"
#include "configuration/configuration.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"
#include "sinks/testing/fake_sink.h"

namespace merrow::base_actor {

void PrintTo(const VireloBackupMetadata& m, std::ostream* os) { *os << EncodeBackupMetadata(m); }

namespace {

using agent_state::testing::At;
using agent_state::testing::ClusterFixture;
using agent_state::testing::DockerBackup;

config_virelo::NdbdSlot DataSlot(int64_t id, std::string host, bool active = true) {
  config_virelo::NdbdSlot s;
  s.NodeId = id;
  if (!host.empty()) s.HostName = std::move(host);
  if (!active) s.NodeActive = 0;
  return s;
}

TEST(BackupMetadataTest, EncodesCompactInFieldOrder) {
  struct Case {
    const char* name;
    VireloBackupMetadata metadata;
    const char* json;
  };
  const Case cases[] = {
      {"two data nodes, one database",
       {42, {1, 2}, {}, {"database1"}},
       R"({"BackupId":42,"VireloDatanodesId":[1,2],"DatabasesWithMySQLMetadata":["database1"]})"},
      {"no data node, no database: null lists",
       {7, {}, {}, {}},
       R"({"BackupId":7,"VireloDatanodesId":null,"DatabasesWithMySQLMetadata":null})"},
      {"databases of an older backup kept",
       {4294967295u, {3}, {"a", "b<c"}, {}},
       R"({"BackupId":4294967295,"VireloDatanodesId":[3],"Databases":["a","b\u003cc"],)"
       R"("DatabasesWithMySQLMetadata":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeBackupMetadata(c.metadata), c.json) << c.name;
    base::Result<VireloBackupMetadata> back = DecodeBackupMetadata(c.json);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(*back, c.metadata) << c.name;
  }
}

TEST(BackupMetadataTest, DecodeTable) {
  struct Case {
    const char* json;
    bool ok;
    VireloBackupMetadata want;
  };
  const Case cases[] = {
      // keys without regard to case, extra keys ignored, older Databases read
      {R"({"backupid":5,"virelodatanodesid":[2,3],"DATABASES":["d1"],"Other":{"x":1}})", true, {5, {2, 3}, {"d1"}, {}}},
      {R"({"BackupId":5,"VireloDatanodesId":null})", true, {5, {}, {}, {}}},
      {R"({})", true, {}},
      {R"({"BackupId":0})", true, {}},
      {R"({"BackupId":4294967295})", true, {4294967295u, {}, {}, {}}},
      {R"({"BackupId":"42"})", false, {}},
      {R"({"BackupId":42.5})", false, {}},
      {R"({"BackupId":42.0})", false, {}},
      {R"({"BackupId":1e2})", false, {}},
      {R"({"BackupId":-1})", false, {}},
      {R"({"BackupId":4294967296})", false, {}},
      {R"({"BackupId":1,"VireloDatanodesId":"1,2"})", false, {}},
      {R"({"BackupId":1,"VireloDatanodesId":[1.5]})", false, {}},
      {R"({"BackupId":1,"DatabasesWithMySQLMetadata":[1]})", false, {}},
      {R"([1,2])", false, {}},
      {R"({"BackupId":1)", false, {}},
  };
  for (const Case& c : cases) {
    base::Result<VireloBackupMetadata> got = DecodeBackupMetadata(c.json);
    EXPECT_EQ(got.ok(), c.ok) << c.json;
    if (got.ok() && c.ok) {
      EXPECT_EQ(*got, c.want) << c.json;
    }
  }
}

TEST(BackupMetadataTest, NewTakesTheActiveSlotsInOrder) {
  config_virelo::NdbdSlots slots{DataSlot(4, "h1"), DataSlot(2, "h2", false), DataSlot(3, "h2")};
  slots[2].NodeActive = 1;
  VireloBackupMetadata m = NewBackupMetadata(slots, {"db"}, DockerBackup(9));
  EXPECT_EQ(m, (VireloBackupMetadata{9, {4, 3}, {}, {"db"}}));
  EXPECT_EQ(EncodeBackupMetadata(NewBackupMetadata({DataSlot(1, "h", false)}, {}, DockerBackup(9))),
            R"({"BackupId":9,"VireloDatanodesId":null,"DatabasesWithMySQLMetadata":null})");
}

TEST(BackupMetadataTest, AssignsRoundRobinOverTheActiveHosts) {
  const config_virelo::NdbdSlots twoHosts{DataSlot(1, "A"), DataSlot(2, "B"), DataSlot(3, "A"), DataSlot(4, "C", false),
                                          DataSlot(5, "")};
  const config_virelo::NdbdSlots threeHosts{DataSlot(1, "A"), DataSlot(2, "B"), DataSlot(3, "C")};
  struct Case {
    const char* name;
    config_virelo::NdbdSlots slots;
    std::vector<int64_t> ids;
    BackupAssignment want;
  };
  const Case cases[] = {
      {"five over two", twoHosts, {3, 4, 5, 6, 7}, {{"A", {3, 5, 7}}, {"B", {4, 6}}}},
      {"two over three", threeHosts, {3, 4}, {{"A", {3}}, {"B", {4}}, {"C", {}}}},
      {"none over two", twoHosts, {}, {{"A", {}}, {"B", {}}}},
      {"ids over no host", {DataSlot(1, "A", false), DataSlot(2, "")}, {1, 2}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(AssignBackupIdsToHosts(c.slots, c.ids), c.want) << c.name;
}

TEST(BackupMetadataTest, DocumentPathInTheSink) {
  struct Case {
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {"/home/sink", "/home/sink/42/metadata.json"},
      {"/home/sink/", "/home/sink/42/metadata.json"},
      {"s3://bucket/backups", "s3:/bucket/backups/42/metadata.json"},
      {"", "42/metadata.json"},
  };
  for (const Case& c : cases) {
    sinks::testing::FakeSinkFactory sinks(c.base);
    auto sink = sinks.GetSink(base::Logger::NewNop(), DockerBackup(42));
    ASSERT_TRUE(sink.ok());
    EXPECT_EQ(GetMetadataRemoteFileTarget(**sink, DockerBackup(42)), c.want) << c.base;
  }
}

class FetchBackupMetadataTest : public testing::ToolkitTest {
 protected:
  base::Result<VireloBackupMetadata> Fetch(uint32_t id) {
    auto sink = sinks_.GetSink(capture_.logger(), DockerBackup(id));
    EXPECT_TRUE(sink.ok());
    return actor_->FetchBackupMetadata(**sink, DockerBackup(id));
  }
  sinks::testing::FakeSinkFactory sinks_;
};

TEST_F(FetchBackupMetadataTest, ReadsTheDocumentAsItIs) {
  ClusterFixture f;
  Store(f);
  // The stored id is not compared with the backup asked for.
  sinks_.Put("fake-sink/8/metadata.json", R"({"BackupId":3,"VireloDatanodesId":[1,2],"Databases":["old"]})");
  base::Result<VireloBackupMetadata> m = Fetch(8);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(*m, (VireloBackupMetadata{3, {1, 2}, {"old"}, {}}));
  EXPECT_NE(State().CurrentUserLog.value_or("").find("Fetching backup metadata..."), std::string::npos);
  EXPECT_TRUE(
      capture_.Contains("Fetched backup metadata: {BackupId:3 VireloDatanodesId:[1 2] Databases:[old] "
                        "DatabasesWithMySQLMetadata:[]}"));
}

TEST_F(FetchBackupMetadataTest, SinkAndDecodingErrorsComeBackUnchanged) {
  ClusterFixture f;
  Store(f);
  base::Result<VireloBackupMetadata> missing = Fetch(8);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "no object \"fake-sink/8/metadata.json\" in the fake sink");

  sinks_.Put("fake-sink/9/metadata.json", R"({"BackupId":"9"})");
  EXPECT_FALSE(Fetch(9).ok());
}

TEST_F(FetchBackupMetadataTest, StateTransformationGivesTheFixedDocument) {
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  ClusterFixture f;
  f.desired().OnDemandBackups = agent_state::Backups{DockerBackup(12)};
  f.desired().RestoreFromBackup = DockerBackup(12);
  // A restore needs an API node without address to restore through.
  f.desired().ExternallyManagedNodes =
      agent_state::VireloNodes{agent_state::VireloNode{0, "", 0, config_virelo::VireloNodeType::NDB_API, 1}};
  Store(f);
  base::Result<VireloBackupMetadata> m = Fetch(12);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(*m, (VireloBackupMetadata{12, {1, 2, 3}, {"database1", "database2"}, {}}));
  EXPECT_EQ(sinks_.Objects().size(), 0u);
}

}  // namespace
}  // namespace merrow::base_actor
