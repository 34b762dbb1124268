/*
 * Checks IniFile as plain data: its JSON form, its defaults in each mode, copying, and the answers
 * it draws from its slot lists. Slots come from the short builders Mgmd, Ndbd, Mysqld and Api and
 * go straight into the lists under test. A slot built without an activity argument counts as
 * active in the expected values. Tests with many inputs walk a table of cases and name the case in
 * the failure text.
 */
#include "config_virelo/ini_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "config_virelo/testing/slots.h"
#include "configuration/configuration.h"

namespace merrow::config_virelo {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;

class IniFileTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
};

// A new file outside the container test mode, not for a restore.
constexpr const char* kNewFileJson =
    R"({"AutomaticMemoryConfig":true,"AutomaticThreadConfig":true,"NumCPUs":null,"MaxNoOfTables":null,)"
    R"("MaxNoOfAttributes":null,"MaxNoOfTriggers":null,"TransactionMemory":null,"SharedGlobalMemory":null,)"
    R"("ReservedConcurrentOperations":null,"FragmentLogFileSize":null,"NoOfReplicas":null,"TotalMemoryConfig":null,)"
    R"("TcpBind_INADDR_ANY":false,"MaxNoOfConcurrentOperations":200000,"MaxDMLOperationsPerTransaction":"32K",)"
    R"("MaxNoOfConcurrentScans":500,"TransactionInactiveTimeout":1500,"TransactionDeadlockDetectionTimeout":1500,)"
    R"("LockPagesInMainMemory":1,"CompressedLCP":0,"CompressedBackup":1,"BackupLogBufferSize":"16M",)"
    R"("MaxAllocate":"32M","ODirect":0,"Numa":1,)"
    R"("InitialLogFileGroup":"name=lg_1;undo_buffer_size=128M;undo_log_0.log:4G",)"
    R"("InitialTablespace":"name=ts_1;extent_size=16M;ts_1_data_file_0.dat:8G",)"
    R"("OverloadLimit":0,"AllowUnresolvedHostnames":null,)"
    R"("MgmdSlots":null,"NdbdSlots":null,"MysqldSlots":null,"ApiSlots":null})";

// Compares the whole text, so a changed key order, a dropped null or a changed default fails here.
// The literal is then decoded and encoded again to show that nulls come back as absent values and
// the trip loses nothing.
TEST_F(IniFileTest, NewFileMatchesGoldenJsonAndReadsBackEqual) {
  IniFile f = NewIniFileWithDefaults(false);
  EXPECT_EQ(base::json::Encode(f), kNewFileJson);
  auto back = base::json::Decode<IniFile>(kNewFileJson);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, f);
  EXPECT_EQ(base::json::Encode(*back), kNewFileJson);
}

