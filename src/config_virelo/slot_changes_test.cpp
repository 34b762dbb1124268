/*
 * Tests the change list against small hand-built files: text forms, filters and sorting first,
 * then application and merging, then the three assertions. The larger tests are tables whose cases
 * hold a change list and either an edit of the fixture or the exact error text, with an empty text
 * standing for success. Each fixture function builds its file anew, so a test can compare against
 * a fresh copy. Errors are compared in full, which fixes the printed counts, host sets and changes
 * as well as the outcome.
 */
#include "config_virelo/slot_changes.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "base/logger.h"
#include "config_virelo/testing/slots.h"

namespace merrow::config_virelo {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;

// An absent part is passed as std::nullopt, which differs from an empty host or an active value of
// 0.
SlotChange Change(std::optional<int64_t> id, std::optional<std::string> ip, std::optional<int64_t> active) {
  return SlotChange{id, std::move(ip), active};
}

// Keeps the ids optional, so a change without a node id shows up in the expected lists instead of
// vanishing.
std::vector<std::optional<int64_t>> Ids(const SlotChanges& changes) {
  std::vector<std::optional<int64_t>> out;
  for (const auto& c : changes) out.push_back(c.NodeId);
  return out;
}

TEST(SlotChangeTest, TextForms) {
  const SlotChange a = Change(70, std::nullopt, 1);
  const SlotChange b = Change(std::nullopt, "10.0.0.1", std::nullopt);
  EXPECT_EQ(a.String(), R"({"nodeId":70,"changeIpTo":null,"changeNodeActiveTo":1})");
  EXPECT_EQ(b.String(), R"({"nodeId":null,"changeIpTo":"10.0.0.1","changeNodeActiveTo":null})");
  EXPECT_EQ(base::Sprintf("%v", SlotChanges{a, b}), "[" + a.String() + " " + b.String() + "]");
  EXPECT_EQ(base::Sprintf("%v", SlotChanges{}), "[]");

  // The second object spells its keys "NodeId" and "changeipto" and still decodes, so key matching
  // ignores case. Parts missing from the input become nullopt, and encoding writes them back as
  // null under the names given in Fields.
  auto back = base::json::Decode<SlotChanges>(R"([{"nodeId":70,"changeNodeActiveTo":0},{"NodeId":1,"changeipto":"x"}])");
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, (SlotChanges{Change(70, std::nullopt, 0), Change(1, "x", std::nullopt)}));
  EXPECT_EQ(base::json::Encode(*back),
            R"([{"nodeId":70,"changeIpTo":null,"changeNodeActiveTo":0},{"nodeId":1,"changeIpTo":"x","changeNodeActiveTo":null}])");
}

TEST(SlotChangesTest, ShapeFiltersAndNodeIds) {
  // The list repeats ids 5 and 3, holds one change without an id, and ends with an active value of
  // 2. That last change must pass none of the three shape filters, yet its id 7 still counts in
  // GetNodeIds.
  const SlotChanges changes{Change(5, "a", std::nullopt), Change(3, std::nullopt, 1), Change(5, std::nullopt, 0),
                            Change(std::nullopt, "x", std::nullopt), Change(3, "b", 1), Change(7, std::nullopt, 2)};
  EXPECT_THAT(Ids(changes.FilterActivationChanges()), ElementsAre(3, 3));
  EXPECT_THAT(Ids(changes.FilterDeactivationChanges()), ElementsAre(5));
  // The change of node 3 to host "b" is missing here because it also activates the slot, while the
  // change without a node id is kept since this filter looks only at the shape.
  EXPECT_THAT(Ids(changes.FilterChangeIpOnlyChanges()), ElementsAre(5, std::nullopt));
  EXPECT_EQ(changes.FilterActivationChanges()[1], Change(3, "b", 1));

  // Grouped in the order of the ids; changes without a node id never match.
  const SlotChanges byIds = changes.FilterByNodeIds({5, 3});
  EXPECT_EQ(byIds, (SlotChanges{changes[0], changes[2], changes[1], changes[4]}));
  // Two changes name node 3 and the id is asked for twice, so 2 * 2 = 4 changes come back.
  EXPECT_THAT(Ids(changes.FilterByNodeIds({3, 3})), ElementsAre(3, 3, 3, 3));
  EXPECT_TRUE(changes.FilterByNodeIds({}).empty());
  EXPECT_TRUE(changes.FilterByNodeIds({99}).empty());

  EXPECT_THAT(changes.GetNodeIds(), ElementsAre(3, 5, 7));
  EXPECT_TRUE(SlotChanges{}.GetNodeIds().empty());
}

