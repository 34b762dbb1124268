/*
 * Tests the node types, the layout of the node id ranges, and the slot lists with their filters,
 * copies, texts and defaults. Most list tests start from MixedSlots, a fixture whose hosts, ports
 * and active states differ so that each filter picks a distinct set. Results are mostly compared
 * as node ids in list order, which checks both the selection and the order. The Mgmd, Ndbd, Mysqld
 * and Api helpers build single slots, and values they are not given stay absent.
 */
#include "config_virelo/slots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "config_virelo/node_type.h"
#include "config_virelo/testing/slots.h"
#include "configuration/configuration.h"

namespace merrow::config_virelo {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;

// Holds a node type once as a plain member and once as an optional, so that null can be tested in
// both places: it is an error for `Type` and an absent value for `Maybe`.
struct TypeHolder {
  VireloNodeType Type{};
  std::optional<VireloNodeType> Maybe;
  MERROW_FIELDS(TypeHolder, Type, Maybe)
};

TEST(VireloNodeTypeTest, TextsAndJson) {
  EXPECT_EQ(ToString(VireloNodeType::NDB_MGM), "ndb_mgm");
  EXPECT_EQ(ToString(VireloNodeType::NDB_NDBD), "ndb_ndbd");
  EXPECT_EQ(ToString(VireloNodeType::MYSQLD), "mysqld");
  EXPECT_EQ(ToString(VireloNodeType::NDB_API), "ndb_api");
  // The value 0 is none of the four types, so this covers the fallback text, which carries the
  // number.
  EXPECT_EQ(ToString(VireloNodeType{0}), "unkown integer; itoa: 0");
  EXPECT_EQ(base::Sprintf("%v", VireloNodeType::MYSQLD), "mysqld");

  EXPECT_EQ(base::json::Encode(TypeHolder{VireloNodeType::NDB_API, std::nullopt}), R"({"Type":"ndb_api","Maybe":null})");

  // One JSON input with either the type expected in `Type` or the exact error text.
  struct Case {
    std::string json;
    std::optional<VireloNodeType> want;  // nullopt: fails
    std::string error;
  };
  // Type texts and member names match whatever their case, while the error repeats the text as it
  // was written. A null `Type` is reported as an empty name, hence the two spaces in that message.
  // In the last row a bad `Maybe` fails the whole object although `Type` is valid.
  const Case cases[] = {
      {R"({"Type":"ndb_mgm"})", VireloNodeType::NDB_MGM, ""},
      {R"({"Type":"NDB_MGM"})", VireloNodeType::NDB_MGM, ""},
      {R"({"Type":"Ndb_Mgm"})", VireloNodeType::NDB_MGM, ""},
      {R"({"type":"MySQLd"})", VireloNodeType::MYSQLD, ""},
      {R"({"Type":"ndbmtd"})", std::nullopt, "nodeType ndbmtd does not exist"},
      {R"({"Type":"NDBMTD"})", std::nullopt, "nodeType NDBMTD does not exist"},
      {R"({"Type":null})", std::nullopt, "nodeType  does not exist"},
      {R"({"Type":"ndb_mgm","Maybe":"nope"})", std::nullopt, "nodeType nope does not exist"},
  };
  for (const auto& c : cases) {
    auto r = base::json::Decode<TypeHolder>(c.json);
    if (c.want) {
      // ASSERT ends the test here on a failed decode, before `r` is read as a value on the next
      // line.
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().Text();
      EXPECT_EQ(r->Type, *c.want) << c.json;
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error().Text(), c.error) << c.json;
    }
  }
  // A value that is not a text fails with the reader's own error.
  EXPECT_FALSE(base::json::Decode<TypeHolder>(R"({"Type":1})").ok());
  // An absent optional type stays absent.
  auto r = base::json::Decode<TypeHolder>(R"({"Type":"ndb_api","Maybe":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Maybe.has_value());
}

TEST(NodeIdRangesTest, RangesAreAdjacentAndEndBelowNdbLimit) {
  // `first` and `last` are both part of the range, and `max` is the limit constant that has to
  // produce `last`.
  struct Range {
    VireloNodeType type;
    int64_t first, last, max;
  };
  // In the order the ids are laid out.
  const Range ranges[] = {
      {VireloNodeType::NDB_NDBD, 1, 64, MAX_NDBDS},
      {VireloNodeType::NDB_MGM, 65, 66, MAX_MGMDS},
      {VireloNodeType::MYSQLD, 67, 194, MAX_MYSQLDS},
      {VireloNodeType::NDB_API, 195, 254, MAX_APIs},
  };
  // The id the next range has to start at. It moves from 1 to 65, 67, 195 and finally 255, so a
  // gap or an overlap between two types fails at the range where it occurs.
  int64_t next = 1;
  for (const auto& r : ranges) {
    SCOPED_TRACE(ToString(r.type));
    EXPECT_EQ(NODE_ID_START_MAPPING[r.type], r.first);
    EXPECT_EQ(r.first, next);
    // For MySQL servers this is 67 + 128 - 1 = 194. Changing one maximum therefore requires moving
    // the start of each range after it.
    EXPECT_EQ(NODE_ID_START_MAPPING[r.type] + r.max - 1, r.last);
    next = r.last + 1;
  }
  // One past the last API id, so the highest id handed out is 254.
  EXPECT_EQ(next, 255);
  EXPECT_EQ(NUM_TOTAL_MGMD_SLOTS, 2);
  // A value that is no node type maps to 0, which lies below the first valid id.
  EXPECT_EQ(NODE_ID_START_MAPPING[VireloNodeType{0}], 0);
}

// Entries: mgmd 65 on A, ndbd 1 on A, mysqld 67 on A, mysqld 68 on A (inactive),
// mysqld 69 without host, mysqld 70 on B with NodeActive 2, api 195 on B.
Slots MixedSlots() {
  // No active state is given, so this slot counts as active through the default and not through a
  // stored 1.
  auto mg = Mgmd(65, "A", std::nullopt, 1186);
  auto nd = Ndbd(1, 0, "A", 1);
  nd.ServerPort = 11860;
  auto m1 = Mysqld(67, "A");
  m1.Port = 3306;
  auto m2 = Mysqld(68, "A", 0);
  auto m3 = Mysqld(69, std::nullopt);
  // NodeActive 2 is there to show that the active and inactive filters compare with 1 and 0
  // exactly.
  auto m4 = Mysqld(70, "B", 2);
  auto api = Api(195, "B", 1);
  // The list order is 195, 67, 1, 68, 65, 69, 70, sorted neither by id nor by type, so a filter
  // that reordered its result would be noticed.
  return Slots{std::make_shared<ApiSlot>(api),   std::make_shared<MysqldSlot>(m1), std::make_shared<NdbdSlot>(nd),
               std::make_shared<MysqldSlot>(m2), std::make_shared<MgmdSlot>(mg),   std::make_shared<MysqldSlot>(m3),
               std::make_shared<MysqldSlot>(m4)};
}

TEST(SlotsTest, Filters) {
  const Slots slots = MixedSlots();
  // `got` is computed while the table is built, and `want` lists the node ids in the order of the
  // fixture.
  struct Case {
    std::string name;
    Slots got;
    std::vector<int64_t> want;
  };
  // In the row "unique per type", 68 is dropped because 67 is already a MySQL server on A, and 69
  // because it has no host. Slots 1 and 65 stay although they are on A too, since their types
  // differ. The row "chained" loses 68 (inactive) and 70 (NodeActive 2).
  const Case cases[] = {
      // NodeActive absent counts as active; 2 is neither active nor inactive.
      {"active", slots.FilterByActive(), {195, 67, 1, 65, 69}},
      {"inactive", slots.FilterByInactive(), {68}},
      {"ip A", slots.FilterByIp("A"), {67, 1, 68, 65}},
      {"ip empty", slots.FilterByIp(""), {69}},
      {"ip unknown", slots.FilterByIp("C"), {}},
      {"node id", slots.FilterByNodeId(68), {68}},
      {"port 3306", slots.FilterByPort(3306), {67}},
      {"port 0", slots.FilterByPort(0), {195, 68, 69, 70}},
      {"port 1186", slots.FilterByPort(1186), {65}},
      {"type mysqld", slots.FilterByType(VireloNodeType::MYSQLD), {67, 68, 69, 70}},
      {"exclude mysqld", slots.ExcludeType(VireloNodeType::MYSQLD), {195, 1, 65}},
      {"unique per type", slots.FilterByUniqueIpsPerType(), {195, 67, 1, 65, 70}},
      {"chained", slots.FilterByType(VireloNodeType::MYSQLD).FilterByActive(), {67, 69}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.GetNodeIds(), c.want) << c.name;
  }
  // B comes first because slot 195 leads the list; the order is that of appearance, not of the
  // alphabet.
  EXPECT_THAT(slots.GetUniqueIps(), ElementsAre("B", "A"));
  EXPECT_EQ(slots.GetMapIps(), (std::set<std::string>{"", "A", "B"}));
  EXPECT_EQ(slots.GetMapIds(), (std::set<int64_t>{1, 65, 67, 68, 69, 70, 195}));
  // Filters give new lists and leave the input alone.
  EXPECT_EQ(slots.size(), 7u);
}

TEST(SlotsTest, UniqueIpsAndUniquePerType) {
  // Host A appears twice with B between, so the repetition is not adjacent, and the last slot has
  // no host.
  const Slots slots{std::make_shared<MysqldSlot>(Mysqld(67, "A")), std::make_shared<MysqldSlot>(Mysqld(68, "B")),
                    std::make_shared<MysqldSlot>(Mysqld(69, "A")), std::make_shared<MysqldSlot>(Mysqld(70, std::nullopt))};
  EXPECT_THAT(slots.GetUniqueIps(), ElementsAre("A", "B"));
  EXPECT_EQ(slots.GetMapIps(), (std::set<std::string>{"", "A", "B"}));

  // One host carries two types. The first slot of each type survives, so 1 and 67 stay and 68
  // goes.
  const Slots oneHost{std::make_shared<NdbdSlot>(Ndbd(1, 0, "H")), std::make_shared<MysqldSlot>(Mysqld(67, "H")),
                      std::make_shared<MysqldSlot>(Mysqld(68, "H"))};
  EXPECT_THAT(oneHost.FilterByUniqueIpsPerType().GetNodeIds(), ElementsAre(1, 67));
}

TEST(SlotsTest, SortByTypeAndKindLists) {
  Slots slots = MixedSlots();
  // Sorting works in place on this list, which is why the kind lists below start from a fresh
  // fixture.
  slots.SortByType();
  std::vector<VireloNodeType> types;
  for (const auto& s : slots) types.push_back(s->GetVireloType());
  EXPECT_THAT(types, ElementsAre(VireloNodeType::NDB_MGM, VireloNodeType::NDB_NDBD, VireloNodeType::MYSQLD,
                                 VireloNodeType::MYSQLD, VireloNodeType::MYSQLD, VireloNodeType::MYSQLD,
                                 VireloNodeType::NDB_API));

  const Slots mixed = MixedSlots();
  EXPECT_EQ(mixed.GetMgmds().size(), 1u);
  EXPECT_EQ(mixed.GetNdbds().size(), 1u);
  EXPECT_EQ(mixed.GetApis().size(), 1u);
  MysqldSlots mysqlds = mixed.GetMysqlds();
  // The size is asserted first because the lines below index up to element 3.
  ASSERT_EQ(mysqlds.size(), 4u);
  EXPECT_EQ(mysqlds[0].GetNodeId(), 67);
  // `Port` is not part of SlotIntf, so finding it here shows that the whole slot was copied and
  // not just the common values.
  EXPECT_EQ(mysqlds[0].Port, std::optional<uint16_t>(3306));
  EXPECT_EQ(mysqlds[3].GetNodeId(), 70);
}

TEST(SlotsTest, ClonesAndViewsAreIndependent) {
  // Three separate copies are in play: `list` owns the values, `view` holds copies of them, and
  // `copy` is a clone of the first view entry.
  MysqldSlots list{Mysqld(67, "A"), Mysqld(68, std::nullopt)};
  Slots view = list.ToIntf();
  SlotPtr copy = DeepCloneSlot(*view[0]);
  copy->SetHostname("B");
  copy->SetNodeActive(0);
  EXPECT_EQ(view[0]->GetHostname(), "A");
  // Reads 1 because the value is absent; the check on `list` below shows that the default was not
  // stored.
  EXPECT_EQ(view[0]->GetNodeActive(), 1);
  EXPECT_EQ(list[0].HostName, std::optional<std::string>("A"));
  EXPECT_FALSE(list[0].NodeActive.has_value());
  EXPECT_EQ(copy->GetHostname(), "B");
  EXPECT_EQ(copy->GetVireloType(), VireloNodeType::MYSQLD);

  // Editing a view entry does not reach the list it came from.
  view[1]->SetHostname("C");
  EXPECT_FALSE(list[1].HostName.has_value());

  // Every kind clones to its own kind with its own members.
  NdbdSlot nd = Ndbd(3, 1, "N");
  // A member that just data nodes have; the equality check below fails if cloning loses it.
  nd.BackupDataDir = "/b";
  SlotPtr ndCopy = DeepCloneSlot(nd);
  // The cast gives null if the clone has another kind, and the assertion after it guards the
  // dereferences that follow.
  auto* asNdbd = dynamic_cast<NdbdSlot*>(ndCopy.get());
  ASSERT_NE(asNdbd, nullptr);
  EXPECT_EQ(*asNdbd, nd);
  asNdbd->SetHostname("M");
  EXPECT_EQ(nd.GetHostname(), "N");
}

TEST(SlotsTest, BaseValuesAndPorts) {
  // With nothing set, the getters return their defaults, yet the JSON still shows null for each
  // value.
  BaseSlot b;
  EXPECT_EQ(b.GetNodeId(), 0);
  EXPECT_EQ(b.GetHostname(), "");
  EXPECT_EQ(b.GetNodeActive(), 1);
  EXPECT_EQ(b.String(), R"({"NodeId":null,"LocationDomainId":null,"HostName":null,"NodeActive":null})");

  ApiSlot api = Api(195, "10.0.0.5");
  // The slot has no port, and GetPort turns that into 0.
  EXPECT_EQ(api.GetPort(), 0);
  MysqldSlot m = Mysqld(67, "10.0.0.6", 1);
  m.Port = 3306;
  EXPECT_EQ(m.GetPort(), 3306);
  // The common values come first and the kind's own follow, in the order of its Fields function.
  // Moving a line there changes this text.
  EXPECT_EQ(m.String(),
            R"(<MySQLd slot> {"NodeId":67,"LocationDomainId":null,"HostName":"10.0.0.6","NodeActive":1,)"
            R"("ArbitrationRank":null,"Port":3306})");
  EXPECT_EQ(api.String(),
            R"(<api slot> {"NodeId":195,"LocationDomainId":null,"HostName":"10.0.0.5","NodeActive":null,)"
            R"("ArbitrationRank":null,"Port":null})");
  EXPECT_EQ(Mgmd(65, "h", 0, 1186).String(),
            R"(<MGMd slot> {"NodeId":65,"LocationDomainId":null,"HostName":"h","NodeActive":0,"PortNumber":1186,)"
            R"("DataDir":null,"LogDestination":null,"ArbitrationRank":null})");
  EXPECT_EQ(Ndbd(1, 0, "h").String(),
            R"(<ndbd slot> {"NodeId":1,"LocationDomainId":null,"HostName":"h","NodeActive":null,"NodeGroup":0,)"
            R"("ServerPort":null,"DataDir":null,"FileSystemPath":null,"FileSystemPathDD":null,"BackupDataDir":null})");
  // Slots print through their own texts.
  EXPECT_EQ(base::Sprintf("%v", Slots{std::make_shared<ApiSlot>(api)}), "[" + api.String() + "]");

  // Reading a slot back keeps present zeros apart from absent values.
  auto back = base::json::Decode<MysqldSlot>(R"({"nodeid":67,"LocationDomainId":0,"HostName":"","NodeActive":0})");
  // The input spells the member "nodeid", so a successful read also shows that names match without
  // regard to case.
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->NodeId, std::optional<int64_t>(67));
  EXPECT_EQ(back->LocationDomainId, std::optional<int64_t>(0));
  EXPECT_EQ(back->HostName, std::optional<std::string>(""));
  EXPECT_EQ(back->NodeActive, std::optional<int64_t>(0));
  EXPECT_FALSE(back->Port.has_value());
  // 65536 is one more than a uint16_t can hold. Decoding has to fail here, as wrapping around
  // would turn it into port 0.
  EXPECT_FALSE(base::json::Decode<MysqldSlot>(R"({"Port":65536})").ok());
}

