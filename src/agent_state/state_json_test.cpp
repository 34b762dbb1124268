/*
 * Pins the JSON form of the agent state: the exact text that is written, what survives a round
 * trip, and which input is accepted or refused. The golden tests build a state, encode it and
 * compare whole strings, so key order, nulls and escaping count as much as values. The round-trip
 * test decodes and copies one densely filled state, and the last three tests feed hand-written
 * documents to DecodePublicState. Fixture helpers supply the base values, so a change to their
 * defaults also changes the golden texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent_state/state.h"
#include "agent_state/testing/cluster_fixture.h"
#include "base/format.h"
#include "base/json.h"
#include "configuration/configuration.h"
#include "pkg/version.h"

namespace merrow::agent_state::state_json_test {
namespace {

using testing::ClusterFixture;
using testing::DockerBackup;

// Encodes a nested document or a single value directly, which EncodePublicState cannot do, as it
// takes only a whole PublicState and returns a Result.
std::string Json(const auto& v) { return base::json::Encode(v); }

class StateJsonTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, and those of a derived class before these, so the
  // override outlives whatever is declared after it. Each test gets its own fixture object, so
  // settings do not carry over.
  configuration::ScopedOverride config_;  // declared first: it ends last
};

TEST_F(StateJsonTest, NewPublicStateGolden) {
  config_.Set(configuration::AGENT_HOSTNAME, "host-1");
  PublicState s = NewPublicState(base::Logger::NewNop());
  EXPECT_NE(s.Log, nullptr);
  // The build values are formatted in, so this text follows the build stamp. Absent members are
  // written as null, not left out.
  const std::string want = base::Sprintf(
      R"({"LeaderAgentInfo":{"Hostname":"host-1","Version":"%s","CommitId":"%s","BuildTime":"%s"},)"
      R"("InternalState":null,"DesiredState":null,"ReconciliationState":"AT_DESIRED_STATE",)"
      R"("CurrentUserLog":null,"DeveloperErrorMessage":null})",
      pkg::BuildVersion, pkg::BuildCommitId, pkg::BuildTime);
  EXPECT_EQ(*EncodePublicState(s), want);
  // The text above takes the version from pkg, while the later golden texts spell out 1.0. This
  // pins the value itself.
  EXPECT_EQ(pkg::BuildVersion, "1.0");

  // The host name is read when the state is made: empty while still unknown.
  config_.ResetToDefaults();
  // An unknown host gives an empty string inside a present LeaderAgentInfo, not an absent record.
  EXPECT_EQ(NewPublicState(nullptr).LeaderAgentInfo->Hostname, "");
}

TEST_F(StateJsonTest, FullDesiredStateGolden) {
  // Members not assigned below keep the fixture's values and still appear in the golden text, such
  // as the 8 total mysqld slots.
  DesiredState d = testing::ValidDesiredState();
  // The largest unsigned 32-bit value, 2^32 - 1. It must be written as a plain positive number;
  // one more is refused on reading.
  d.Id = 4294967295u;
  d.VireloRunningSince = 7;
  d.VireloDownloadLink = "https://downloads.example.com/v.tar.gz?a=1&b=<2>";
  d.MerrowRunningSince = 6;
  d.GrantUserPrivilegesApiBenchmarking = true;
  d.BrimlakeNodeIp = "10.1.0.1";
  d.SearchDomain = "corp.example";
  // The second argument ends up as TestParameter; without it the golden text shows "param".
  Backup withMetadata = DockerBackup(1, "other");
  withMetadata.DatabasesWithMySQLMetadata = "db1,db2";
  // Id 3 stands before id 1 so that the text shows the list keeps its order and is not sorted by
  // id.
  d.OnDemandBackups = Backups{DockerBackup(3), withMetadata};
  d.RestoreFromBackup = DockerBackup(3);
  d.TotalMemoryConfig = "8G";
  // The leading 9 is the helper id, which is missing from the golden text. The second node has
  // helper id 0 already, so only element 0 must be reset before the comparison at the end.
  d.ExternallyManagedNodes = VireloNodes{VireloNode{9, "192.0.2.10", 1186, VireloNodeType::NDB_MGM, 0},
                                         VireloNode{0, "", 3306, VireloNodeType::MYSQLD, 4}};
  d.AllowRequestingTemporaryVms = true;
  d.AllowOfflineReconfiguration = true;
  // Zero must be written as 0, not dropped or turned into null.
  d.NumManagedMgmdVms = 0;
  d.DefaultMysqldPort = 65535;

  // Used twice below: as the first on-demand backup and as the backup to restore from.
  const std::string docker3 =
      R"({"Id":3,"DatabasesWithMySQLMetadata":"","SinkType":"DOCKER","SinkParameters":{"TestParameter":"param"}})";
  // Keys appear in the order in which DesiredState::Fields visits the members, so reordering that
  // function breaks this text even if no value changes.
  const std::string want =
      R"({"Id":4294967295,"VireloRunning":true,"VireloRunningSince":7,"VireloVersion":"8.0.35",)"
      R"("VireloDownloadLink":"https://downloads.example.com/v.tar.gz?a=1\u0026b=\u003c2\u003e",)"
      R"("MerrowRunningSince":6,"MerrowVersion":"1.0",)"
      R"("MerrowDownloadLink":"https://downloads.example.com/merrow/merrow-1.0-linux-x86_64.tar.gz",)"
      R"("GrantUserPrivilegesApiBenchmarking":true,"BrimlakeNodeIp":"10.1.0.1","SearchDomain":"corp.example",)"
      R"("OnDemandBackups":[)" + docker3 +
      R"(,{"Id":1,"DatabasesWithMySQLMetadata":"db1,db2","SinkType":"DOCKER","SinkParameters":{"TestParameter":"other"}}],)"
      R"("RestoreFromBackup":)" + docker3 + R"(,"TotalMemoryConfig":"8G",)"
      R"("ExternallyManagedNodes":[{"Ip":"192.0.2.10","Port":1186,"VireloType":"ndb_mgm","NumSlots":0},)"
      R"({"Ip":"","Port":3306,"VireloType":"mysqld","NumSlots":4}],)"
      R"("NumTotalMysqldSlots":8,"NumTotalApiSlots":8,"NumMysqldSlotsPerVm":2,"NumApiSlotsPerVm":4,)"
      R"("AllowRequestingTemporaryVms":true,"AllowOfflineReconfiguration":true,"IsAllInOneManagedVM":false,)"
      R"("MaxReplicationFactor":3,"ActiveReplicationFactor":2,"NumNodeGroups":1,"NumManagedMgmdVms":0,)"
      R"("NumManagedMysqldVms":2,"NumManagedApiVms":1,"DefaultMgmdPort":1186,"DefaultNdbdPort":11860,)"
      R"("DefaultMysqldPort":65535,"Region":"eu-north-1","AvailabilityZones":["eu-north-1a","eu-north-1b"],)"
      R"("VmTypeMgmds":"t3.medium","VmTypeNdbds":"r6i.xlarge","VmTypeMysqlds":"c6i.xlarge","VmTypeApis":"t3.large",)"
      R"("BlockStorageGiBPerMgmdVm":20,"BlockStorageGiBPerNdbdVm":200,"BlockStorageGiBPerMysqldVm":50,)"
      R"("BlockStorageGiBPerApiVm":30,"EphemeralStorageGiBPerNdbdVm":0})";
  EXPECT_EQ(Json(d), want);

  // Read back: equal except the helper id, which JSON does not carry.
  auto back = base::json::Decode<DesiredState>(want);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  (*d.ExternallyManagedNodes)[0].HelperId = 0;
  EXPECT_EQ(*back, d);
}

TEST_F(StateJsonTest, InternalStateGolden) {
  // The empty internal state of the first reconciliation run.
  EXPECT_EQ(Json(NewInternalState(nullptr)),
            R"({"ReconciliationIterationsForDesiredState":0,"ManagedVms":[],"SlotLiveInfoPerNodeId":{},)"
            R"("BenchConfigPerIp":{},"NdbdStatePerNodeId":{},"ApiStatePerIp":{},"VireloRunningSincePerSlot":null,)"
            R"("VireloVersionInstalledPerIp":null,"MerrowInfoPerIp":{},"UserPrivilegesApiBenchmarkingGranted":false,)"
            R"("PostInitPerIp":{},"MySQLdConsulStatusPerIp":{},"OnDemandBackups":[],"RestoredFromBackup":null,)"
            R"("ConfigIni":null})");
  // A default-made state has absent lists and maps, written as null, whereas NewInternalState
  // above makes most of them present but empty, written as [] or {}. The running-since and
  // installed-version maps are null in both.
  EXPECT_EQ(Json(InternalState{}),
            R"({"ReconciliationIterationsForDesiredState":0,"ManagedVms":null,"SlotLiveInfoPerNodeId":null,)"
            R"("BenchConfigPerIp":null,"NdbdStatePerNodeId":null,"ApiStatePerIp":null,"VireloRunningSincePerSlot":null,)"
            R"("VireloVersionInstalledPerIp":null,"MerrowInfoPerIp":null,"UserPrivilegesApiBenchmarkingGranted":false,)"
            R"("PostInitPerIp":null,"MySQLdConsulStatusPerIp":null,"OnDemandBackups":null,"RestoredFromBackup":null,)"
            R"("ConfigIni":null})");

  // Every map filled.
  ClusterFixture f;
  f.Host("ndbd-0", "10.0.0.11", testing::VireloInstallation::NDB_NDBD, testing::kZoneA)
      .Agent("10.0.0.9", testing::AgentSpec().Unavailable().Installed("").Running("").Since(0))
      .Agent("10.0.0.11", testing::AgentSpec().Since(5))
      .Live(2, VireloSlotStatus::STARTED)
      .Live(10, VireloSlotStatus::NOT_CONNECTED, "8.0.34");
  // A reference into the fixture, so the later f.Mgmd call and the assignments here work on the
  // same state.
  InternalState& is = f.internal();
  is.ReconciliationIterationsForDesiredState = 3;
  (*is.BenchConfigPerIp)["10.0.0.31"].MySQLdIPs = std::vector<std::string>{"10.0.0.21"};
  // Only one setting is given, so the nested record shows that unset settings are written as null.
  NdbdSlotsDefault def;
  def.NoOfReplicas = 3;
  (*is.NdbdStatePerNodeId)[1] = NdbdState{VireloState{"10.0.0.1:1186"}, def, std::vector<int64_t>{1, 2, 3},
                                          std::vector<int64_t>{}};
  // AssignedNodeIds stays unset and becomes null, in contrast to the empty ApiNodeIds of the ndbd
  // state above, which becomes [].
  ApiState api;
  api.MgmConnectionString = "10.0.0.1:1186";
  api.NdbdNodeIds = std::vector<int64_t>{1, 2, 3};
  (*is.ApiStatePerIp)["10.0.0.31"] = api;
  // This map and the next are assigned whole, not through a dereference like PostInitPerIp: a new
  // internal state leaves both absent, and dereferencing an absent optional is undefined.
  is.VireloRunningSincePerSlot = VireloRunningSincePerSlot{{65, 0}, {1, 4294967295u}};
  is.VireloVersionInstalledPerIp = VireloVersionInstalledPerIp{{"10.0.0.11", "8.0.35"}};
  is.UserPrivilegesApiBenchmarkingGranted = true;
  *is.PostInitPerIp = PostInitPerIp{{"10.0.0.12", false}, {"10.0.0.11", true}};
  *is.MySQLdConsulStatusPerIp =
      ConsulStatusPerIp{{"10.0.0.22", ConsulStatus::DEREGISTERED}, {"10.0.0.21", ConsulStatus::REGISTERED}};
  is.OnDemandBackups->push_back(DockerBackup(1));
  is.RestoredFromBackup = DockerBackup(1);
  f.Mgmd(65, testing::At("10.0.0.1"));

  const std::string docker1 =
      R"({"Id":1,"DatabasesWithMySQLMetadata":"","SinkType":"DOCKER","SinkParameters":{"TestParameter":"param"}})";
  const std::string ndbdDefault =
      R"({"AutomaticMemoryConfig":null,"AutomaticThreadConfig":null,"NumCPUs":null,"MaxNoOfTables":null,)"
      R"("MaxNoOfAttributes":null,"MaxNoOfTriggers":null,"TransactionMemory":null,"SharedGlobalMemory":null,)"
      R"("ReservedConcurrentOperations":null,"FragmentLogFileSize":null,"NoOfReplicas":3,"TotalMemoryConfig":null,)"
      R"("TcpBind_INADDR_ANY":null,"MaxNoOfConcurrentOperations":null,"MaxDMLOperationsPerTransaction":null,)"
      R"("MaxNoOfConcurrentScans":null,"TransactionInactiveTimeout":null,"TransactionDeadlockDetectionTimeout":null,)"
      R"("LockPagesInMainMemory":null,"CompressedLCP":null,"CompressedBackup":null,"BackupLogBufferSize":null,)"
      R"("MaxAllocate":null,"ODirect":null,"Numa":null,"InitialLogFileGroup":null,"InitialTablespace":null})";
  // The ConfigIni part is encoded from the state itself, so this text pins where it stands, not
  // what it contains. It must therefore be built after f.Mgmd has run.
  const std::string want =
      R"({"ReconciliationIterationsForDesiredState":3,)"
      R"("ManagedVms":[{"VmAlias":"ndbd-0","VmType":"r6i.xlarge","Region":"eu-north-1",)"
      R"("AvailabilityZone":"eu-north-1a","EphemeralStorageGiB":0,"BlockStorageGiB":200,"OpenPorts":[11860],)"
      R"("InitialVireloVersion":"8.0.35","InitialMerrowVersion":"1.0","VireloInstallation":"ndb_ndbd",)"
      R"("Ip":"10.0.0.11"}],)"
      R"("SlotLiveInfoPerNodeId":{"10":{"Status":"NOT_CONNECTED","RunningVireloVersion":"8.0.34"},)"
      R"("2":{"Status":"STARTED","RunningVireloVersion":"8.0.35"}},)"
      R"("BenchConfigPerIp":{"10.0.0.31":{"MySQLdIPs":["10.0.0.21"],"MGMdAddresses":null}},)"
      R"("NdbdStatePerNodeId":{"1":{"VireloState":{"MgmConnectionString":"10.0.0.1:1186"},"NdbdDefault":)" +
      ndbdDefault + R"(,"NdbdNodeIds":[1,2,3],"ApiNodeIds":[]}},)"
      R"("ApiStatePerIp":{"10.0.0.31":{"MgmConnectionString":"10.0.0.1:1186","AssignedNodeIds":null,)"
      R"("NdbdNodeIds":[1,2,3]}},)"
      R"("VireloRunningSincePerSlot":{"1":4294967295,"65":0},)"
      R"("VireloVersionInstalledPerIp":{"10.0.0.11":"8.0.35"},)"
      R"("MerrowInfoPerIp":{"10.0.0.11":{"Available":true,"VersionInstalled":"1.0","VersionRunning":"1.0",)"
      R"("RunningSince":5},"10.0.0.9":{"Available":false,"VersionInstalled":"","VersionRunning":"",)"
      R"("RunningSince":0}},)"
      R"("UserPrivilegesApiBenchmarkingGranted":true,)"
      R"("PostInitPerIp":{"10.0.0.11":true,"10.0.0.12":false},)"
      R"("MySQLdConsulStatusPerIp":{"10.0.0.21":"REGISTERED","10.0.0.22":"DEREGISTERED"},)"
      R"("OnDemandBackups":[)" + docker1 + R"(],"RestoredFromBackup":)" + docker1 +
      R"(,"ConfigIni":)" + Json(*is.ConfigIni) + "}";
  EXPECT_EQ(Json(is), want);

  // Read back to the same text, map entries "10" and "2" included.
  auto back = base::json::Decode<InternalState>(want);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->SlotLiveInfoPerNodeId->size(), 2u);
  // The lookup is by number: the JSON key "10" has been parsed back into an integer node id.
  EXPECT_EQ(back->SlotLiveInfoPerNodeId->at(10).Status, VireloSlotStatus::NOT_CONNECTED);
  // Comparing texts also covers ConfigIni, which has to survive reading to come out the same.
  EXPECT_EQ(Json(*back), want);
}

// A document that uses every part of the state, so that a lossy field shows.
PublicState RichState(base::LoggerPtr log) {
  auto f = ClusterFixture::Running(std::move(log));
  auto& d = f.desired();
  d.Id = 9;
  d.OnDemandBackups = Backups{DockerBackup(2), DockerBackup(1)};
  d.RestoreFromBackup = DockerBackup(1);
  // Present but empty, as is DeveloperErrorMessage below. A codec that read "" as absent would
  // write null the second time.
  d.TotalMemoryConfig = "";
  // The helper id must be 0 here: JSON does not carry it, and the round-trip test compares the
  // desired states as records.
  d.ExternallyManagedNodes->push_back(VireloNode{0, "192.0.2.7", 0, VireloNodeType::NDB_API, 8});
  // Clearing keeps the list present, so it has to come back as [] and not as null.
  d.AvailabilityZones->clear();
  auto& is = f.internal();
  // A negative count shows that the sign survives.
  is.ReconciliationIterationsForDesiredState = -4;
  (*is.BenchConfigPerIp)["10.0.0.31"] =
      BenchConfig{std::vector<std::string>{"10.0.0.21", "10.0.0.22"}, std::vector<std::string>{}};
  is.PostInitPerIp->emplace("10.0.0.1", true);
  is.RestoredFromBackup = DockerBackup(1);
  is.OnDemandBackups = Backups{DockerBackup(1)};
  f.Live(300, VireloSlotStatus::STARTING, "");
  auto& s = f.state();
  s.ReconciliationState = ReconciliationState::ERROR_STATE;
  // Contains characters that the writer escapes, so reading has to undo the escapes.
  s.CurrentUserLog = "Restarting <data> nodes & MySQL servers";
  s.DeveloperErrorMessage = "";
  return f.Build();
}

TEST_F(StateJsonTest, RoundTripAndDeepCopyAreLossless) {
  auto log = base::Logger::NewNop();
  const PublicState rich = RichState(log);
  const std::string text = *EncodePublicState(rich);

  auto back = DecodePublicState(text, log);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*EncodePublicState(*back), text);
  // The logger is not in the JSON; DecodePublicState sets it on the outer state and on the
  // internal state after reading.
  EXPECT_EQ(back->Log, log);
  EXPECT_EQ(back->InternalState->Log, log);
  // A member skipped by both writing and reading would leave the two texts equal, so the records
  // are compared as well.
  EXPECT_EQ(*back->DesiredState, *rich.DesiredState);

  // A deep copy carries the logger and shares nothing with the original.
  auto copy = rich.DeepCopy();
  ASSERT_TRUE(copy.ok()) << copy.error().Text();
  EXPECT_EQ(*EncodePublicState(*copy), text);
  EXPECT_EQ(copy->InternalState->Log, log);
  // Changes a map and a list in the copy. If either were shared with the original, encoding the
  // original again would give another text.
  copy->InternalState->MerrowInfoPerIp->clear();
  copy->DesiredState->AvailabilityZones->push_back("x");
  EXPECT_EQ(*EncodePublicState(rich), text);
}

TEST_F(StateJsonTest, ReadingRules) {
  auto read = [](const std::string& json) { return DecodePublicState(json, nullptr); };

  // Keys match exactly, else without regard to case; unknown keys are ignored.
  auto s = read(R"({"desiredstate":{"vireloversion":"8.0.36","Unknown":[1,{}],"NumNodeGroups":2}})");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->DesiredState->VireloVersion, "8.0.36");
  EXPECT_EQ(s->DesiredState->NumNodeGroups, 2);
  // With both spellings present, the exact key supplies the value and "a" is passed over.
  s = read(R"({"DesiredState":{"vireloversion":"a","VireloVersion":"b"}})");
  EXPECT_EQ(s->DesiredState->VireloVersion, "b");

  // Missing lists and maps stay absent and are written back as null.
  EXPECT_FALSE(s->DesiredState->AvailabilityZones.has_value());
  EXPECT_NE(Json(*s->DesiredState).find(R"("AvailabilityZones":null)"), std::string::npos);
  // An empty list is present and written back as [], while an explicit null leaves a map absent,
  // just like a missing key.
  s = read(R"({"DesiredState":{"AvailabilityZones":[]},"InternalState":{"MerrowInfoPerIp":null}})");
  EXPECT_NE(Json(*s->DesiredState).find(R"("AvailabilityZones":[])"), std::string::npos);
  EXPECT_FALSE(s->InternalState->MerrowInfoPerIp.has_value());
  EXPECT_FALSE(s->ReconciliationState.has_value());

  // Enumeration names are read without regard to case, but the separators must match: the
  // hyphenated form is refused in the last test.
  s = read(R"({"ReconciliationState":"at_desired_state"})");
  EXPECT_EQ(s->ReconciliationState, ReconciliationState::AT_DESIRED_STATE);
  // Null is fine for these optional members. The Status of a slot is not optional, so null is
  // refused there.
  s = read(R"({"ReconciliationState":null,"LeaderAgentInfo":null})");
  EXPECT_FALSE(s->ReconciliationState.has_value());
  EXPECT_FALSE(s->LeaderAgentInfo.has_value());
}

TEST_F(StateJsonTest, BoundaryValuesRead) {
  // Values at the edge of their ranges: 2^32 - 1, 65535, 127, -128 and -2^63. Slot keys are
  // signed, so "-1" is a valid key. The next test shows that 4294967296, 65536 and 128 are
  // refused.
  auto s = DecodePublicState(
      R"({"DesiredState":{"Id":4294967295,"DefaultMgmdPort":65535,)"
      R"("ExternallyManagedNodes":[{"VireloType":"MYSQLD","NumSlots":127},{"VireloType":"ndb_api","NumSlots":-128}]},)"
      R"("InternalState":{"VireloRunningSincePerSlot":{"-1":0},"ReconciliationIterationsForDesiredState":-9223372036854775808}})",
      nullptr);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->DesiredState->Id, 4294967295u);
  EXPECT_EQ(s->DesiredState->DefaultMgmdPort, 65535);
  EXPECT_EQ((*s->DesiredState->ExternallyManagedNodes)[0].NumSlots, 127);
  EXPECT_EQ((*s->DesiredState->ExternallyManagedNodes)[1].VireloType, VireloNodeType::NDB_API);
}

TEST_F(StateJsonTest, BadValueFailsTheWholeDocument) {
  struct Case {
    std::string json;
    std::string error;  // part of the error text
  };
  // Integer members refuse 1.0 and 1e2 although their values are whole, because the number's
  // written form counts. The errors quote the offending token, which is why many expected parts
  // are just the number or key. A single bad value deep inside a list or map fails the whole
  // document.
  const Case cases[] = {
      {R"({"DesiredState":{"Id":-1}})", "-1"},
      {R"({"DesiredState":{"Id":4294967296}})", "4294967296"},
      {R"({"DesiredState":{"Id":1.0}})", "1.0"},
      {R"({"DesiredState":{"VireloRunningSince":1e2}})", "1e2"},
      {R"({"DesiredState":{"NumNodeGroups":2.5}})", "2.5"},
      {R"({"DesiredState":{"DefaultMysqldPort":65536}})", "65536"},
      {R"({"DesiredState":{"DefaultNdbdPort":-1}})", "-1"},
      {R"({"DesiredState":{"ExternallyManagedNodes":[{"VireloType":"mysqld","NumSlots":128}]}})", "128"},
      {R"({"DesiredState":{"ExternallyManagedNodes":[{"VireloType":"mgm"}]}})", "nodeType mgm does not exist"},
      {R"({"DesiredState":{"VireloRunning":"true"}})", "json: cannot unmarshal string"},
      {R"({"DesiredState":{"AvailabilityZones":"a"}})", "json: cannot unmarshal string"},
      {R"({"DesiredState":{"OnDemandBackups":[{"Id":1,"SinkType":"FTP"}]}})", "sink type 'FTP' is unknown"},
      {R"({"DesiredState":[]})", "json: cannot unmarshal array"},
      {R"({"InternalState":{"SlotLiveInfoPerNodeId":{"abc":{"Status":"STARTED"}}}})", "abc"},
      {R"({"InternalState":{"SlotLiveInfoPerNodeId":{"1.5":{"Status":"STARTED"}}}})", "1.5"},
      {R"({"InternalState":{"SlotLiveInfoPerNodeId":{"1":{"Status":"RUNNING"}}}})",
       "slot status RUNNING does not exist"},
      {R"({"InternalState":{"SlotLiveInfoPerNodeId":{"1":{"Status":null}}}})", "slot status  does not exist"},
      {R"({"InternalState":{"MySQLdConsulStatusPerIp":{"10.0.0.1":"UNKNOWN"}}})",
       "consul status UNKNOWN does not exist"},
      {R"({"InternalState":{"MerrowInfoPerIp":{"10.0.0.1":{"RunningSince":-1}}}})", "-1"},
      {R"({"InternalState":{"VireloRunningSincePerSlot":{"1":4294967296}}})", "4294967296"},
      {R"({"InternalState":{"ReconciliationIterationsForDesiredState":9223372036854775808}})",
       "9223372036854775808"},
      {R"({"InternalState":{"ManagedVms":[{"VmAlias":"a","VireloInstallation":"mgm"}]}})",
       "nodeType mgm does not exist"},
      {R"({"InternalState":{"ManagedVms":[{"VmAlias":"a","OpenPorts":[70000],"VireloInstallation":"mysqld"}]}})",
       "70000"},
      {R"({"ReconciliationState":"AT-DESIRED-STATE"})", "reconciliationState AT-DESIRED-STATE does not exist"},
      {R"({"ReconciliationState":2})", "json: cannot unmarshal number 2"},
      // A value left out reads as 0, which is no status: such a state could
      // never be written again, so it is refused here.
      {R"({"InternalState":{"SlotLiveInfoPerNodeId":{"1":{"RunningVireloVersion":"8.0.35"}}}})",
       "Status holds no valid value (unkown integer; itoa: 0)"},
      {R"({"LeaderAgentInfo":{"Hostname":"a")", ""},
  };
  for (const auto& c : cases) {
    auto s = DecodePublicState(c.json, nullptr);
    // Must be an ASSERT: an accepted document has no error to read on the next line.
    ASSERT_FALSE(s.ok()) << c.json;
    // Checks the reason too, so that a document refused for some other fault does not pass
    // unnoticed.
    EXPECT_NE(s.error().Text().find(c.error), std::string::npos) << c.json << " -> " << s.error().Text();
  }
}

}  // namespace
}  // namespace merrow::agent_state::state_json_test
