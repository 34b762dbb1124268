// The test network itself: hosts in their namespaces reach the servers on the
// bridge, and nothing of the network is left once it is gone.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "management_double.h"
#include "netns.h"
#include "testing/temp_dir.h"
#include "utils/process.h"

namespace merrow::e2e {
namespace {

std::string IpOutput(const std::vector<std::string>& args) {
  return utils::RunProcess("/usr/sbin/ip", args, nullptr, true, base::Context::Background()).out;
}

TEST(TestNetworkTest, HostsReachTheBridgeAndNothingIsLeftAfterwards) {
  if (std::string why = CannotMakeNetworks(); !why.empty()) GTEST_SKIP() << why;
  RemoveStale();
  testing::TempDir tmp;
  std::vector<std::string> names;
  std::string bridge_address;
  {
    auto net = TestNetwork::Make(2);
    ASSERT_TRUE(net.ok()) << net.error().Text();
    bridge_address = (*net)->BridgeAddress();
    management_double::ManagementDouble md("k");
    ASSERT_TRUE(md.Start(bridge_address, 0).ok());
    for (int i = 0; i < (*net)->size(); ++i) {
      names.push_back((*net)->Namespace(i));
      std::string out = tmp / ("curl-" + std::to_string(i));
      auto p = ChildProcess::Start((*net)->Namespace(i),
                                   {"/usr/bin/curl", "-sS", "--max-time", "5", "-H", "x-api-key: k",
                                    md.BaseUrl() + "/v2/all_participating_hosts"},
                                   out);
      ASSERT_TRUE(p.ok()) << p.error().Text();
      EXPECT_EQ((*p)->Wait(std::chrono::seconds(10)), 0) << *base::ReadWholeFile(out);
    }
    auto got = md.Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].api_key_ok && got[1].api_key_ok);

    // A host's own address is its namespace's, not the root's.
    EXPECT_NE(IpOutput({"-n", (*net)->Namespace(1), "-o", "-4", "addr", "show", "dev", "eth0"})
                  .find((*net)->Address(1) + "/24"),
              std::string::npos);
  }
  std::string left = IpOutput({"netns", "list"});
  for (const auto& n : names) EXPECT_EQ(left.find(n), std::string::npos) << left;
  EXPECT_EQ(IpOutput({"-o", "-4", "addr", "show"}).find(" " + bridge_address + "/"), std::string::npos);
}

}  // namespace
}  // namespace merrow::e2e