IniFile OneOfEachFile() {
  IniFile f;
  f.MgmdSlots = {Mgmd(65, "m")};
  f.NdbdSlots = {Ndbd(1, 0, "n")};
  f.MysqldSlots = {Mysqld(67, "s")};
  f.ApiSlots = {Api(195, "a")};
  return f;
}

TEST(SlotChangesTest, TypeFiltersAndSortToleratesUnknownSlots) {
  const IniFile f = OneOfEachFile();
  // The order is mixed on purpose of the sort: types 4, 2, none, 1, none, 3. Id 99 has no slot in
  // the file and the fifth change has no id, so both are without a type.
  const SlotChanges changes{Change(195, "x", std::nullopt), Change(1, "x", std::nullopt),
                            Change(99, "x", std::nullopt),  Change(65, "x", std::nullopt),
                            Change(std::nullopt, "x", 1),   Change(67, "x", std::nullopt)};
  EXPECT_THAT(Ids(changes.FilterByVireloType(VireloNodeType::MYSQLD, f, true)), ElementsAre(67));
  // The excluding filter is not the plain complement of the including one: 99 and the change
  // without an id are missing from both results.
  EXPECT_THAT(Ids(changes.FilterByVireloType(VireloNodeType::MYSQLD, f, false)), ElementsAre(195, 1, 65));
  EXPECT_THAT(Ids(changes.FilterByVireloType(VireloNodeType::NDB_API, f, true)), ElementsAre(195));

  SlotChanges sorted = changes;
  sorted.SortByTypeAscending(f);
  // The two changes without a slot share the last sort key, so stability keeps 99 ahead of the
  // missing id, as in the input.
  EXPECT_THAT(Ids(sorted), ElementsAre(65, 1, 67, 195, 99, std::nullopt));

  SlotChanges threeKinds{Change(195, "x", std::nullopt), Change(1, "y", std::nullopt), Change(65, "z", std::nullopt)};
  threeKinds.SortByTypeAscending(f);
  EXPECT_THAT(Ids(threeKinds), ElementsAre(65, 1, 195));

  // An absent file has no slots: nothing matches, nothing moves.
  SlotChanges none = changes;
  // With an empty file each change gets the same key, and the stable sort must return the list
  // unchanged.
  none.SortByTypeAscending(IniFile{});
  EXPECT_EQ(none, changes);
}

IniFile ApplyFixture() {
  IniFile f = OneOfEachFile();
  f.MgmdSlots = {Mgmd(65, "A", 1, 1186), Mgmd(66, "B", 1, 1186)};
  // Node 2 stands before node 1, so an application that sorted by node id would be noticed. Slots
  // 71 and 72 are inactive, and 72 has no host either, which lets one change give it both.
  f.NdbdSlots = {Ndbd(2, 0, "C"), Ndbd(1, 0, "D")};
  f.MysqldSlots = {Mysqld(70, "X"), Mysqld(71, "Y", 0), Mysqld(72, std::nullopt, 0)};
  f.ApiSlots = {Api(195, "X")};
  return f;
}