// Runs the four combinations of container mode and restore, since the restore reset must win in
// both modes while the other settings depend on container mode alone.
TEST_F(IniFileTest, DefaultsPerMode) {
  // An empty optional means the member must be absent. inactiveTimeout serves for both transaction
  // timeouts, which are equal within each mode.
  struct Case {
    bool docker, restore;
    std::optional<int64_t> numCpus;
    std::optional<bool> allowUnresolved;
    std::optional<std::string> logFileGroup, tablespace;
    int64_t concurrentOps, inactiveTimeout, lockPages;
  };
  const Case cases[] = {
      {false, false, std::nullopt, std::nullopt, "name=lg_1;undo_buffer_size=128M;undo_log_0.log:4G",
       "name=ts_1;extent_size=16M;ts_1_data_file_0.dat:8G", 200000, 1500, 1},
      {false, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 200000, 1500, 1},
      {true, false, 2, true, "name=lg_1;undo_buffer_size=32M;undo_log_0.log:1G",
       "name=ts_1;extent_size=16M;ts_1_data_file_0.dat:2G", 100000, 5000, 0},
      {true, true, 2, true, std::nullopt, std::nullopt, 100000, 5000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "docker=" << c.docker << " restore=" << c.restore);
    // Must come before the call below, which reads the setting while it builds the file.
    config_.Set(configuration::DOCKER_TEST, c.docker);
    IniFile f = NewIniFileWithDefaults(c.restore);
    const auto& d = f.NdbdSlotsDefault;
    EXPECT_EQ(d.NumCPUs, c.numCpus);
    EXPECT_EQ(f.TcpDefault.AllowUnresolvedHostnames, c.allowUnresolved);
    EXPECT_EQ(f.TcpDefault.OverloadLimit, std::optional<int64_t>(0));
    EXPECT_EQ(d.InitialLogFileGroup, c.logFileGroup);
    EXPECT_EQ(d.InitialTablespace, c.tablespace);
    EXPECT_EQ(d.MaxNoOfConcurrentOperations, std::optional<int64_t>(c.concurrentOps));
    EXPECT_EQ(d.TransactionInactiveTimeout, std::optional<int64_t>(c.inactiveTimeout));
    EXPECT_EQ(d.TransactionDeadlockDetectionTimeout, std::optional<int64_t>(c.inactiveTimeout));
    EXPECT_EQ(d.LockPagesInMainMemory, std::optional<int64_t>(c.lockPages));
    EXPECT_EQ(d.CompressedLCP, std::optional<int64_t>(0));
    EXPECT_EQ(d.TcpBind_INADDR_ANY, std::optional<bool>(false));
    EXPECT_FALSE(d.NoOfReplicas.has_value());
    EXPECT_FALSE(d.TotalMemoryConfig.has_value());
    if (c.docker) {
      EXPECT_EQ(d.MaxNoOfTables, std::optional<int64_t>(128));
      EXPECT_EQ(d.MaxNoOfAttributes, std::optional<int64_t>(4000));
      EXPECT_EQ(d.MaxNoOfTriggers, std::optional<int64_t>(1000));
      EXPECT_EQ(d.TransactionMemory, std::optional<std::string>("150M"));
      EXPECT_EQ(d.SharedGlobalMemory, std::optional<std::string>("150M"));
      EXPECT_EQ(d.ReservedConcurrentOperations, std::optional<int64_t>(20000));
      EXPECT_EQ(d.FragmentLogFileSize, std::optional<std::string>("32M"));
    } else {
      EXPECT_FALSE(d.MaxNoOfTables.has_value());
      EXPECT_FALSE(d.FragmentLogFileSize.has_value());
    }
    EXPECT_TRUE(f.MgmdSlots.empty() && f.NdbdSlots.empty() && f.MysqldSlots.empty() && f.ApiSlots.empty());
  }
}

// A present 0, false or empty string must not turn into null, and an absent value must not turn
// into 0.
TEST_F(IniFileTest, JsonKeepsPresentZerosApartFromAbsentValues) {
  IniFile f;
  f.NdbdSlotsDefault.CompressedLCP = 0;
  f.NdbdSlotsDefault.AutomaticMemoryConfig = false;
  f.NdbdSlotsDefault.TransactionMemory = "";
  f.NdbdSlotsDefault.NoOfReplicas = 2;
  f.TcpDefault.AllowUnresolvedHostnames = false;
  f.MgmdSlots = {Mgmd(65, "10.0.0.1", 1, 1186)};
  auto nd = Ndbd(1, 0, "10.0.0.2", 0);
  nd.ServerPort = 0;
  f.NdbdSlots = {nd};
  auto my = Mysqld(67, "", std::nullopt);
  my.Port = 3306;
  f.MysqldSlots = {my};
  f.ApiSlots = {Api(195, std::nullopt)};

  const std::string text = base::json::Encode(f);
  // Fragments that take in a neighbouring key also pin the declared order and show an absent
  // neighbour written as null.
  EXPECT_THAT(text, ::testing::HasSubstr(R"("AutomaticMemoryConfig":false,"AutomaticThreadConfig":null,)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("TransactionMemory":"",)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("NoOfReplicas":2,)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("CompressedLCP":0,"CompressedBackup":null,)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("OverloadLimit":null,"AllowUnresolvedHostnames":false,"MgmdSlots":[)"));
  auto back = base::json::Decode<IniFile>(text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, f);
  EXPECT_EQ(back->NdbdSlots[0].ServerPort, std::optional<uint16_t>(0));
  EXPECT_EQ(back->MysqldSlots[0].HostName, std::optional<std::string>(""));
  EXPECT_FALSE(back->MysqldSlots[0].NodeActive.has_value());
}

