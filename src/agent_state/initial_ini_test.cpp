/*
 * Checks the first config.ini slot by slot: node ids, hosts, ports, active flags and node groups.
 * The slot builders are called directly with hand-made node lists, and CreateInitialInifile is run
 * as a whole on a running cluster for the complete layout and for its failures. Slots of the
 * different types are reduced to Row values, so that one expected table covers active and spare
 * slots alike. Order matters in these tables, because node ids are given out in the order of the
 * nodes and the spares follow the active slots.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_state/state.h"
#include "agent_state/testing/cluster_fixture.h"

namespace merrow::agent_state::initial_ini_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ClusterFixture;
using testing::VireloInstallation;

constexpr auto MGM = VireloNodeType::NDB_MGM;
constexpr auto NDBD = VireloNodeType::NDB_NDBD;
constexpr auto MYSQLD = VireloNodeType::MYSQLD;
constexpr auto API = VireloNodeType::NDB_API;

// Takes the type before the port, the reverse of the struct's order. A slot count of 0 means the
// node sets none of its own, and the per-host number of the desired state applies.
VireloNode Node(std::string ip, VireloNodeType type, uint16_t port, int8_t slots = 0) {
  return VireloNode{0, std::move(ip), port, type, slots};
}

// One slot's node id, host ("" for none), active flag, port (0 for none) and
// node group (-1 for none), for compact expectations.
struct Row {
  int64_t id;
  std::string host;
  int64_t active;
  int64_t port;
  // The default lets rows of slot types without node groups leave out the last value.
  int64_t group = -1;
  bool operator==(const Row&) const = default;
  // Lets the test library print readable rows when a comparison fails.
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.id << " '" << r.host << "' " << r.active << " " << r.port << " g" << r.group << "}";
  }
};

template <class List>
std::vector<Row> Rows(const List& slots) {
  std::vector<Row> out;
  for (const auto& s : slots) {
    int64_t group = -1;
    // Only data-node slots have this member. For the other types the condition is false and the
    // access is not compiled, so the group stays -1.
    if constexpr (requires { s.NodeGroup; }) group = s.NodeGroup.value_or(-1);
    // The getters give "" and 0 for a missing host or port. Tests that must tell missing from
    // empty look at the optional fields themselves.
    out.push_back(Row{s.GetNodeId(), s.GetHostname(), s.GetNodeActive(), s.GetPort(), group});
  }
  return out;
}

TEST(InitialIniTest, RunningClusterGetsTheFixtureLayout) {
  auto f = ClusterFixture::Running();
  // Copied before ConfigIni is reset, so the layout has to be worked out again with no earlier one
  // present.
  const IniFile expected = f.ini();
  f.internal().ConfigIni.reset();
  auto ini = f.state().CreateInitialInifile();
  ASSERT_TRUE(ini.ok()) << ini.error().Text();
  EXPECT_EQ(*ini, expected);
  // Follows the maximum replication factor and not the active one, since the file also holds the
  // slots for replicas added later.
  EXPECT_EQ(ini->NdbdSlotsDefault.NoOfReplicas, 3);
}

TEST(InitialIniTest, RestoreLeavesOutTheInitialLogFileGroup) {
  auto f = ClusterFixture::Running();
  // The mere presence of a backup to restore selects the other set of defaults; its content plays
  // no part here.
  f.desired().RestoreFromBackup = testing::DockerBackup(7);
  auto ini = f.state().CreateInitialInifile();
  ASSERT_TRUE(ini.ok());
  EXPECT_FALSE(ini->NdbdSlotsDefault.InitialLogFileGroup.has_value());
  EXPECT_FALSE(ini->NdbdSlotsDefault.InitialTablespace.has_value());
}

TEST(InitialIniTest, ManagementSlots) {
  const DesiredState d = testing::ValidDesiredState();
  auto one = d.CreateInitialMgmdSlots({Node("192.0.2.10", MGM, 1187), Node("10.0.0.5", NDBD, 11860)});
  ASSERT_TRUE(one.ok());
  // A lone management node gets an inactive partner on the same host. The active slot keeps the
  // node's port 1187, while the spare takes the default 1186. Ids count up from 65, and the data
  // node in the list is passed over.
  EXPECT_THAT(Rows(*one), ElementsAre(Row{65, "192.0.2.10", 1, 1187}, Row{66, "192.0.2.10", 0, 1186}));
  EXPECT_EQ((*one)[0].ArbitrationRank, 1);
  EXPECT_EQ((*one)[1].ArbitrationRank, 2);
  EXPECT_EQ((*one)[0].DataDir, config_virelo::NewMgmdSlotWithDefaults().DataDir);

  auto two = d.CreateInitialMgmdSlots({Node("192.0.2.10", MGM, 1186), Node("192.0.2.11", MGM, 1186)});
  ASSERT_TRUE(two.ok());
  // With two management nodes both slots are active and no spare is added.
  EXPECT_THAT(Rows(*two), ElementsAre(Row{65, "192.0.2.10", 1, 1186}, Row{66, "192.0.2.11", 1, 1186}));
  EXPECT_EQ((*two)[1].ArbitrationRank, 2);

  auto none = d.CreateInitialMgmdSlots({Node("10.0.0.5", NDBD, 11860)});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "cannot create the management slots; the desired nodes hold no management node");
}

// A fixture for data-node slots: R active of M replicas in G node groups,
// zones a and b, and managed data-node hosts at the given IPs and zones.
ClusterFixture NdbdFixture(int64_t R, int64_t M, int64_t G,
                           std::vector<std::pair<std::string, std::string>> hosts) {
  ClusterFixture f;
  auto& d = f.desired();
  d.ActiveReplicationFactor = R;
  d.MaxReplicationFactor = M;
  d.NumNodeGroups = G;
  d.AvailabilityZones = std::vector<std::string>{"a", "b"};
  int n = 0;
  // The counter gives each host a name of its own. Slots find their host by IP, and the zone given
  // here then decides the node group; a node whose IP matches no host is treated as external.
  for (auto& [ip, zone] : hosts) f.Host("ndbd-" + std::to_string(n++), ip, VireloInstallation::NDB_NDBD, zone);
  return f;
}

TEST(InitialIniTest, DataNodeSlotsAndNodeGroups) {
  struct Case {
    const char* name;
    int64_t R, M, G;
    std::vector<std::pair<std::string, std::string>> managed;
    VireloNodes nodes;
    // The external nodes as the desired state lists them. They also appear in `nodes`, which is
    // the list that slots are made from.
    std::vector<VireloNode> external;
    std::vector<Row> rows;
  };
  // In the first case 3 * 2 - 4 = 2 spares are due, one per group; they take the first node's host
  // and the default port 11860, not its 2202. With three external nodes the groups come out as 1,
  // 0, 1: the search goes replica by replica, and at the first replica only group 1 is reserved,
  // because the managed host in zone a holds group 0 there. The last case has a zone that owes no
  // replica, which yields group 0.
  const Case cases[] = {
      {"zones a b a b: groups 0 0 1 1, one spare per group",
       2, 3, 2,
       {{"10.0.0.1", "a"}, {"10.0.0.2", "b"}, {"10.0.0.3", "a"}, {"10.0.0.4", "b"}},
       {Node("10.0.0.1", NDBD, 2202), Node("10.0.0.2", NDBD, 2202), Node("10.0.0.3", NDBD, 2202),
        Node("10.0.0.4", NDBD, 2202)},
       {},
       {{1, "10.0.0.1", 1, 2202, 0}, {2, "10.0.0.2", 1, 2202, 0}, {3, "10.0.0.3", 1, 2202, 1},
        {4, "10.0.0.4", 1, 2202, 1}, {5, "10.0.0.1", 0, 11860, 0}, {6, "10.0.0.1", 0, 11860, 1}}},
      {"R = M: no spare",
       2, 2, 1,
       {{"10.0.0.1", "a"}, {"10.0.0.2", "b"}},
       {Node("10.0.0.1", NDBD, 11860), Node("10.0.0.2", NDBD, 11860)},
       {},
       {{1, "10.0.0.1", 1, 11860, 0}, {2, "10.0.0.2", 1, 11860, 0}}},
      {"external node takes the replica position reserved for it",
       2, 2, 2,
       {{"10.0.0.1", "a"}, {"10.0.0.2", "b"}, {"10.0.0.3", "a"}},
       {Node("10.9.0.1", NDBD, 11860), Node("10.0.0.1", NDBD, 11860), Node("10.0.0.2", NDBD, 11860),
        Node("10.0.0.3", NDBD, 11860)},
       {Node("10.9.0.1", NDBD, 11860)},
       {{1, "10.9.0.1", 1, 11860, 1}, {2, "10.0.0.1", 1, 11860, 0}, {3, "10.0.0.2", 1, 11860, 0},
        {4, "10.0.0.3", 1, 11860, 1}}},
      {"several external nodes: each takes a reserved position of its own",
       2, 2, 2,
       {{"10.0.0.1", "a"}},
       {Node("10.9.0.1", NDBD, 11860), Node("10.9.0.2", NDBD, 11860), Node("10.9.0.3", NDBD, 11860),
        Node("10.0.0.1", NDBD, 11860)},
       {Node("10.9.0.1", NDBD, 11860), Node("10.9.0.2", NDBD, 11860), Node("10.9.0.3", NDBD, 11860)},
       {{1, "10.9.0.1", 1, 11860, 1}, {2, "10.9.0.2", 1, 11860, 0}, {3, "10.9.0.3", 1, 11860, 1},
        {4, "10.0.0.1", 1, 11860, 0}}},
      {"a zone that owes nothing, or an unmanaged node with no reserved position: group 0",
       1, 1, 2,
       {{"10.0.0.1", "b"}},
       {Node("10.0.0.1", NDBD, 11860), Node("10.9.0.9", NDBD, 11860)},
       {},
       {{1, "10.0.0.1", 1, 11860, 0}, {2, "10.9.0.9", 1, 11860, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = NdbdFixture(c.R, c.M, c.G, c.managed);
    // This sets how many replica positions are reserved for external nodes. It has to be in place
    // before the slots are created, or those nodes would all fall back to group 0.
    f.desired().ExternallyManagedNodes = VireloNodes(c.external);
    auto slots = f.state().CreateInitialNdbdSlots(c.nodes);
    ASSERT_TRUE(slots.ok()) << slots.error().Text();
    EXPECT_EQ(Rows(*slots), c.rows);
  }
}

TEST(InitialIniTest, DataNodeSparesThatCannotBePlacedAreErrors) {
  // Spare slots due but no data node to give them a host.
  auto f = NdbdFixture(2, 3, 1, {});
  // The management node does not count as a data node, so all 3 * 1 - 0 = 3 slots would be spares,
  // with no host to borrow.
  auto none = f.state().CreateInitialNdbdSlots({Node("10.0.0.5", MGM, 1186)});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "cannot create 3 inactive ndbd slots; there is no data node whose host they could take");

  // One spare slot for two node groups: no per-group share.
  auto g = NdbdFixture(1, 2, 2, {{"10.0.0.1", "a"}, {"10.0.0.2", "a"}, {"10.0.0.3", "b"}});
  // 2 * 2 - 3 leaves one spare, and 1 / 2 is 0 in integer division. The error comes before that 0
  // could be used as a divisor for the node groups.
  auto odd = g.state().CreateInitialNdbdSlots(
      {Node("10.0.0.1", NDBD, 11860), Node("10.0.0.2", NDBD, 11860), Node("10.0.0.3", NDBD, 11860)});
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().Text(), "cannot share 1 inactive ndbd slots among 2 node groups");

  // No node group at all: nothing is due, nothing divides.
  auto z = NdbdFixture(2, 3, 0, {});
  auto zero = z.state().CreateInitialNdbdSlots({});
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->empty());
}

TEST(InitialIniTest, MysqldAndApiSlots) {
  DesiredState d = testing::ValidDesiredState();
  d.NumMysqldSlotsPerVm = 4;
  d.NumTotalMysqldSlots = 10;
  // The first node has no count of its own and gets the 4 slots per host, the second gets its own
  // 2. That makes ids 67 to 72 active and leaves 10 - 6 = 4 spares, 73 to 76, without host and on
  // the default port.
  const VireloNodes nodes{Node("10.0.0.1", MYSQLD, 3307, 0), Node("10.0.0.2", MYSQLD, 3306, 2),
                          Node("10.0.0.3", API, 0, 3)};
  EXPECT_THAT(Rows(d.CreateInitialMysqldSlots(nodes)),
              ElementsAre(Row{67, "10.0.0.1", 1, 3307}, Row{68, "10.0.0.1", 1, 3307}, Row{69, "10.0.0.1", 1, 3307},
                          Row{70, "10.0.0.1", 1, 3307}, Row{71, "10.0.0.2", 1, 3306}, Row{72, "10.0.0.2", 1, 3306},
                          Row{73, "", 0, 3306}, Row{74, "", 0, 3306}, Row{75, "", 0, 3306}, Row{76, "", 0, 3306}));
  auto sql = d.CreateInitialMysqldSlots(nodes);
  EXPECT_EQ(sql[0].LocationDomainId, 0);
  EXPECT_FALSE(sql[0].ArbitrationRank.has_value());
  // The last spare: its host is absent, not an empty text.
  EXPECT_FALSE(sql[9].HostName.has_value());

  // A node without IP gives active slots without host.
  auto noIp = d.CreateInitialMysqldSlots({Node("", MYSQLD, 3306, 1)});
  EXPECT_FALSE(noIp[0].HostName.has_value());
  EXPECT_EQ(noIp[0].GetNodeActive(), 1);

  // Fewer API slots in all than the API nodes need: all active ones, no spare, no port.
  d.NumApiSlotsPerVm = 2;
  // The node's own count of 3 beats the 2 per host and also exceeds the total of 2. The total
  // limits the spares, not the active slots, and 2 - 3 gives no spares.
  d.NumTotalApiSlots = 2;
  const auto api = d.CreateInitialApiSlots(nodes);
  EXPECT_THAT(Rows(api), ElementsAre(Row{195, "10.0.0.3", 1, 0}, Row{196, "10.0.0.3", 1, 0},
                                     Row{197, "10.0.0.3", 1, 0}));
  // API slots are created without a default port, and then even active slots leave the port unset.
  for (const auto& s : api) EXPECT_FALSE(s.Port.has_value());
  d.NumTotalApiSlots = 5;
  const auto spare = d.CreateInitialApiSlots(nodes);
  ASSERT_EQ(spare.size(), 5u);
  // A total of 5 adds two spares after the three active slots, so the last id is 195 + 4 = 199.
  EXPECT_EQ(Rows(spare)[4], (Row{199, "", 0, 0}));
  EXPECT_FALSE(spare[4].Port.has_value());
}

TEST(InitialIniTest, FailuresOfTheFirstConfigIni) {
  struct Case {
    const char* name;
    void (*change)(ClusterFixture&);
    const char* message;
  };
  // The first failure comes from the slot builder and is passed on unchanged. The other two arise
  // earlier, while the desired nodes are generated, and carry the prefix of that step. Node
  // numbers in the messages count from 0, so number 2 is the third mysqld node, for which no host
  // is left.
  const Case cases[] = {
      {"no management node at all",
       [](ClusterFixture& f) { f.desired().NumManagedMgmdVms = 0; },
       "cannot create the management slots; the desired nodes hold no management node"},
      {"no zones",
       [](ClusterFixture& f) { f.desired().AvailabilityZones.reset(); },
       "failed generating the desired nodes; reason: cannot place ndb_mgm node number 0 on a managed vm; the desired "
       "state has no availability zones"},
      {"a managed host too few",
       [](ClusterFixture& f) { f.desired().NumManagedMysqldVms = 3; },
       "failed generating the desired nodes; reason: cannot place mysqld node number 2; no suitable managed vm is "
       "available in availability zone 'eu-north-1a'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ClusterFixture::Running();
    c.change(f);
    auto ini = f.state().CreateInitialInifile();
    ASSERT_FALSE(ini.ok());
    EXPECT_EQ(ini.error().Text(), c.message);
  }
}

}  // namespace
}  // namespace merrow::agent_state::initial_ini_test