TEST(ApplySlotChangesTest, Table) {
  // The expected file of a case is this fixture with the case's edit applied by hand, so fields
  // that the changes should not touch are compared too.
  const IniFile base = ApplyFixture();
  struct Case {
    std::string name;
    SlotChanges changes;
    std::function<void(IniFile&)> expect;  // edits of the fixture that the changes should make
  };
  const Case cases[] = {
      {"no changes", {}, [](IniFile&) {}},
      {"last change for a node id wins",
       {Change(70, "A", std::nullopt), Change(70, "B", std::nullopt)},
       [](IniFile& f) { f.MysqldSlots[0].HostName = "B"; }},
      {"each change starts from the file's slot",
       {Change(70, "A", std::nullopt), Change(70, std::nullopt, 0)},
       [](IniFile& f) { f.MysqldSlots[0].NodeActive = 0; }},
      {"activation with host keeps list order",
       {Change(72, "Z", 1)},
       [](IniFile& f) {
         // Index 2 is node 72, the slot that starts without a host and inactive.
         f.MysqldSlots[2].HostName = "Z";
         f.MysqldSlots[2].NodeActive = 1;
       }},
      {"changes across kinds",
       {Change(1, std::nullopt, 0), Change(65, "E", std::nullopt), Change(195, "Q", std::nullopt)},
       [](IniFile& f) {
         // Index 1 is node 1, because the fixture lists node 2 first.
         f.NdbdSlots[1].NodeActive = 0;
         f.MgmdSlots[0].HostName = "E";
         f.ApiSlots[0].HostName = "Q";
       }},
      {"no node id and unknown node id change nothing",
       {Change(std::nullopt, "E", 1), Change(99, "E", 1), Change(0, "E", 1)},
       [](IniFile&) {}},
  };
  for (const auto& c : cases) {
    IniFile want = base;
    c.expect(want);
    const IniFile got = base.ApplySlotChanges(c.changes);
    EXPECT_EQ(got, want) << c.name << "\n" << base::json::Diff(base::json::Encode(got), base::json::Encode(want));
    // Compares with a newly built fixture, so an edit that reached the receiver through a shared
    // slot would fail here, and would not leak unnoticed into the next case.
    EXPECT_EQ(base, ApplyFixture()) << c.name << ": the receiver changed";
  }
}

TEST(ApplySlotChangesTest, MergeSlots) {
  const IniFile f = ApplyFixture();
  const Slots all = f.GetAllSlots();
  // Both replacements are clones: setting a host on the slot held by `all` would change `all`
  // itself and break the last check of this test.
  auto changed70a = DeepCloneSlot(*all.FilterByNodeId(70)[0]);
  changed70a->SetHostname("first");
  auto changed70b = DeepCloneSlot(*all.FilterByNodeId(70)[0]);
  changed70b->SetHostname("second");
  auto changed99 = std::make_shared<MysqldSlot>(Mysqld(99, "nowhere"));
  // The unknown node 99 stands between the two versions of 70, so one call shows that the later
  // version wins and that an unmatched slot is dropped without disturbing the rest.
  const Slots merged = MergeSlots(all, Slots{changed70a, changed99, changed70b});
  EXPECT_EQ(merged.GetNodeIds(), all.GetNodeIds());
  EXPECT_EQ(merged.FilterByNodeId(70)[0]->GetHostname(), "second");
  EXPECT_TRUE(merged.FilterByNodeId(99).empty());
  EXPECT_EQ(all.FilterByNodeId(70)[0]->GetHostname(), "X");
}

// Node group 0: slots 1 (A) and 2 (B) active, 3 inactive without host.
// Node group 1: slot 4 (C) active, slot 5 (D) inactive. MySQL server 67 on A.
IniFile NdbdFixture() {
  IniFile f;
  f.NdbdSlots = {Ndbd(1, 0, "A"), Ndbd(2, 0, "B", 1), Ndbd(3, 0, std::nullopt, 0), Ndbd(4, 1, "C"),
                 Ndbd(5, 1, "D", 0)};
  // Gives the table a node id that exists but belongs to another type, which the data-node check
  // must skip just like an unknown id.
  f.MysqldSlots = {Mysqld(67, "A")};
  return f;
}

