/*
 * Checks the text and JSON forms of installation kinds and hosts, then the sorts and filters on
 * host lists. The tests start from one standard host built by a helper and change single fields,
 * so that a failing case points at the field concerned. List results are reduced to their aliases,
 * which makes the order of the entries visible in the expectations.
 */
#include "agent_state/cloud_resources/vms.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"

namespace merrow::agent_state::cloud_resources {
namespace {

using ::testing::ElementsAre;

// Gives the enum a surrounding JSON object, so that the test goes through the field decoder and
// ParseEnum as a real record does.
struct InstallationHolder {
  VireloInstallation Installation{};
  MERROW_FIELDS(InstallationHolder, Installation)
};

TEST(VireloInstallationTest, TextsAndJson) {
  EXPECT_EQ(ToString(VireloInstallation::NDB_MGM), "ndb_mgm");
  EXPECT_EQ(ToString(VireloInstallation::NDB_NDBD), "ndb_ndbd");
  EXPECT_EQ(ToString(VireloInstallation::MYSQLD), "mysqld");
  EXPECT_EQ(ToString(VireloInstallation::NDB_API), "ndb_api");
  EXPECT_EQ(ToString(VireloInstallation::ALL_IN_ONE), "virelo_all-in-one");
  // Neither 0 nor 9 is an enumerator; the number itself has to appear in the text.
  EXPECT_EQ(ToString(VireloInstallation{0}), "unkown integer; itoa: 0");
  EXPECT_EQ(ToString(VireloInstallation{9}), "unkown integer; itoa: 9");

  struct Case {
    std::string text;
    std::optional<VireloInstallation> want;
    std::string error;
  };
  // Letter case is ignored but the other characters must match: "VIRELO_ALL-IN-ONE" is read, while
  // underscores in place of the hyphens fail. The error repeats the text as it was given, and for
  // null that is the empty text, which leaves two spaces in the message.
  const Case cases[] = {
      {R"("NDB_MGM")", VireloInstallation::NDB_MGM, ""},
      {R"("virelo_all-in-one")", VireloInstallation::ALL_IN_ONE, ""},
      {R"("VIRELO_ALL-IN-ONE")", VireloInstallation::ALL_IN_ONE, ""},
      {R"("mgm")", std::nullopt, "nodeType mgm does not exist"},
      {R"("Virelo_All_In_One")", std::nullopt, "nodeType Virelo_All_In_One does not exist"},
      {"null", std::nullopt, "nodeType  does not exist"},
  };
  for (const auto& c : cases) {
    auto r = base::json::Decode<InstallationHolder>(R"({"Installation":)" + c.text + "}");
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
      EXPECT_EQ(r->Installation, *c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // The number 1 is the value of NDB_MGM, yet JSON has to carry the text, so a number is refused.
  EXPECT_FALSE(base::json::Decode<InstallationHolder>(R"({"Installation":1})").ok());
}

// A host that FilterVmBySpecs accepts with the arguments used below. Changing a default here means
// changing those arguments too.
VM Host(std::string alias, std::optional<std::string> ip = std::nullopt) {
  VM vm;
  vm.VmAlias = std::move(alias);
  vm.VmType = "t3";
  vm.Region = "r1";
  vm.AvailabilityZone = "az1";
  vm.EphemeralStorageGiB = 0;
  vm.BlockStorageGiB = 100;
  // Deliberately not in ascending order, so that sorting the ports has a visible effect and the
  // JSON test can show that writing keeps the order.
  vm.OpenPorts = std::vector<uint16_t>{3306, 1186};
  vm.VireloInstallation = VireloInstallation::MYSQLD;
  vm.Ip = std::move(ip);
  return vm;
}

// Takes lists of both DesiredVm and VM, since both have VmAlias, and keeps order and duplicates.
std::vector<std::string> Aliases(const auto& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.VmAlias);
  return out;
}

TEST(VmsTest, JsonForms) {
  VM vm = Host("abcdef");
  vm.InitialMerrowVersion = "1.0";
  // Left without its closing brace, because the two record types end differently: a DesiredVm adds
  // just the brace, and a VM adds the Ip key first.
  const std::string desiredJson =
      R"({"VmAlias":"abcdef","VmType":"t3","Region":"r1","AvailabilityZone":"az1","EphemeralStorageGiB":0,)"
      R"("BlockStorageGiB":100,"OpenPorts":[3306,1186],"InitialVireloVersion":null,"InitialMerrowVersion":"1.0",)"
      R"("VireloInstallation":"mysqld")";
  EXPECT_EQ(vm.String(), desiredJson + R"(,"Ip":null})");
  // Seen through a reference to the base, the same host prints without Ip.
  EXPECT_EQ(base::Sprintf("%v", static_cast<const DesiredVm&>(vm)), desiredJson + "}");
  EXPECT_EQ(base::Sprintf("%v", vm), desiredJson + R"(,"Ip":null})");

  vm.Ip = "10.0.0.1";
  vm.OpenPorts.reset();
  auto back = base::json::Decode<VM>(vm.String());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // The absent OpenPorts must come back absent and not as an empty list, or the two records would
  // differ.
  EXPECT_EQ(*back, vm);
  EXPECT_THAT(vm.String(), ::testing::HasSubstr(R"("OpenPorts":null,)"));
  EXPECT_THAT(vm.String(), ::testing::EndsWith(R"("VireloInstallation":"mysqld","Ip":"10.0.0.1"})"));

  // Keys in any case; a port above 65535 fails the document.
  auto lower = base::json::Decode<Vms>(R"([{"vmalias":"x","ip":"1.2.3.4","vireloinstallation":"NDB_API"}])");
  ASSERT_TRUE(lower.ok()) << lower.error().Text();
  EXPECT_EQ((*lower)[0].Ip, std::optional<std::string>("1.2.3.4"));
  EXPECT_EQ((*lower)[0].VireloInstallation, VireloInstallation::NDB_API);
  // 65535 is the largest value a uint16_t holds. The installation is given and valid, so the port
  // is what makes this document fail.
  EXPECT_FALSE(base::json::Decode<VM>(R"({"OpenPorts":[65536],"VireloInstallation":"mysqld"})").ok());

  EXPECT_EQ(base::json::Encode(Vms{}.ToDesired()), "[]");
}

TEST(VmsTest, Sorts) {
  auto d = [](std::string alias, std::optional<std::string> az, std::string region) {
    DesiredVm v;
    v.VmAlias = std::move(alias);
    v.AvailabilityZone = std::move(az);
    v.Region = std::move(region);
    v.VireloInstallation = VireloInstallation::NDB_NDBD;
    return v;
  };
  // Sorted by zone first, a leads because its zone is absent, and c with az2 comes last. The
  // entries b and d share az1, so the region decides: d with "a" goes before b with "b".
  DesiredVms vms{d("c", "az2", "a"), d("a", std::nullopt, "z"), d("b", "az1", "b"), d("d", "az1", "a")};
  vms.SortByOtherThanVmAlias();
  EXPECT_THAT(Aliases(vms), ElementsAre("a", "d", "b", "c"));

  // Later keys decide only among entries equal in the earlier ones.
  DesiredVm x = d("x", "az", "r"), y = d("y", "az", "r"), z = d("z", "az", "r");
  // Having a version at all puts x behind y and z, which have none. Between those two the block
  // storage decides, 0 for z against 5 for y, which gives z, y, x.
  x.InitialVireloVersion = "8.0";
  y.BlockStorageGiB = 5;
  z.VireloInstallation = VireloInstallation::NDB_MGM;
  DesiredVms byKeys{x, y, z};
  byKeys.SortByOtherThanVmAlias();
  EXPECT_THAT(Aliases(byKeys), ElementsAre("z", "y", "x"));

  vms.SortByVmAlias();
  EXPECT_THAT(Aliases(vms), ElementsAre("a", "b", "c", "d"));

  DesiredVms ports = Vms{Host("p"), Host("q")}.ToDesired();
  // An entry without ports must pass through the sort untouched and not gain an empty list.
  ports[1].OpenPorts.reset();
  ports.SortAllOpenPorts();
  EXPECT_EQ(ports[0].OpenPorts, (std::vector<uint16_t>{1186, 3306}));
  EXPECT_FALSE(ports[1].OpenPorts.has_value());
  EXPECT_THAT(Aliases(ports), ElementsAre("p", "q"));
}

TEST(VmsTest, FilterVmBySpecs) {
  const std::vector<VireloInstallation> mysqld{VireloInstallation::MYSQLD};
  struct Case {
    std::string name;
    std::function<void(VM&)> edit;
    bool matches;
  };
  // Each edit changes the standard host in one respect. An extra open port does no harm, because
  // the filter asks only that the required ports are present.
  const Case cases[] = {
      {"every field matches", [](VM&) {}, true},
      {"other region", [](VM& v) { v.Region = "r2"; }, false},
      {"other zone", [](VM& v) { v.AvailabilityZone = "az2"; }, false},
      {"no zone", [](VM& v) { v.AvailabilityZone.reset(); }, false},
      {"other type", [](VM& v) { v.VmType = "t4"; }, false},
      {"other block storage", [](VM& v) { v.BlockStorageGiB = 99; }, false},
      {"other ephemeral storage", [](VM& v) { v.EphemeralStorageGiB = 1; }, false},
      {"installation not allowed", [](VM& v) { v.VireloInstallation = VireloInstallation::ALL_IN_ONE; }, false},
      {"required port missing", [](VM& v) { v.OpenPorts = std::vector<uint16_t>{3306}; }, false},
      {"no ports", [](VM& v) { v.OpenPorts.reset(); }, false},
      {"more ports than required", [](VM& v) { v.OpenPorts->push_back(22); }, true},
  };
  for (const auto& c : cases) {
    VM vm = Host("h");
    c.edit(vm);
    // The required ports are given in a different order from the host's own, which must not
    // matter.
    const Vms got = Vms{vm}.FilterVmBySpecs({}, "r1", "az1", "t3", 100, 0, mysqld, {1186, 3306});
    EXPECT_EQ(got.size(), c.matches ? 1u : 0u) << c.name;
  }
  const Vms two{Host("a"), Host("b")};
  // An empty list of allowed installations matches nothing, whereas the empty port list in the
  // next check asks for nothing and lets both hosts through.
  EXPECT_TRUE(two.FilterVmBySpecs({}, "r1", "az1", "t3", 100, 0, {}, {}).empty());
  EXPECT_THAT(Aliases(two.FilterVmBySpecs({}, "r1", "az1", "t3", 100, 0, mysqld, {})), ElementsAre("a", "b"));
  // The VM is converted to a DesiredVm here, and only its alias takes part in the exclusion.
  EXPECT_THAT(Aliases(two.FilterVmBySpecs(DesiredVms{Host("a")}, "r1", "az1", "t3", 100, 0, mysqld, {})),
              ElementsAre("b"));
}

TEST(VmsTest, FiltersAndConversions) {
  // Alias a occurs twice with different addresses, and b has no address, so the checks cover
  // duplicates and an absent Ip.
  const Vms vms{Host("a", "10.0.0.1"), Host("b"), Host("c", "10.0.0.3"), Host("a", "10.0.0.4")};
  EXPECT_THAT(vms.GetIps(), ElementsAre("10.0.0.1", "10.0.0.3", "10.0.0.4"));
  EXPECT_TRUE(Vms{Host("x")}.GetIps().empty());
  EXPECT_THAT(Aliases(vms.FilterByIp("10.0.0.3")), ElementsAre("c"));
  // An absent address is not the same as an empty one, so host b does not match here.
  EXPECT_TRUE(vms.FilterByIp("").empty());
  EXPECT_THAT(Aliases(vms.FilterByAlias("a")), ElementsAre("a", "a"));
  EXPECT_THAT(Aliases(vms.FilterByAliases({"c", "b"})), ElementsAre("b", "c"));
  EXPECT_TRUE(vms.FilterByAliases({}).empty());
  DesiredVm excl;
  excl.VmAlias = "a";
  EXPECT_THAT(Aliases(vms.FilterExcludeVms(DesiredVms{excl})), ElementsAre("b", "c"));
  EXPECT_THAT(Aliases(vms.FilterVms([](const VM& v) { return !v.Ip.has_value(); })), ElementsAre("b"));

  const DesiredVms desired = vms.ToDesired();
  ASSERT_EQ(desired.size(), 4u);
  // Compares the base parts only, as Ip does not exist in the converted entry.
  EXPECT_EQ(desired[0], static_cast<const DesiredVm&>(vms[0]));
}

}  // namespace
}  // namespace merrow::agent_state::cloud_resources
