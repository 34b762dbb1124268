/*
 * Checks the counts, the all-in-one decision, VM replacement, the MySQL address check, dummy
 * nodes, replica placement and sorting of a desired state. The tests start from ValidDesiredState
 * and overwrite the fields that matter to them, so that the expected numbers can be worked out
 * from the values set here. The yes-or-no decisions run through tables of named cases, and the
 * name is printed with a failure to show which row broke.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_state/state.h"
#include "agent_state/testing/cluster_fixture.h"
#include "configuration/configuration.h"

namespace merrow::agent_state::desired_state_test {
namespace {

using ::testing::ElementsAre;
using testing::DockerBackup;
using testing::ValidDesiredState;

constexpr auto MGM = VireloNodeType::NDB_MGM;
constexpr auto NDBD = VireloNodeType::NDB_NDBD;
constexpr auto MYSQLD = VireloNodeType::MYSQLD;
constexpr auto API = VireloNodeType::NDB_API;

using ZoneCounts = std::map<std::string, std::map<int64_t, int64_t>>;

VireloNode Node(std::string ip, VireloNodeType type, uint16_t port = 1, int8_t slots = 0) {
  return VireloNode{0, std::move(ip), port, type, slots};
}

DesiredState WithExternal(VireloNodes nodes) {
  DesiredState d = ValidDesiredState();
  d.ExternallyManagedNodes = std::move(nodes);
  return d;
}

TEST(DesiredStateTest, Counts) {
  DesiredState d = WithExternal({Node("10.0.0.1", NDBD), Node("10.0.0.2", MYSQLD), Node("10.0.0.2", MYSQLD),
                                 Node("", MYSQLD), Node("10.0.0.3", MYSQLD), Node("10.0.0.4", API)});
  d.MaxReplicationFactor = 3;
  d.ActiveReplicationFactor = 2;
  d.NumNodeGroups = 2;
  d.NumManagedMysqldVms = 1;
  EXPECT_EQ(d.GetTotalNumNdbdSlots(), 6);
  EXPECT_EQ(d.GetTotalNumNdbdVms(), 4);
  EXPECT_EQ(d.GetTotalNumManagedNdbdVms(), 3);
  EXPECT_EQ(d.GetTotalNumMysqldVms(), 1 + 4);
  // Two servers share an address and one has none, which leaves 2 distinct addresses next to the
  // managed VM.
  EXPECT_EQ(d.GetTotalNumMysqldVmsKnownIps(), 1 + 2);

  d.ExternallyManagedNodes = VireloNodes{Node("a", NDBD), Node("b", NDBD), Node("c", NDBD), Node("d", NDBD),
                                         Node("e", NDBD)};
  EXPECT_EQ(d.GetTotalNumManagedNdbdVms(), -1);
  d.ExternallyManagedNodes.reset();
  EXPECT_EQ(d.GetTotalNumManagedNdbdVms(), 4);

  // Counts as they arrive, before validation bounds them: the results wrap
  // around in 64 bits instead of overflowing.
  d.ActiveReplicationFactor = d.MaxReplicationFactor = int64_t{1} << 62;
  // 2^62 times 4 is 2^64, which is 0 in the low 64 bits.
  d.NumNodeGroups = 4;
  EXPECT_EQ(d.GetTotalNumNdbdSlots(), 0);
  EXPECT_EQ(d.GetTotalNumNdbdVms(), 0);
  d.ExternallyManagedNodes = VireloNodes{Node("10.0.0.1", NDBD), Node("10.0.0.2", MYSQLD)};
  // 2^62 times 2 is 2^63, which reads as INT64_MIN; taking off the one external data node wraps to
  // INT64_MAX.
  d.NumNodeGroups = 2;
  EXPECT_EQ(d.GetTotalNumManagedNdbdVms(), INT64_MAX);
  // One external MySQL server with an IP adds 1 to both sums and pushes them past the maximum to
  // INT64_MIN.
  d.NumManagedMysqldVms = INT64_MAX;
  EXPECT_EQ(d.GetTotalNumMysqldVms(), INT64_MIN);
  EXPECT_EQ(d.GetTotalNumMysqldVmsKnownIps(), INT64_MIN);
}

TEST(DesiredStateTest, AllInOne) {
  // One replica in one group still asks for one data-node VM, so the managed count reaches 0 only
  // if the caller lists exactly one external data node. The state is taken by value, so the
  // caller's stays untouched.
  auto noManaged = [](DesiredState d) {
    d.NumManagedMgmdVms = d.NumManagedMysqldVms = d.NumManagedApiVms = 0;
    d.ActiveReplicationFactor = 1;
    d.NumNodeGroups = 1;
    return d;
  };
  struct Case {
    const char* name;
    DesiredState d;
    bool want;
  };
  DesiredState managedAllInOne = ValidDesiredState();
  managedAllInOne.IsAllInOneManagedVM = true;
  DesiredState managedApi = noManaged(WithExternal({Node("10.0.0.1", MGM), Node("10.0.0.1", NDBD)}));
  managedApi.NumManagedApiVms = 1;
  // The rows without an external address test the fallback to IsAllInOneManagedVM; the others are
  // decided by the external hosts and the managed counts.
  const Case cases[] = {
      {"two nodes on one external host, nothing managed",
       noManaged(WithExternal({Node("10.0.0.1", MGM), Node("10.0.0.1", NDBD)})), true},
      {"one external node and a managed API host", managedApi, false},
      {"two external hosts", noManaged(WithExternal({Node("10.0.0.1", MGM), Node("10.0.0.2", NDBD)})), false},
      {"external nodes without IP count as no host", WithExternal({Node("", MYSQLD)}), false},
      {"one external host and a managed data node", noManaged(WithExternal({Node("10.0.0.1", MGM)})), false},
      {"no external node: the managed switch", managedAllInOne, true},
      {"no external node, switch off", ValidDesiredState(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.IsAllInOneVm(), c.want) << c.name;
}

TEST(DesiredStateTest, ShouldVmBeReplaced) {
  const DesiredState d = ValidDesiredState();
  // Builds a VM that matches the desired state for the given type, so that one changed field in a
  // case is the sole reason for the answer. Data-node VMs alone get an ephemeral size, since no
  // other type compares it.
  auto vm = [&](VireloNodeType type) {
    VM v;
    v.Region = d.Region;
    v.AvailabilityZone = testing::kZoneB;
    switch (type) {
      case MGM: v.VmType = d.VmTypeMgmds; v.BlockStorageGiB = d.BlockStorageGiBPerMgmdVm; break;
      case NDBD:
        v.VmType = d.VmTypeNdbds;
        v.BlockStorageGiB = d.BlockStorageGiBPerNdbdVm;
        v.EphemeralStorageGiB = d.EphemeralStorageGiBPerNdbdVm;
        break;
      case MYSQLD: v.VmType = d.VmTypeMysqlds; v.BlockStorageGiB = d.BlockStorageGiBPerMysqldVm; break;
      case API: v.VmType = d.VmTypeApis; v.BlockStorageGiB = d.BlockStorageGiBPerApiVm; break;
    }
    return v;
  };
  struct Case {
    const char* name;
    VireloNodeType type;
    std::function<void(VM&)> change;
    bool want;
  };
  // The rows expecting false change a field the check must ignore, or none at all; the others
  // break one compared field.
  const Case cases[] = {
      {"right-sized data-node host with other ports", NDBD, [](VM& v) { v.OpenPorts = std::vector<uint16_t>{1}; },
       false},
      {"right-sized API host", API, [](VM&) {}, false},
      {"zone absent", NDBD, [](VM& v) { v.AvailabilityZone.reset(); }, true},
      {"zone not desired", MYSQLD, [](VM& v) { v.AvailabilityZone = "eu-north-1c"; }, true},
      {"other region", MGM, [](VM& v) { v.Region = "us-east-1"; }, true},
      {"management host type", MGM, [](VM& v) { v.VmType = "t3.small"; }, true},
      {"management storage", MGM, [](VM& v) { v.BlockStorageGiB = 21; }, true},
      {"management host ignores ephemeral storage", MGM, [](VM& v) { v.EphemeralStorageGiB = 5; }, false},
      {"data-node ephemeral storage", NDBD, [](VM& v) { v.EphemeralStorageGiB = 5; }, true},
      {"data-node block storage", NDBD, [](VM& v) { v.BlockStorageGiB = 1; }, true},
      {"MySQL host type", MYSQLD, [&](VM& v) { v.VmType = d.VmTypeApis; }, true},
      {"MySQL storage", MYSQLD, [](VM& v) { v.BlockStorageGiB = 1; }, true},
      {"API host type", API, [&](VM& v) { v.VmType = d.VmTypeMysqlds; }, true},
      {"API storage", API, [](VM& v) { v.BlockStorageGiB = 1; }, true},
  };
  for (const auto& c : cases) {
    VM v = vm(c.type);
    c.change(v);
    EXPECT_EQ(d.ShouldVmBeReplaced(v, c.type), c.want) << c.name;
  }
  // Of no known type: region and zone only.
  VM other = vm(API);
  // No case of the switch handles type 0, so the VM type is not compared; removing the zone still
  // forces a replacement.
  other.VmType = "anything";
  EXPECT_FALSE(d.ShouldVmBeReplaced(other, static_cast<VireloNodeType>(0)));
  other.AvailabilityZone.reset();
  EXPECT_TRUE(d.ShouldVmBeReplaced(other, static_cast<VireloNodeType>(0)));
}

TEST(DesiredStateTest, AssertMysqldVMsWithIpAvailable) {
  configuration::ScopedOverride config;
  struct Case {
    const char* name;
    int64_t managed;
    VireloNodes external;
    bool fallback;
    std::string error;  // "" for success
  };
  const std::string disabled = "we have no mysqlds with known ips available and service discovery is disabled";
  const std::string none = "service discovery is enabled, but we have no mysqlds specified";
  const Case cases[] = {
      {"managed MySQL host", 1, {}, false, ""},
      {"external MySQL server with IP", 0, {Node("10.0.0.1", MYSQLD)}, false, ""},
      {"only IP-less external servers, discovery off", 0, {Node("", MYSQLD)}, false, disabled},
      {"only IP-less external servers, discovery on", 0, {Node("", MYSQLD)}, true, ""},
      {"none at all, discovery on", 0, {Node("10.0.0.1", API)}, true, none},
      {"none at all, discovery off", 0, {}, false, disabled},
  };
  for (const auto& c : cases) {
    // Set for each row, so that no row runs with the setting of the one before it.
    config.Set(configuration::FALLBACK_SERVICE_DISCOVERY, c.fallback);
    DesiredState d = WithExternal(c.external);
    d.NumManagedMysqldVms = c.managed;
    auto st = d.AssertMysqldVMsWithIpAvailable();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name;
    } else {
      // Stops here on an unexpected success, before the error is read from a status that has none.
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

TEST(DesiredStateTest, CreateDummyManagedVireloNodes) {
  DesiredState d = ValidDesiredState();
  d.NumManagedMgmdVms = 1;
  d.NumManagedMysqldVms = 1;
  d.NumManagedApiVms = 1;
  d.NumNodeGroups = 2;
  d.ActiveReplicationFactor = 2;
  d.NumMysqldSlotsPerVm = 3;
  d.NumApiSlotsPerVm = 5;

  const VireloNodes nodes = d.CreateDummyManagedVireloNodes(true, true);
  // 1 management node, 4 data nodes plus one temporary per node group, 1 MySQL node plus one
  // temporary, and 1 API node make 10. A wrong size ends the test before the indexing below.
  ASSERT_EQ(nodes.size(), 1u + (4 + 2) + (1 + 1) + 1);
  EXPECT_EQ(nodes.front(), (VireloNode{0, "", 1186, MGM, 1}));
  // The nodes come out grouped by type, so data nodes fill positions 1 to 6, followed by MySQL at
  // 7 and 8 and the API node last. Temporary nodes look the same as the managed ones.
  for (size_t i = 1; i <= 6; ++i) EXPECT_EQ(nodes[i], (VireloNode{0, "", 11860, NDBD, 1}));
  EXPECT_EQ(nodes[7], (VireloNode{0, "", 3306, MYSQLD, 3}));
  EXPECT_EQ(nodes[8], (VireloNode{0, "", 3306, MYSQLD, 3}));
  EXPECT_EQ(nodes.back(), (VireloNode{0, "", 0, API, 5}));

  EXPECT_EQ(d.CreateDummyManagedVireloNodes(false, false).size(), 1u + 4 + 1 + 1);
  // External data nodes take the place of managed ones; a negative count adds none.
  d.ExternallyManagedNodes = VireloNodes{Node("a", NDBD), Node("b", NDBD), Node("c", NDBD), Node("d", NDBD),
                                         Node("e", NDBD)};
  d.NumManagedMgmdVms = -1;
  EXPECT_EQ(d.CreateDummyManagedVireloNodes(false, false).FilterNdbds().size(), 0u);
  EXPECT_EQ(d.CreateDummyManagedVireloNodes(true, false).FilterNdbds().size(), 1u);  // -1 + 2
  EXPECT_EQ(d.CreateDummyManagedVireloNodes(false, false).FilterMgmds().size(), 0u);
}

TEST(DesiredStateTest, ReplicasPerZone) {
  DesiredState d = ValidDesiredState();
  d.AvailabilityZones = std::vector<std::string>{"a", "b"};
  d.NumNodeGroups = 2;
  // Replica numbers modulo 2 zones: 0 and 2 go to a, 1 goes to b, in both node groups.
  EXPECT_EQ(d.GetNumReplicasPerGroupPerAz(3), (ZoneCounts{{"a", {{0, 2}, {1, 2}}}, {"b", {{0, 1}, {1, 1}}}}));
  EXPECT_TRUE(d.GetReplicasTakenByExternal(3).empty());

  d.ExternallyManagedNodes = VireloNodes{Node("10.0.0.1", NDBD), Node("10.0.0.2", MYSQLD)};
  using Taken = std::map<int64_t, std::set<int64_t>>;
  // The MySQL server takes no replica place; the single data node gets the last replica of the
  // last group.
  EXPECT_EQ(d.GetReplicasTakenByExternal(2), (Taken{{1, {1}}}));
  // Replica 1 is the one zone b would host, so b loses group 1. The group is absent from its map
  // rather than present with a 0.
  EXPECT_EQ(d.GetNumReplicasPerGroupPerAz(2), (ZoneCounts{{"a", {{0, 1}, {1, 1}}}, {"b", {{0, 1}}}}));

  // Handed out from the last replica and the last node group down, while any is left.
  d.ExternallyManagedNodes = VireloNodes{Node("1", NDBD), Node("2", NDBD), Node("3", NDBD)};
  // Replica 1 is used up in both groups after two nodes, so the third takes replica 0 of group 1.
  EXPECT_EQ(d.GetReplicasTakenByExternal(2), (Taken{{0, {1}}, {1, {0, 1}}}));
  // Six nodes for 2 times 2 places: the last two get none.
  d.ExternallyManagedNodes->resize(6, Node("x", NDBD));
  EXPECT_EQ(d.GetReplicasTakenByExternal(2), (Taken{{0, {0, 1}}, {1, {0, 1}}}));
  // With all places taken no zone is counted up, so the zones themselves are missing from the
  // result.
  EXPECT_TRUE(d.GetNumReplicasPerGroupPerAz(2).empty());

  d.ExternallyManagedNodes.reset();
  d.AvailabilityZones = std::vector<std::string>{};
  EXPECT_TRUE(d.GetNumReplicasPerGroupPerAz(2).empty());
  d.AvailabilityZones.reset();
  EXPECT_TRUE(d.GetNumReplicasPerGroupPerAz(2).empty());
}

TEST(DesiredStateTest, SortAllFieldsSortsInPlaceOnly) {
  DesiredState d = ValidDesiredState();
  // In the expected order the data node leads and the API node trails despite their addresses, so
  // type outranks IP. Within MySQL the address ending in 10 precedes the one ending in 9, which is
  // text order, not numeric order.
  d.ExternallyManagedNodes = VireloNodes{Node("10.0.0.9", MYSQLD, 3306), Node("10.0.0.10", MYSQLD, 3306),
                                         Node("10.0.0.99", NDBD, 11860), Node("10.0.0.1", API, 0)};
  d.OnDemandBackups = Backups{DockerBackup(5), DockerBackup(2), DockerBackup(9)};
  d.AvailabilityZones = std::vector<std::string>{"zone-b", "zone-a", "Zone-c"};

  DesiredState copy = d;
  copy.SortAllFields();
  std::vector<std::string> ips;
  for (const auto& n : *copy.ExternallyManagedNodes) ips.push_back(n.Ip);
  EXPECT_THAT(ips, ElementsAre("10.0.0.99", "10.0.0.10", "10.0.0.9", "10.0.0.1"));
  std::vector<uint32_t> ids;
  for (const auto& b : *copy.OnDemandBackups) ids.push_back(b.Id);
  EXPECT_THAT(ids, ElementsAre(2, 5, 9));
  // Strings compare by character code, so the capital Z sorts ahead of the lowercase names.
  EXPECT_THAT(*copy.AvailabilityZones, ElementsAre("Zone-c", "zone-a", "zone-b"));

  // A copy shares nothing: the original keeps its order until it is sorted itself.
  EXPECT_EQ((*d.OnDemandBackups)[0].Id, 5u);
  // The same elements in a different order make two states unequal; once both are sorted they
  // match.
  EXPECT_NE(d, copy);
  d.SortAllFields();
  EXPECT_EQ(d, copy);

  DesiredState empty;
  empty.SortAllFields();  // absent lists stay absent
  EXPECT_FALSE(empty.ExternallyManagedNodes.has_value());
  EXPECT_FALSE(empty.AvailabilityZones.has_value());
}

}  // namespace
}  // namespace merrow::agent_state::desired_state_test
