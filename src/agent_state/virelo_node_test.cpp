/*
 * Checks nodes and node lists through small hand-built inputs: the JSON form, slot counts,
 * filters, sorting and the derivation from a config.ini. Most expectations compare a compact text
 * rendering of a whole list, so a wrong order, a missing node or a wrong count shows up in one
 * string. That rendering leaves HelperId out, which is why it is compared separately where it
 * matters.
 */
#include "agent_state/virelo_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "config_virelo/testing/slots.h"

namespace merrow::agent_state::virelo_node_test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
namespace cv = config_virelo::testing;

constexpr auto MGM = VireloNodeType::NDB_MGM;
constexpr auto NDBD = VireloNodeType::NDB_NDBD;
constexpr auto MYSQLD = VireloNodeType::MYSQLD;
constexpr auto API = VireloNodeType::NDB_API;

VireloNode Node(std::string ip, uint16_t port, VireloNodeType type, int8_t slots = 0) {
  return VireloNode{0, std::move(ip), port, type, slots};
}

// Renders a node as type/ip:port*NumSlots plus a space. The space also follows the last node, so
// the expected strings end in one.
std::string Text(const VireloNodes& nodes) {
  std::string out;
  for (const auto& n : nodes) out += base::Sprintf("%s/%s:%d*%d ", ToString(n.VireloType), n.Ip, n.Port, n.NumSlots);
  return out;
}