TEST(SlotsTest, DefaultsFollowTheDataDirectory) {
  configuration::ScopedOverride config;
  // Both spellings must give the same paths, so a trailing slash in the setting does not lead to a
  // double slash.
  for (const char* dir : {"/data", "/data/"}) {
    SCOPED_TRACE(dir);
    // Each round starts from the defaults, so the second directory does not build on what the
    // first one set.
    config.ResetToDefaults();
    config.Set(configuration::VIRELO_DATA_DIR, dir);
    MgmdSlot m = NewMgmdSlotWithDefaults();
    EXPECT_EQ(m.LocationDomainId, std::optional<int64_t>(0));
    // A new management slot carries no identity: id, host, active state and port are absent, not
    // zero or empty.
    EXPECT_FALSE(m.NodeId.has_value());
    EXPECT_FALSE(m.HostName.has_value());
    EXPECT_FALSE(m.NodeActive.has_value());
    EXPECT_FALSE(m.PortNumber.has_value());
    EXPECT_FALSE(m.ArbitrationRank.has_value());
    EXPECT_EQ(m.DataDir, std::optional<std::string>("/data/log"));
    EXPECT_EQ(m.LogDestination,
              std::optional<std::string>("FILE:filename=/data/log/cluster.log,maxsize=10000000,maxfiles=6"));

    // The id 7 differs from the 0 that an absent id reads as, so it shows that the argument was
    // stored.
    NdbdSlot n = NewNdbdSlotWithDefaults(7);
    EXPECT_EQ(n.NodeId, std::optional<int64_t>(7));
    EXPECT_EQ(n.LocationDomainId, std::optional<int64_t>(0));
    EXPECT_EQ(n.DataDir, std::optional<std::string>("/data/log"));
    EXPECT_EQ(n.FileSystemPath, std::optional<std::string>("/data/ndb_data"));
    EXPECT_EQ(n.FileSystemPathDD, std::optional<std::string>("/data/ndb_disk_columns"));
    EXPECT_EQ(n.BackupDataDir, std::optional<std::string>("/data/ndb/backups"));
    // An absent node group differs from group 0: such a slot belongs to no group until one is set.
    EXPECT_FALSE(n.NodeGroup.has_value());
    EXPECT_FALSE(n.ServerPort.has_value());
    EXPECT_FALSE(n.HostName.has_value());
    EXPECT_FALSE(n.NodeActive.has_value());
  }
}

}  // namespace
}  // namespace merrow::config_virelo
