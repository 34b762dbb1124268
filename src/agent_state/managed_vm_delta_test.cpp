/*
 * Checks how the state turns its desired host counts into hosts to request and hosts to remove,
 * and how those potential hosts can be swapped into the internal state and taken out again.
 * Cluster tests build a ClusterFixture, change the desired or internal state through the
 * references it hands out, call the state and compare aliases, zones or encoded JSON. The
 * fixture's UUIDs come from a counter, so an expected alias depends on how many hosts that fixture
 * has defined before. Adding a call or a host ahead of an expectation shifts the numbers in it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "agent_state/state.h"
#include "agent_state/testing/cluster_fixture.h"
#include "base/json.h"

namespace merrow::agent_state::managed_vm_delta_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ClusterFixture;
using testing::kZoneA;
using testing::kZoneB;
using testing::VireloInstallation;

// Takes auto because both Vms and DesiredVms are passed in. The order is kept, so ElementsAre on
// the result also checks the order of the hosts.
std::vector<std::string> Aliases(const auto& vms) {
  std::vector<std::string> out;
  for (const auto& vm : vms) out.push_back(vm.VmAlias);
  return out;
}

std::vector<std::string> Zones(const DesiredVms& vms) {
  std::vector<std::string> out;
  for (const auto& vm : vms) out.push_back(vm.AvailabilityZone.value_or("<none>"));
  return out;
}

// A fixture whose desired state asks for managed hosts of one kind only.
ClusterFixture Only(int64_t mgmds, int64_t replication, int64_t groups, int64_t mysqlds, int64_t apis) {
  ClusterFixture f;
  auto& d = f.desired();
  d.NumManagedMgmdVms = mgmds;
  // The number of data-node hosts is replication times groups: Only(0, 1, 2, 0, 0) asks for 1 * 2
  // = 2. With a replication of 0 the groups have no effect, so callers that want no data nodes can
  // still pass 1 group.
  d.ActiveReplicationFactor = replication;
  d.NumNodeGroups = groups;
  d.NumManagedMysqldVms = mysqlds;
  d.NumManagedApiVms = apis;
  return f;
}

TEST(ManagedVmDeltaTest, AllInOneAsksForOneHostWithAllPorts) {
  ClusterFixture f;
  // The flag overrides the counts per kind: the same fixture without it asks for six hosts, as the
  // next test shows.
  f.desired().IsAllInOneManagedVM = true;
  // Set to a value of its own to show that ephemeral storage follows the data-node setting, while
  // type and block storage follow the management settings.
  f.desired().EphemeralStorageGiBPerNdbdVm = 7;
  auto delta = f.state().GetManagedVmDelta(false, false);
  // Has to be an ASSERT: the lines below read the delta and its first element, which exist only on
  // success.
  ASSERT_TRUE(delta.ok()) << delta.error().Text();
  ASSERT_EQ(delta->AdditionalVms.size(), 1u);
  const DesiredVm& vm = delta->AdditionalVms[0];
  const auto& d = f.desired();
  EXPECT_EQ(vm.VmAlias, std::string("000001_virelo_all-in-one_t3.medium_") + kZoneA);
  EXPECT_EQ(vm.VireloInstallation, VireloInstallation::ALL_IN_ONE);
  EXPECT_EQ(vm.OpenPorts, (std::vector<uint16_t>{1186, 11860, 3306}));
  EXPECT_EQ(vm.AvailabilityZone, kZoneA);
  EXPECT_EQ(vm.VmType, d.VmTypeMgmds);
  EXPECT_EQ(vm.Region, d.Region);
  EXPECT_EQ(vm.BlockStorageGiB, d.BlockStorageGiBPerMgmdVm);
  EXPECT_EQ(vm.EphemeralStorageGiB, 7);
  EXPECT_EQ(vm.InitialVireloVersion, d.VireloVersion);
  EXPECT_EQ(vm.InitialMerrowVersion, d.MerrowVersion);
  EXPECT_THAT(delta->VmsToRemove, IsEmpty());
}

TEST(ManagedVmDeltaTest, NewHostsGetFreshAliasesPerKind) {
  ClusterFixture f;  // 1 management, 2 data-node, 2 MySQL-server and 1 API host, none existing
  auto delta = f.state().GetManagedVmDelta(false, false);
  ASSERT_TRUE(delta.ok());
  // The number at the front runs on across the kinds, in the order management, data node, MySQL
  // server, API. The zone choice starts over for each kind, so the single API host gets zone a
  // although the MySQL host before it got zone b.
  EXPECT_THAT(Aliases(delta->AdditionalVms),
              ElementsAre("000001_ndb_mgm_t3.medium_eu-north-1a", "000002_ndb_ndbd_r6i.xlarge_eu-north-1a",
                          "000003_ndb_ndbd_r6i.xlarge_eu-north-1b", "000004_mysqld_c6i.xlarge_eu-north-1a",
                          "000005_mysqld_c6i.xlarge_eu-north-1b", "000006_ndb_api_t3.large_eu-north-1a"));
  EXPECT_EQ(delta->AdditionalVms[5].OpenPorts, std::vector<uint16_t>{});  // API hosts open no port
  // Another call draws new UUIDs.
  auto again = f.state().GetManagedVmDelta(false, false);
  ASSERT_TRUE(again.ok());
  // The first call used up the numbers 1 to 6. Two deltas of an unchanged state therefore never
  // share aliases for their new hosts and cannot be compared by alias.
  EXPECT_EQ(again->AdditionalVms[0].VmAlias, "000007_ndb_mgm_t3.medium_eu-north-1a");
}

// The baseline for the tests that start from Running(): whatever delta they see comes from their
// own change.
TEST(ManagedVmDeltaTest, RunningClusterNeedsNothing) {
  auto f = ClusterFixture::Running();
  auto delta = f.state().GetManagedVmDelta(false, false);
  ASSERT_TRUE(delta.ok());
  EXPECT_THAT(delta->AdditionalVms, IsEmpty());
  EXPECT_THAT(delta->VmsToRemove, IsEmpty());
}

// One host could fill the management place or the data-node place. Management is served first and
// takes it, so the data node needs a new host. That host is number 000001, which shows that the
// management place drew no alias.
TEST(ManagedVmDeltaTest, HostKeptForManagementIsNotOfferedToDataNodes) {
  auto f = Only(1, 1, 1, 0, 0);
  auto& d = f.desired();
  // With type and block storage alike, neither can be the reason why the data node does not get
  // the existing host.
  d.VmTypeNdbds = d.VmTypeMgmds;
  d.BlockStorageGiBPerNdbdVm = d.BlockStorageGiBPerMgmdVm;
  f.Host("both", "10.0.0.1", VireloInstallation::ALL_IN_ONE, kZoneA);  // fits either kind
  auto delta = f.state().GetManagedVmDelta(false, false);
  ASSERT_TRUE(delta.ok());
  EXPECT_THAT(Aliases(delta->AdditionalVms), ElementsAre("000001_ndb_ndbd_t3.medium_eu-north-1a"));
  EXPECT_THAT(delta->VmsToRemove, IsEmpty());
}

TEST(ManagedVmDeltaTest, PrefersHostsThatActiveSlotsUse) {
  struct Case {
    const char* name;
    bool slotOnSecond;
    const char* removed;
  };
  for (const Case& c : {Case{"no config.ini: first candidate kept", false, "mgmd-b"},
                        Case{"second carries an active slot", true, "mgmd-a"}}) {
    SCOPED_TRACE(c.name);
    auto f = Only(1, 0, 1, 0, 0);
    f.Host("mgmd-a", "10.0.0.1", VireloInstallation::NDB_MGM, kZoneA)
        .Host("mgmd-b", "10.0.0.2", VireloInstallation::NDB_MGM, kZoneA);
    if (c.slotOnSecond) f.Mgmd(65, testing::At("10.0.0.2"));
    auto delta = f.state().GetManagedVmDelta(false, false);
    ASSERT_TRUE(delta.ok());
    EXPECT_THAT(delta->AdditionalVms, IsEmpty());
    EXPECT_THAT(Aliases(delta->VmsToRemove), ElementsAre(c.removed));
  }
}

TEST(ManagedVmDeltaTest, DataNodeZonesFollowTheReplicaSpread) {
  auto f = Only(0, 1, 2, 0, 0);
  auto plain = f.state().GetManagedVmDelta(false, false);
  ASSERT_TRUE(plain.ok());
  // One replica for each of the two groups, and the first replica of both groups is placed in the
  // first zone.
  EXPECT_THAT(Zones(plain->AdditionalVms), ElementsAre(kZoneA, kZoneA));

  // Asking for temporary data nodes raises the replication from 1 to 2 here, so 2 * 2 = 4 hosts
  // are needed. The second replica of both groups goes to zone B, which keeps the replicas of a
  // group in different zones.
  auto temporary = f.state().GetManagedVmDelta(true, false);
  ASSERT_TRUE(temporary.ok());
  EXPECT_THAT(Zones(temporary->AdditionalVms), ElementsAre(kZoneA, kZoneA, kZoneB, kZoneB));
}

TEST(ManagedVmDeltaTest, TemporaryMysqldAddsOneHostRoundRobin) {
  auto f = Only(0, 0, 1, 2, 0);
  auto plain = f.state().GetManagedVmDelta(false, false);
  // The temporary server is a third host with index 2. With two zones, 2 % 2 = 0 puts it back in
  // zone A.
  auto temporary = f.state().GetManagedVmDelta(false, true);
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(temporary.ok());
  EXPECT_THAT(Zones(plain->AdditionalVms), ElementsAre(kZoneA, kZoneB));
  EXPECT_THAT(Zones(temporary->AdditionalVms), ElementsAre(kZoneA, kZoneB, kZoneA));
}

// One replica in two groups makes 2 active slots, against 3 external data nodes. The difference of
// -1 has to count as no host, not as a negative or wrapped-around number.
TEST(ManagedVmDeltaTest, MoreExternalDataNodesThanActiveSlotsNeedNoHost) {
  auto f = Only(0, 1, 2, 0, 0);
  f.desired().ExternallyManagedNodes = VireloNodes{{0, "10.1.0.1", 11860, VireloNodeType::NDB_NDBD, 0},
                                                   {0, "10.1.0.2", 11860, VireloNodeType::NDB_NDBD, 0},
                                                   {0, "10.1.0.3", 11860, VireloNodeType::NDB_NDBD, 0}};
  auto delta = f.state().GetManagedVmDelta(false, false);
  ASSERT_TRUE(delta.ok());
  EXPECT_THAT(delta->AdditionalVms, IsEmpty());
}

TEST(ManagedVmDeltaTest, NothingRequestedDiscardsEveryUsableHost) {
  auto f = Only(0, 0, 1, 0, 0);
  f.Host("a", "10.0.0.1", VireloInstallation::NDB_MGM, kZoneA)
      .Host("b", "10.0.0.2", VireloInstallation::MYSQLD, kZoneB)
      .ManagedVm("no-agent", std::string("10.0.0.3"), VireloInstallation::NDB_API, kZoneA)
      .ManagedVm("no-ip", std::nullopt, VireloInstallation::NDB_API, kZoneA);
  auto delta = f.state().GetManagedVmDelta(false, false);
  ASSERT_TRUE(delta.ok());
  EXPECT_THAT(delta->AdditionalVms, IsEmpty());
  // Being usable takes a known IP and an available agent. The other two hosts are left alone,
  // since the state cannot tell what runs on them.
  EXPECT_THAT(Aliases(delta->VmsToRemove), ElementsAre("a", "b"));  // unusable hosts are in neither list
}

TEST(ManagedVmDeltaTest, NoZonesForANonDataHostIsAnError) {
  // A temporary MySQL-server host for a state that requests no managed host
  // and names no zone: no zone to give, reported instead of dividing by zero.
  auto f = Only(0, 0, 1, 0, 0);
  f.desired().AvailabilityZones = std::vector<std::string>{};
  // An empty zone list is no error as long as no host has to be defined; zones are looked at only
  // when one is needed.
  auto fine = f.state().GetManagedVmDelta(false, false);
  ASSERT_TRUE(fine.ok());
  EXPECT_THAT(fine->AdditionalVms, IsEmpty());

  auto delta = f.state().GetManagedVmDelta(false, true);
  ASSERT_FALSE(delta.ok());
  // The number in the message is the zero-based index among the hosts of that kind, so 0 is the
  // first MySQL host.
  EXPECT_EQ(delta.error().Text(), "cannot define mysqld VM number 0; the desired state has no availability zones");

  // An absent zone list has to fail like an empty one. The API host is requested so that a zone is
  // needed even without temporary hosts.
  f.desired().AvailabilityZones.reset();
  f.desired().NumManagedApiVms = 1;
  EXPECT_FALSE(f.state().GetManagedVmDelta(false, false).ok());
}

TEST(ManagedVmDeltaTest, NodeTypesPerManagedVm) {
  auto f = ClusterFixture::Running();
  // Node 65 is a management node and node 1 a data node, so a gets both types. The id 250 yields
  // no type, yet c stays in the map with an empty set, just like b, which has no ids.
  auto types = GetNodeTypesPerManagedVm({{"a", {65, 1}}, {"b", {}}, {"c", {250}}}, &f.ini());
  using T = VireloNodeType;
  EXPECT_EQ(types, (std::map<VmAlias, std::set<T>>{{"a", {T::NDB_MGM, T::NDB_NDBD}}, {"b", {}}, {"c", {}}}));
}

TEST(ManagedVmDeltaTest, PlaceholderIpsTakeFiveCharactersOfTheAlias) {
  Vms inUse(1);
  inUse[0].VmAlias = "kept";
  inUse[0].Ip = "10.0.0.1";
  DesiredVms toRequest(2);
  toRequest[0].VmAlias = "3fa85f_ndb_ndbd_r6i.xlarge_a";
  toRequest[0].VmType = "r6i.xlarge";
  toRequest[1].VmAlias = "abc";
  // Hosts in use come first and unchanged, then the requested ones in their order. The first five
  // characters of 3fa85f_... give managed-ip-3fa85; an alias of three characters is used whole.
  Vms out = GetDummyIntermediateManagedVms(inUse, toRequest);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], inUse[0]);
  EXPECT_EQ(out[1].Ip, "managed-ip-3fa85");
  EXPECT_EQ(out[1].VmType, "r6i.xlarge");
  EXPECT_EQ(out[1].VmAlias, toRequest[0].VmAlias);
  EXPECT_EQ(out[2].Ip, "managed-ip-abc");
}

// ManagedVms and MerrowInfoPerIp as JSON, absent ones as null.
std::string HostsAndAgents(const InternalState& is) {
  // The string is a snapshot independent of the live state, so it can be compared after a change
  // and its undo. Since null differs from an empty list, a restore that leaves an empty list in
  // place of an absent one is noticed too.
  return base::json::Encode(is.ManagedVms) + base::json::Encode(is.MerrowInfoPerIp);
}

ClusterFixture RunningWithOneMoreApiHost() {
  auto f = ClusterFixture::Running();
  // Two API hosts are wanted and only api-0 is usable, so the delta holds exactly one new host.
  f.desired().NumManagedApiVms = 2;
  f.Agent("10.0.0.99", testing::AgentSpec().Unavailable());           // not a managed host
  // Does not count towards the two API hosts. If it did, nothing would have to be requested and
  // the swap would have no new host to show.
  f.ManagedVm("gone", std::string("10.0.0.98"), VireloInstallation::NDB_API, kZoneB);  // agent unknown
  return f;
}

TEST(AddPotentialManagedVmsTest, SwapsInPotentialHostsUntilTheUndo) {
  auto f = RunningWithOneMoreApiHost();
  const std::string before = HostsAndAgents(f.internal());
  {
    auto undo = f.state().addPotentialManagedVms(false, false);
    ASSERT_TRUE(undo.ok()) << undo.error().Text();
    const auto& is = f.internal();
    // The host "gone" is missing here: the swapped list holds the usable hosts the delta keeps,
    // followed by the ones it would request.
    EXPECT_THAT(Aliases(*is.ManagedVms), ElementsAre("mgmd-0", "ndbd-0", "ndbd-1", "mysqld-0", "mysqld-1", "api-0",
                                                     "000001_ndb_api_t3.large_eu-north-1b"));
    // The alias starts with 000001, and its first five characters are all zeros. Potential hosts
    // whose aliases agree in those five characters would get the same placeholder IP.
    EXPECT_EQ(is.ManagedVms->back().Ip, "managed-ip-00000");
    EXPECT_THAT(is.MerrowInfoPerIp->GetIps(), ElementsAre("10.0.0.1", "10.0.0.11", "10.0.0.12", "10.0.0.21",
                                                          "10.0.0.22", "10.0.0.31", "managed-ip-00000"));
    // Hosts that already existed also lose their real agent details until the undo, so nothing
    // that reads those may run in between.
    EXPECT_EQ(is.MerrowInfoPerIp->at("10.0.0.1"), (AgentInfo{true, "", "", 0}));
    (*undo)();
    EXPECT_EQ(HostsAndAgents(f.internal()), before);
    (*undo)();  // a second call does nothing
    EXPECT_EQ(HostsAndAgents(f.internal()), before);
  }
  // Leaving the scope destroys the undo, which has already been called twice. The destructor must
  // not restore again.
  EXPECT_EQ(HostsAndAgents(f.internal()), before);
}

TEST(AddPotentialManagedVmsTest, UndoRunsOnEveryWayOut) {
  auto f = RunningWithOneMoreApiHost();
  f.internal().MerrowInfoPerIp.reset();  // absent stays absent
  f.Host("x", "10.0.0.50", VireloInstallation::NDB_API, kZoneA);
  const std::string before = HostsAndAgents(f.internal());

  // The undo is a local of the block, so unwinding destroys it before the exception is caught. The
  // state has to be back by the time the next line encodes it.
  EXPECT_THROW(
      {
        auto undo = f.state().addPotentialManagedVms(true, true);
        ASSERT_TRUE(undo.ok());
        EXPECT_NE(HostsAndAgents(f.internal()), before);
        throw std::runtime_error("planning failed");
      },
      std::runtime_error);
  EXPECT_EQ(HostsAndAgents(f.internal()), before);

  // Moving the undo hands its duty over: only the last holder restores.
  {
    PotentialManagedVmsUndo outer;
    {
      auto undo = f.state().addPotentialManagedVms(false, false);
      ASSERT_TRUE(undo.ok());
      // The result still holds the moved-from undo, and its destructor runs at the end of the
      // inner scope. It must do nothing there, or the potential hosts would vanish while outer is
      // still alive.
      outer = std::move(*undo);
    }
    EXPECT_NE(HostsAndAgents(f.internal()), before);
  }
  EXPECT_EQ(HostsAndAgents(f.internal()), before);
}

TEST(AddPotentialManagedVmsTest, ChangesNothingWithoutConfigIniOrWhenTheDeltaFails) {
  ClusterFixture f;  // no config.ini, hosts still to request
  const std::string before = HostsAndAgents(f.internal());
  {
    auto undo = f.state().addPotentialManagedVms(true, true);
    // Without a config.ini the call succeeds with an undo that has nothing to restore, so callers
    // need no special case for a new cluster.
    ASSERT_TRUE(undo.ok());
    EXPECT_EQ(HostsAndAgents(f.internal()), before);
  }

  auto g = ClusterFixture::Running();
  g.desired().AvailabilityZones.reset();
  g.desired().NumManagedApiVms = 2;
  const std::string running = HostsAndAgents(g.internal());
  auto undo = g.state().addPotentialManagedVms(false, false);
  ASSERT_FALSE(undo.ok());
  // Only the API count was raised, yet the message names ndb_mgm: management is the first kind
  // worked through, and it already fails without zones.
  EXPECT_THAT(undo.error().Text(), HasSubstr("failed adding potential managed VMs; reason: cannot define ndb_mgm VM"));
  // A failure must come before any swap, because the caller gets no undo to clean up with.
  EXPECT_EQ(HostsAndAgents(g.internal()), running);
}

TEST(UuidTest, RandomSourceGivesLowerCaseVersion4Uuids) {
  const std::string a = NewRandomUuid(), b = NewRandomUuid();
  EXPECT_NE(a, b);
  // The 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of the
  // fourth is the variant. Together with NE above this covers format and randomness, not
  // uniqueness.
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  PublicState s;  // no source set: random
  // 32 hex digits and 4 dashes.
  EXPECT_EQ(s.NewUuid().size(), 36u);
  // DeepCopy keeps the document's source.
  auto f = ClusterFixture();
  auto copy = f.state().DeepCopy();
  ASSERT_TRUE(copy.ok());
  // The original has drawn nothing yet, so the copy gets the first number. An alias begins with
  // the first six characters of such a UUID: 00000100 gives 000001.
  EXPECT_EQ(copy->NewUuid(), "00000100-0000-4000-8000-000000000001");
}

}  // namespace
}  // namespace merrow::agent_state::managed_vm_delta_test