TEST(AssertNoNdbdDowntimeTest, Table) {
  const IniFile f = NdbdFixture();
  struct Case {
    std::string name;
    SlotChanges changes;
    std::string error;  // "" for success
  };
  // The groups start with 2 and 1 active slots. Moving node 1 leaves group 0 at 2 - 1 = 1 and
  // passes; moving node 4 leaves group 1 at 0 and fails. Activating node 5 brings that back to 1,
  // whether it comes before or after the move. Deactivating node 4 without a host change subtracts
  // nothing, so it passes. Moving nodes 1 and 2 together gives 2 - 2 = 0 for group 0.
  const Case cases[] = {
      {"host change in a group of two", {Change(1, "E", std::nullopt)}, ""},
      {"host change of the only active slot",
       {Change(4, "E", std::nullopt)},
       R"(the slot changes require at least one node group to go down intermediately; intermediate active )"
       R"(replication factor per node group: map[0:2 1:0]; slot changes: )"
       R"([{"nodeId":4,"changeIpTo":"E","changeNodeActiveTo":null}])"},
      {"host change covered by an activation", {Change(4, "E", std::nullopt), Change(5, "F", 1)}, ""},
      {"activation in place covers as well", {Change(5, std::nullopt, 1), Change(4, "E", std::nullopt)}, ""},
      {"deactivating the last active slot", {Change(4, std::nullopt, 0)}, ""},
      {"both of a group move",
       {Change(1, "E", std::nullopt), Change(2, "F", std::nullopt)},
       R"(the slot changes require at least one node group to go down intermediately; intermediate active )"
       R"(replication factor per node group: map[0:0 1:1]; slot changes: )"
       R"([{"nodeId":1,"changeIpTo":"E","changeNodeActiveTo":null} {"nodeId":2,"changeIpTo":"F","changeNodeActiveTo":null}])"},
      {"other kinds, unknown and missing node ids are skipped",
       {Change(67, "E", std::nullopt), Change(99, "E", std::nullopt), Change(std::nullopt, "E", std::nullopt)},
       ""},
      {"no changes", {}, ""},
  };
  for (const auto& c : cases) {
    auto st = c.changes.AssertNoNdbdDowntime(f);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

TEST(AssertNoMysqldDowntimeTest, Table) {
  IniFile oneHost;
  oneHost.MysqldSlots = {Mysqld(67, "A")};
  // Two active slots on one host count as a single active host, which separates slot counting from
  // host counting in the cases below.
  IniFile twoSlotsOneHost;
  twoSlotsOneHost.MysqldSlots = {Mysqld(67, "A"), Mysqld(68, "A", 1)};
  IniFile twoHosts = twoSlotsOneHost;
  twoHosts.MysqldSlots.push_back(Mysqld(69, "B"));
  IniFile withSpare;
  withSpare.MysqldSlots = {Mysqld(67, "A"), Mysqld(68, std::nullopt, 0)};
  // The data node shares host A with the MySQL server, so a change to node 1 shows that the slot's
  // type decides and not its host.
  withSpare.NdbdSlots = {Ndbd(1, 0, "A")};

  struct Case {
    std::string name;
    const IniFile* file;
    SlotChanges changes;
    std::string error;                 // "" for success
    std::vector<std::string> logged;  // lines that must appear
  };
  // Deactivating node 67 stops host A because node 68 stays active there. With host B also
  // serving, 2 + 0 - 1 = 1 host remains and the case passes; with A alone, 1 + 0 - 1 = 0 and it
  // fails, although one slot would be active in the end. Deactivating all three slots brings the
  // final slot count to 0 and succeeds before any hosts are compared.
  const Case cases[] = {
      {"the only MySQL server moves",
       &oneHost,
       {Change(67, "B", std::nullopt)},
       R"(the slot changes require mysqlds to go down intermediately: [{"nodeId":67,"changeIpTo":"B","changeNodeActiveTo":null}])",
       {"numActiveMysqldNodes: 1", "ipsToStopIntermediately: map[A:true]"}},
      {"every MySQL server deactivated",
       &twoHosts,
       {Change(67, std::nullopt, 0), Change(68, std::nullopt, 0), Change(69, std::nullopt, 0)},
       "",
       {"numActiveMysqldNodes: 2", "we're requesting mysqld downtime as a desired state, so we're fine"}},
      {"a host losing one of two slots stops, another host keeps serving",
       &twoHosts,
       {Change(67, std::nullopt, 0)},
       "",
       {"ipsToStopIntermediately: map[A:true]"}},
      {"a host losing one of two slots is the only host",
       &twoSlotsOneHost,
       {Change(67, std::nullopt, 0)},
       R"(the slot changes require mysqlds to go down intermediately: [{"nodeId":67,"changeIpTo":null,"changeNodeActiveTo":0}])",
       {}},
      {"a spare slot starts elsewhere first",
       &withSpare,
       {Change(67, "B", std::nullopt), Change(68, "C", 1)},
       "",
       {"ipsToStopIntermediately: map[A:true]"}},
      {"other kinds are not MySQL-server changes",
       &withSpare,
       {Change(1, "B", std::nullopt), Change(99, "B", std::nullopt), Change(std::nullopt, "B", std::nullopt)},
       "",
       {"mysqldChanges: []", "ipsToStopIntermediately: map[]"}},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps a line logged by an earlier case from satisfying this one.
    base::LogCapture cap;
    auto st = c.changes.AssertNoMysqldDowntime(*cap.logger(), *c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
    // The log lines show the host count and the stopping hosts, so a passing case also proves that
    // it passed for the expected reason.
    for (const auto& line : c.logged) EXPECT_TRUE(cap.Contains(line)) << c.name << ": no log line " << line;
  }
}

// Management: 65 on M1 active, 66 on M1 inactive, 64 on M2 inactive.
// Data nodes: 1 on N1 active, 2 on N1 inactive, 3 on N2 inactive.
// MySQL servers: 67 on N1 active, 68 on N1 inactive.
IniFile BlockingFixture() {
  IniFile f;
  // Host M1 holds an active and an inactive management slot, so activating node 66 in place
  // conflicts with node 65. Node 64 sits alone on M2 and can be activated there.
  f.MgmdSlots = {Mgmd(65, "M1"), Mgmd(66, "M1", 0), Mgmd(64, "M2", 0)};
  f.NdbdSlots = {Ndbd(1, 0, "N1"), Ndbd(2, 0, "N1", 0), Ndbd(3, 0, "N2", 0)};
  f.MysqldSlots = {Mysqld(67, "N1"), Mysqld(68, "N1", 0)};
  return f;
}

TEST(AssertNoBlockingIpsTest, Table) {
  const IniFile f = BlockingFixture();
  const std::string prefix = "the required slot changes are navigating towards blocking ips; ";
  struct Case {
    std::string name;
    SlotChanges changes;
    std::string error;  // "" for success
  };
  // The taken hosts are M1 for management and N1 for data nodes, and they are fixed before any
  // change is looked at. Deactivating node 65 in the same list therefore does not free M1 for node
  // 66. Moving node 65 to M1, where it already is, fails too, since its own active slot puts M1 in
  // the set. Giving node 3 the host N1 passes because the slot stays inactive.
  const Case cases[] = {
      {"management slot activated on a host that has one", {Change(66, std::nullopt, 1)},
       prefix + "blockingMgmdIps: map[M1:true]; blockingNdbdIps: map[]"},
      {"data-node slot activated on a host that has one", {Change(2, std::nullopt, 1)},
       prefix + "blockingMgmdIps: map[]; blockingNdbdIps: map[N1:true]"},
      {"activated elsewhere", {Change(66, "M3", 1), Change(2, "N3", 1)}, ""},
      {"activated onto a taken host", {Change(64, "M1", 1), Change(3, "N1", 1)},
       prefix + "blockingMgmdIps: map[M1:true]; blockingNdbdIps: map[N1:true]"},
      {"active slot moved onto a taken host", {Change(65, "M1", std::nullopt)},
       prefix + "blockingMgmdIps: map[M1:true]; blockingNdbdIps: map[]"},
      {"inactive slot given a taken host stays inactive", {Change(3, "N1", std::nullopt)}, ""},
      {"activated on its own free host", {Change(64, std::nullopt, 1), Change(3, std::nullopt, 1)}, ""},
      {"a host freed by the same list still blocks", {Change(65, std::nullopt, 0), Change(66, std::nullopt, 1)},
       prefix + "blockingMgmdIps: map[M1:true]; blockingNdbdIps: map[]"},
      {"MySQL-server changes never block", {Change(68, std::nullopt, 1), Change(68, "N1", 1)}, ""},
      {"unknown and missing node ids are skipped", {Change(99, "M1", 1), Change(std::nullopt, "N1", 1)}, ""},
  };
  for (const auto& c : cases) {
    // A logger that drops its output is enough here, because AssertNoBlockingIps leaves its logger
    // parameter unused.
    auto st = c.changes.AssertNoBlockingIps(*base::Logger::NewNop(), f);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace merrow::config_virelo