TEST(VireloNodeTest, JsonLeavesHelperIdOut) {
  VireloNode n{7, "10.0.0.1", 1186, MGM, 1};
  EXPECT_EQ(base::json::Encode(n), R"({"Ip":"10.0.0.1","Port":1186,"VireloType":"ndb_mgm","NumSlots":1})");
  // Decoding has to accept the key "ip" and the type "NDB_API" in a different case from the
  // encoded form, ignore the HelperId of 5, leave the absent Port at 0 and keep the negative
  // NumSlots as it is.
  auto back = base::json::Decode<VireloNode>(R"({"HelperId":5,"ip":"a","VireloType":"NDB_API","NumSlots":-1})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (VireloNode{0, "a", 0, API, -1}));
}

TEST(VireloNodeTest, SlotCounts) {
  EXPECT_EQ(Node("", 0, MYSQLD, 0).GetNumberOfSlots(4), 4);
  // A negative count falls back to the default just as 0 does.
  EXPECT_EQ(Node("", 0, MYSQLD, -3).GetNumberOfSlots(4), 4);
  EXPECT_EQ(Node("", 0, MYSQLD, 2).GetNumberOfSlots(4), 2);

  // The data node's 5 must become 1, while the MYSQLD node with 3 keeps its own count. The last
  // node has a type value that matches no case of the switch, so its 9 must survive and enter the
  // total.
  VireloNodes nodes{Node("a", 1, NDBD, 5), Node("b", 2, MYSQLD, 0), Node("c", 3, MYSQLD, 3), Node("d", 0, API, 0),
                    Node("e", 4, MGM, 0), Node("f", 5, static_cast<VireloNodeType>(0), 9)};
  EXPECT_EQ(Text(nodes.FillNumSlots(6, 8)),
            "ndb_ndbd/a:1*1 mysqld/b:2*6 mysqld/c:3*3 ndb_api/d:0*8 ndb_mgm/e:4*1 unkown integer; itoa: 0/f:5*9 ");
  EXPECT_EQ(nodes.GetTotalNumberOfSlots(6, 8), 1 + 6 + 3 + 8 + 1 + 9);
  EXPECT_EQ(nodes[1].NumSlots, 0);  // the input is unchanged
}

TEST(VireloNodeTest, FiltersIpsAndConnectionString) {
  // Two nodes have an empty IP and one management node has port 0, so the list covers both
  // settings of `excludeEmpty` and the writing of a zero port.
  VireloNodes nodes{Node("10.0.0.2", 1186, MGM), Node("", 3306, MYSQLD), Node("10.0.0.1", 0, MGM),
                    Node("10.0.0.2", 3306, MYSQLD), Node("", 0, API)};
  EXPECT_EQ(Text(nodes.FilterMgmds()), "ndb_mgm/10.0.0.2:1186*0 ndb_mgm/10.0.0.1:0*0 ");
  EXPECT_EQ(Text(nodes.FilterByIp("10.0.0.2")), "ndb_mgm/10.0.0.2:1186*0 mysqld/10.0.0.2:3306*0 ");
  EXPECT_EQ(Text(nodes.FilterByPort(0)), "ndb_mgm/10.0.0.1:0*0 ndb_api/:0*0 ");
  EXPECT_TRUE(nodes.FilterNdbds().empty());
  EXPECT_THAT(nodes.GetUniqueIps(true), ElementsAre("10.0.0.2", "10.0.0.1"));
  EXPECT_THAT(nodes.GetUniqueIps(false), ElementsAre("10.0.0.2", "", "10.0.0.1"));
  // A port of 0 is written, unlike in the connect string of management slots.
  EXPECT_EQ(nodes.GetMgmConnectionString(), "10.0.0.2:1186,10.0.0.1:0");
  EXPECT_EQ(VireloNodes{}.GetMgmConnectionString(), "");
}

TEST(VireloNodeTest, SortVireloNodes) {
  VireloNodes nodes{Node("10.0.0.9", 3306, MYSQLD, 2), Node("10.0.0.10", 3306, MYSQLD, 2),
                    Node("10.0.0.9", 11860, NDBD), Node("10.0.0.99", 1186, MGM),
                    Node("10.0.0.10", 3306, MYSQLD, 1), Node("10.0.0.10", 3300, MYSQLD, 4)};
  nodes.SortVireloNodes();
  EXPECT_EQ(Text(nodes),
            "ndb_mgm/10.0.0.99:1186*0 ndb_ndbd/10.0.0.9:11860*0 mysqld/10.0.0.10:3300*4 mysqld/10.0.0.10:3306*1 "
            "mysqld/10.0.0.10:3306*2 mysqld/10.0.0.9:3306*2 ");
}

TEST(VireloNodeTest, NodesFromIni) {
  config_virelo::IniFile ini;
  auto mgm = cv::Mgmd(65, "10.0.0.1", 1, 1186);
  // Same host and port as the active slot: if it were counted, the management node would show 2
  // slots instead of 1.
  auto mgmOff = cv::Mgmd(66, "10.0.0.1", 0, 1186);
  ini.MgmdSlots = {mgm, mgmOff};
  ini.NdbdSlots = {cv::Ndbd(1, 0, "10.0.0.11"), cv::Ndbd(2, 0, "10.0.0.12", 1), cv::Ndbd(3, 0, "10.0.0.11", 0)};
  auto sql = [](int64_t id, std::optional<std::string> host, std::optional<int64_t> active, uint16_t port) {
    auto s = cv::Mysqld(id, std::move(host), active);
    s.Port = port;
    return s;
  };
  // Slots 67 and 69 merge into A:3306 with 2, slot 68 counts as active although its flag is
  // absent, and slot 70 stands alone because of its port. Slots 71 and 72 are inactive, so no node
  // without a host appears and B stays at 1.
  ini.MysqldSlots = {sql(67, "A", 1, 3306), sql(68, "B", std::nullopt, 3306), sql(69, "A", 1, 3306),
                     sql(70, "A", 1, 3307), sql(71, std::nullopt, 0, 3306), sql(72, "B", 0, 3306)};
  // Active slots without a host share the empty IP and port 0, so these two become a single node
  // with 2 slots.
  ini.ApiSlots = {cv::Api(195, std::nullopt, 1), cv::Api(196, std::nullopt, 1), cv::Api(197, "C", 0)};

  const VireloNodes nodes = getVireloNodesFromIni(&ini);
  // Types in order; within a type, one node per host and port of the active slots.
  ASSERT_EQ(nodes.size(), 1u + 2u + 3u + 1u);
  EXPECT_EQ(Text(VireloNodes(nodes.begin(), nodes.begin() + 3)),
            "ndb_mgm/10.0.0.1:1186*1 ndb_ndbd/10.0.0.11:0*1 ndb_ndbd/10.0.0.12:0*1 ");
  // One text per node lets the comparison ignore the order within the type.
  std::vector<std::string> mysqlds;
  for (const auto& n : nodes.FilterMysqlds()) mysqlds.push_back(Text(VireloNodes{n}));
  EXPECT_THAT(mysqlds, UnorderedElementsAre("mysqld/A:3306*2 ", "mysqld/B:3306*1 ", "mysqld/A:3307*1 "));
  EXPECT_EQ(Text(nodes.FilterApis()), "ndb_api/:0*2 ");
  for (const auto& n : nodes) EXPECT_EQ(n.HelperId, 0);

  // The pointer and the optional overload must both treat an absent file as an empty list.
  EXPECT_TRUE(getVireloNodesFromIni(nullptr).empty());
  EXPECT_TRUE(getVireloNodesFromIni(std::optional<config_virelo::IniFile>{}).empty());
}

}  // namespace
}  // namespace merrow::agent_state::virelo_node_test