TEST_F(IniFileTest, JsonReadingAcceptsNullAndEmptyListsAndAnyKeyCase) {
  // The keys "mgmdslots", "compressedlcp" and "overloadLimit" differ in case from the members and
  // must still be found, while the unknown key is passed over without an error.
  auto r = base::json::Decode<IniFile>(
      R"({"mgmdslots":[],"NdbdSlots":null,"compressedlcp":0,"overloadLimit":5,"Unknown":1,)"
      R"("MysqldSlots":[{"NodeId":67,"Port":3306}]})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->MgmdSlots.empty());
  EXPECT_TRUE(r->NdbdSlots.empty());
  EXPECT_EQ(r->NdbdSlotsDefault.CompressedLCP, std::optional<int64_t>(0));
  // Numa is not in the text and stays absent; decoding does not fill in the 1 that
  // NewIniFileWithDefaults sets.
  EXPECT_FALSE(r->NdbdSlotsDefault.Numa.has_value());
  EXPECT_EQ(r->TcpDefault.OverloadLimit, std::optional<int64_t>(5));
  ASSERT_EQ(r->MysqldSlots.size(), 1u);
  EXPECT_EQ(r->MysqldSlots[0].Port, std::optional<uint16_t>(3306));

  // NoOfReplicas is an int8_t, whose largest value is 127, so 300 must be refused rather than cut
  // down.
  EXPECT_FALSE(base::json::Decode<IniFile>(R"({"NoOfReplicas":300})").ok());
  EXPECT_FALSE(base::json::Decode<IniFile>(R"({"MgmdSlots":{}})").ok());
  // An empty array passes for an empty slot list but not for the file itself, where only null or
  // an object is accepted.
  EXPECT_FALSE(base::json::Decode<IniFile>(R"([])").ok());
}

TEST_F(IniFileTest, ConnectString) {
  struct Case {
    std::string name;
    MgmdSlots slots;
    std::string want;
  };
  // Entries are joined with commas in list order, not by id, and a port is added only when it is
  // present and not 0. In the skipping case slot 65 is inactive, 66 has no host and 67 has an
  // empty one, so only 68 is left.
  const Case cases[] = {
      {"port and no port", {Mgmd(65, "192.0.2.1", 1, 1186), Mgmd(66, "192.0.2.2", 1)}, "192.0.2.1:1186,192.0.2.2"},
      {"absent NodeActive counts as active", {Mgmd(65, "192.0.2.1", std::nullopt, 1186)}, "192.0.2.1:1186"},
      {"port 0 is left out", {Mgmd(65, "192.0.2.1", 1, 0)}, "192.0.2.1"},
      {"inactive and hostless skipped",
       {Mgmd(65, "192.0.2.1", 0, 1186), Mgmd(66, std::nullopt, 1, 1186), Mgmd(67, "", 1), Mgmd(68, "192.0.2.3")},
       "192.0.2.3"},
      {"NodeActive 2 is not active", {Mgmd(65, "192.0.2.1", 2)}, ""},
      {"none active", {Mgmd(65, "192.0.2.1", 0), Mgmd(66, "192.0.2.2", 0)}, ""},
      {"empty", {}, ""},
      {"list order", {Mgmd(66, "b", 1), Mgmd(65, "a", 1)}, "b,a"},
  };
  for (const auto& c : cases) {
    IniFile f;
    f.MgmdSlots = c.slots;
    EXPECT_EQ(f.GetMgmConnectionString(), c.want) << c.name;
    EXPECT_EQ(c.slots.GetMgmConnectionString(), c.want) << c.name;
  }
  MgmdSlots two{Mgmd(65, "192.0.2.1", 1, 1186), Mgmd(66, "192.0.2.2")};
  EXPECT_THAT(two.GetSliceOfActiveAddresses(), ElementsAre("192.0.2.1:1186", "192.0.2.2"));
}

TEST_F(IniFileTest, DeepCopyIsIndependent) {
  IniFile f = NewIniFileWithDefaults(false);
  f.NdbdSlots = {Ndbd(1, 0, "a"), Ndbd(2, 0, "b"), Ndbd(3, 1, std::nullopt)};
  IniFile c = f.DeepCopy();
  ASSERT_EQ(c.NdbdSlots.size(), 3u);
  EXPECT_EQ(c, f);
  // Changes a slot, a section value and a presence flag in the copy; the original must keep its
  // absent host, its 1 and its 0.
  c.NdbdSlots[2].SetHostname("c");
  c.NdbdSlotsDefault.Numa = 0;
  c.TcpDefault.OverloadLimit.reset();
  EXPECT_FALSE(f.NdbdSlots[2].HostName.has_value());
  EXPECT_EQ(f.NdbdSlotsDefault.Numa, std::optional<int64_t>(1));
  EXPECT_EQ(f.TcpDefault.OverloadLimit, std::optional<int64_t>(0));
}

TEST_F(IniFileTest, NodeGroups) {
  IniFile f;
  // Groups 0, 1 and 2 give the count 3, so inactive nodes count and node 6, without a group, does
  // not. Among active nodes, group 0 has node 1 and group 1 has node 3, one each; group 2 has only
  // the inactive node 5 and gets no entry at all.
  f.NdbdSlots = {Ndbd(1, 0, "a"), Ndbd(2, 0, "b", 0), Ndbd(3, 1, "c", 1), Ndbd(4, 1, "d", 0),
                 Ndbd(5, 2, "e", 0), Ndbd(6, std::nullopt, "f")};
  EXPECT_EQ(f.GetNumberNodeGroups(), 3);
  EXPECT_EQ(f.GetActiveReplicationFactorPerNodeGroup(), (std::map<int64_t, int64_t>{{0, 1}, {1, 1}}));
  std::vector<int64_t> ids;
  // Filtering ignores activity: node 4 is inactive and still returned.
  for (const auto& s : f.FilterByNodeGroup(1)) ids.push_back(s.GetNodeId());
  EXPECT_THAT(ids, ElementsAre(3, 4));
  EXPECT_TRUE(f.FilterByNodeGroup(7).empty());
}

TEST_F(IniFileTest, CheckNoDuplicateIps) {
  struct Case {
    std::string name;
    NdbdSlots slots;
    std::string error;  // "" for success
  };
  // Duplicates count across node groups, but only between active slots. In the last case the
  // repeat of a at the third slot comes before the repeat of b at the fourth, so a is reported
  // although b appeared first.
  const Case cases[] = {
      {"distinct", {Ndbd(1, 0, "a"), Ndbd(2, 0, "b")}, ""},
      {"one of two inactive", {Ndbd(1, 0, "a"), Ndbd(2, 0, "a", 0)}, ""},
      {"both active", {Ndbd(1, 0, "a"), Ndbd(2, 1, "b"), Ndbd(3, 1, "a", 1)}, "ip 'a' is duplicated"},
      {"first duplicate wins", {Ndbd(1, 0, "b"), Ndbd(2, 0, "a"), Ndbd(3, 1, "a"), Ndbd(4, 1, "b")},
       "ip 'a' is duplicated"},
  };
  for (const auto& c : cases) {
    IniFile f;
    f.NdbdSlots = c.slots;
    auto st = f.CheckNoDuplicateIps();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

// Fills the lists in reverse kind order, so the result shows grouping by kind and not by time of
// insertion. With 2 management, 6 data-node, 10 MySQL-server and 16 API slots, the groups start at
// 0, 2, 8 and 18, 34 in all; the last slot has id 195 + 15 = 210.
TEST_F(IniFileTest, GetAllSlotsKindByKind) {
  IniFile f;
  for (int i = 0; i < 16; ++i) f.ApiSlots.push_back(Api(195 + i, "api"));
  for (int i = 0; i < 10; ++i) f.MysqldSlots.push_back(Mysqld(67 + i, "my"));
  for (int i = 0; i < 6; ++i) f.NdbdSlots.push_back(Ndbd(1 + i, i / 2, "nd"));
  f.MgmdSlots = {Mgmd(66, "m"), Mgmd(65, "m")};
  Slots all = f.GetAllSlots();
  ASSERT_EQ(all.size(), 34u);
  EXPECT_EQ(all[0]->GetNodeId(), 66);
  EXPECT_EQ(all[1]->GetNodeId(), 65);
  EXPECT_EQ(all[2]->GetVireloType(), VireloNodeType::NDB_NDBD);
  EXPECT_EQ(all[8]->GetVireloType(), VireloNodeType::MYSQLD);
  EXPECT_EQ(all[18]->GetVireloType(), VireloNodeType::NDB_API);
  EXPECT_EQ(all[33]->GetNodeId(), 210);

  // The cast picks the pointer overload; an absent optional reaches the same function as a null
  // pointer.
  EXPECT_TRUE(GetAllSlots(static_cast<const IniFile*>(nullptr)).empty());
  EXPECT_TRUE(GetAllSlots(std::optional<IniFile>()).empty());
  EXPECT_EQ(GetAllSlots(std::optional<IniFile>(f)).size(), 34u);
}

}  // namespace
}  // namespace merrow::config_virelo
