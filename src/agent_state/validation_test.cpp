#include <gmock/gmock.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_state/host_dialer.h"
#include "agent_state/state.h"
#include "agent_state/testing/cluster_fixture.h"
#include "base/clock.h"
#include "configuration/configuration.h"

namespace merrow::agent_state::validation_test {
namespace {

using namespace std::chrono_literals;
using testing::ClusterFixture;
using testing::DockerBackup;
using testing::ValidDesiredState;

using Change = std::function<void(DesiredState&)>;

VireloNode Node(VireloNodeType type, std::string ip, uint16_t port, int8_t slots = 0) {
  return VireloNode{0, std::move(ip), port, type, slots};
}
constexpr auto MGM = VireloNodeType::NDB_MGM;
constexpr auto NDBD = VireloNodeType::NDB_NDBD;
constexpr auto MYSQLD = VireloNodeType::MYSQLD;
constexpr auto API = VireloNodeType::NDB_API;

// Answers every dial from a table (success when the target is not listed)
// and records each target with the deadline it was dialled under. Dials may
// come from several threads at once.
class FakeDialer : public HostDialer {
 public:
  base::Status DialAndClose(const std::string& target, base::TimePoint deadline) override {
    std::lock_guard l(mu);
    dialed.push_back(target);
    deadlines[target] = deadline;
    auto f = fail.find(target);
    if (f != fail.end()) return base::Error(f->second);
    return base::Ok();
  }
  const base::Clock& Clock() const override { return clock; }

  base::FakeClock clock;
  std::map<std::string, std::string> fail;  // set before the dials
  std::mutex mu;
  std::vector<std::string> dialed;
  std::map<std::string, base::TimePoint> deadlines;
};

struct Case {
  const char* name;
  Change change;
  std::string error;  // "" when valid
};

class ValidationTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  void SetUp() override {
    config_.SetIsUnitTest(true);  // no dials unless a test asks for them
  }

  std::string Error(const Change& change, bool withOld = false) {
    DesiredState old = ValidDesiredState();
    DesiredState d = ValidDesiredState();
    if (withOld) d.Id = 2;
    change(d);
    FakeDialer dialer;
    auto st = d.Validate(withOld ? &old : nullptr, dialer);
    return st.ok() ? "" : st.error().Text();
  }

  void Table(const std::vector<Case>& cases, bool withOld = false) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Error(c.change, withOld), c.error);
    }
  }
};

TEST_F(ValidationTest, ValidStatePasses) { EXPECT_EQ(Error([](DesiredState&) {}), ""); }

TEST_F(ValidationTest, CompareToOld) {
  Table(std::vector<Case>{
            {"id 0", [](DesiredState& d) { d.Id = 0; }, "the desired suggested id field cannot be 0"},
            {"same id", [](DesiredState& d) { d.Id = 1; },
             "the desired suggested id field must be increased; received: 1, expected at least: 2"},
            {"MySQLd slots per VM", [](DesiredState& d) { d.NumMysqldSlotsPerVm = 3; },
             "the number of MySQLd slots per VM is immutable; received: 3, current: 2"},
            {"Api slots per VM", [](DesiredState& d) { d.NumApiSlotsPerVm = 5; },
             "the number of Api slots per VM is immutable; received: 5, current: 4"},
            {"management port", [](DesiredState& d) { d.DefaultMgmdPort = 1187; },
             "the DefaultMgmdPort is immutable; received: 1187, current: 1186"},
            {"data-node port", [](DesiredState& d) { d.DefaultNdbdPort = 2202; },
             "the DefaultNdbdPort is immutable; received: 2202, current: 11860"},
            {"MySQL port", [](DesiredState& d) { d.DefaultMysqldPort = 3307; },
             "the DefaultMysqldPort is immutable; received: 3307, current: 3306"},
        },
        true);
  // Without a previous state any id passes and the immutable fields are free.
  EXPECT_EQ(Error([](DesiredState& d) {
              d.Id = 0;
              d.VireloRunningSince = d.MerrowRunningSince = 0;
              d.NumMysqldSlotsPerVm = 1;
            }),
            "");
  // The least acceptable id is computed without wrapping.
  DesiredState old = ValidDesiredState(), d = ValidDesiredState();
  old.Id = 4294967295u;
  FakeDialer dialer;
  EXPECT_EQ(d.Validate(&old, dialer).error().Text(),
            "the desired suggested id field must be increased; received: 1, expected at least: 4294967296");
}

TEST_F(ValidationTest, VersionsLinksAndRunningSince) {
  Table(std::vector<Case>{
      {"no database version", [](DesiredState& d) { d.VireloVersion = ""; }, "VireloVersion cannot be empty"},
      {"link without scheme", [](DesiredState& d) { d.VireloDownloadLink = "downloads.example.com/virelo.tar.gz"; },
       "the downloadLink 'downloads.example.com/virelo.tar.gz' requires a scheme"},
      {"link without host", [](DesiredState& d) { d.VireloDownloadLink = "file:///srv/virelo.tar.gz"; },
       "the downloadLink 'file:///srv/virelo.tar.gz' requires a host"},
      {"scheme is tested before host", [](DesiredState& d) { d.VireloDownloadLink = "/srv/virelo.tar.gz"; },
       "the downloadLink '/srv/virelo.tar.gz' requires a scheme"},
      {"malformed link", [](DesiredState& d) { d.VireloDownloadLink = "https://exa mple.com/v.tar.gz"; },
       "error parsing url 'https://exa mple.com/v.tar.gz'; reason: invalid character \" \" in host"},
      {"bad percent escape", [](DesiredState& d) { d.VireloDownloadLink = "https://example.com/v%zz.tar.gz"; },
       "error parsing url 'https://example.com/v%zz.tar.gz'; reason: invalid percent-encoding in path"},
      {"IPv6 host and port", [](DesiredState& d) { d.VireloDownloadLink = "http://[2001:db8::1]:8080/v.tar.gz"; }, ""},
      {"running since equal to id", [](DesiredState& d) { d.VireloRunningSince = d.MerrowRunningSince = 1; }, ""},
      {"database running since above id", [](DesiredState& d) { d.VireloRunningSince = 2; },
       "Virelo running since cannot be greater than desired state id"},
      {"agent running since above id", [](DesiredState& d) { d.MerrowRunningSince = 2; },
       "merrow running since cannot be greater than desired state id"},
      {"no agent version", [](DesiredState& d) { d.MerrowVersion = ""; }, "MerrowVersion cannot be empty"},
      {"agent link without host", [](DesiredState& d) { d.MerrowDownloadLink = "https:/merrow.tar.gz"; },
       "the downloadLink 'https:/merrow.tar.gz' requires a host"},
      // Versions name directories on every host.
      {"database version leaving its directory", [](DesiredState& d) { d.VireloVersion = "../../etc"; },
       "VireloVersion '../../etc' is invalid; it may only hold letters, digits, '.', '_', '+' and '-' and must begin "
       "with a letter or digit"},
      {"agent version with a slash", [](DesiredState& d) { d.MerrowVersion = "1.0/../../bin"; },
       "MerrowVersion '1.0/../../bin' is invalid; it may only hold letters, digits, '.', '_', '+' and '-' and must "
       "begin with a letter or digit"},
      {"plain version texts", [](DesiredState& d) {
         d.VireloVersion = "8.0.35-cluster_7+b1";
         d.MerrowVersion = "v2";
       },
       ""},
  });
}

TEST_F(ValidationTest, ExternalNodesAndHeadNode) {
  Table(std::vector<Case>{
      {"type unset", [](DesiredState& d) { d.ExternallyManagedNodes = VireloNodes{VireloNode{0, "10.0.0.9", 1, {}, 0}}; },
       "VireloType needs to be specified for externally managed nodes"},
      {"data node without IP", [](DesiredState& d) { d.ExternallyManagedNodes = VireloNodes{Node(NDBD, "", 11860)}; },
       "externally managed nodes cannot have empty IPs if they are MGMds or data nodes"},
      {"MySQL server and API node without IP",
       [](DesiredState& d) { d.ExternallyManagedNodes = VireloNodes{Node(MYSQLD, "", 3306), Node(API, "", 0)}; }, ""},
      {"host name", [](DesiredState& d) { d.ExternallyManagedNodes = VireloNodes{Node(MYSQLD, "db-1.example", 3306)}; },
       ""},
      // The IP is written into config.ini lines and connect strings.
      {"IP with a line break",
       [](DesiredState& d) { d.ExternallyManagedNodes = VireloNodes{Node(MYSQLD, "10.0.0.9\n[NDBD]", 3306)}; },
       "the externally managed node IP '10.0.0.9\n[NDBD]' is neither an IP address nor a host name"},
      {"IP with a port", [](DesiredState& d) { d.ExternallyManagedNodes = VireloNodes{Node(MGM, "10.0.0.9:1", 1186)}; },
       "the externally managed node IP '10.0.0.9:1' is neither an IP address nor a host name"},
      {"only the head node IP", [](DesiredState& d) { d.BrimlakeNodeIp = "10.1.0.1"; },
       "SearchDomain and BrimlakeNodeIp *both* need to be defined if one is defined"},
      {"only the search domain", [](DesiredState& d) { d.SearchDomain = "example.internal"; },
       "SearchDomain and BrimlakeNodeIp *both* need to be defined if one is defined"},
      {"both", [](DesiredState& d) {
         d.BrimlakeNodeIp = "fd00::1";
         d.SearchDomain = "cluster-7.example.internal";
       },
       ""},
      // Both go into the join script, which is run.
      {"head node IP with a command", [](DesiredState& d) {
         d.BrimlakeNodeIp = "10.1.0.1; rm -rf /";
         d.SearchDomain = "example.internal";
       },
       "BrimlakeNodeIp '10.1.0.1; rm -rf /' is not an IP address"},
      {"search domain with a command", [](DesiredState& d) {
         d.BrimlakeNodeIp = "10.1.0.1";
         d.SearchDomain = "example.internal$(reboot)";
       },
       "SearchDomain 'example.internal$(reboot)' is not a domain name"},
      {"a huge search domain is cut in the text", [](DesiredState& d) {
         d.BrimlakeNodeIp = "10.1.0.1";
         d.SearchDomain = std::string(1 << 20, 'x') + "$";
       },
       "SearchDomain '" + std::string(256, 'x') + "... (1048577 bytes)' is not a domain name"},
      {"ports: API node with a port", [](DesiredState& d) { d.ExternallyManagedNodes = VireloNodes{Node(API, "10.0.0.9", 1)}; },
       "cannot have a specified port for externally managed api nodes"},
      {"ports: MySQL server on port 0",
       [](DesiredState& d) { d.ExternallyManagedNodes = VireloNodes{Node(MYSQLD, "10.0.0.9", 0)}; },
       "cannot have port 0 for externally managed mgmd, ndbd or MySQLd nodes"},
  });
}

TEST_F(ValidationTest, ManagedSpecs) {
  Table(std::vector<Case>{
      {"no region", [](DesiredState& d) { d.Region = ""; }, "the field Region is required for managed vms"},
      {"no zones", [](DesiredState& d) { d.AvailabilityZones->clear(); },
       "the field AvailabilityZones is required for managed vms"},
      {"management storage", [](DesiredState& d) { d.BlockStorageGiBPerMgmdVm = 0; },
       "must define storage per MGMd if managed MGMd VMs are requested"},
      {"management type", [](DesiredState& d) { d.VmTypeMgmds = ""; },
       "must specify VM type for MGMds if managed MGMd VMs are requested"},
      {"MySQL storage", [](DesiredState& d) { d.BlockStorageGiBPerMysqldVm = 0; },
       "must define storage per MySQLd if managed MySQLd VMs are requested"},
      {"MySQL type", [](DesiredState& d) { d.VmTypeMysqlds = ""; },
       "must specify VM type for MySQLds if managed MySQLd VMs are requested"},
      {"API storage", [](DesiredState& d) { d.BlockStorageGiBPerApiVm = 0; },
       "must define storage per api if managed api VMs are requested"},
      {"API type", [](DesiredState& d) { d.VmTypeApis = ""; },
       "must specify VM type for APIs if managed api VMs are requested"},
      {"data-node storage", [](DesiredState& d) { d.BlockStorageGiBPerNdbdVm = 0; },
       "must define storage per ndbd if managed ndbd VMs are requested"},
      {"ephemeral storage is enough", [](DesiredState& d) {
         d.BlockStorageGiBPerNdbdVm = 0;
         d.EphemeralStorageGiBPerNdbdVm = 100;
       },
       ""},
      {"data-node type", [](DesiredState& d) { d.VmTypeNdbds = ""; },
       "must specify VM type for ndbds if managed ndbd VMs are requested"},
      {"nothing managed", [](DesiredState& d) {
         d.NumManagedMgmdVms = d.NumManagedMysqldVms = d.NumManagedApiVms = 0;
         d.ActiveReplicationFactor = 1;
         d.ExternallyManagedNodes = VireloNodes{Node(MGM, "10.0.0.1", 1186), Node(NDBD, "10.0.0.2", 11860)};
         d.Region = "";
         d.AvailabilityZones.reset();
       },
       ""},
      // 2^62 node groups x 4 replicas is 0 in 64 bits: still managed data nodes.
      {"managed data-node count that wraps", [](DesiredState& d) {
         d.NumNodeGroups = int64_t{1} << 62;
         d.ActiveReplicationFactor = 4;
         d.Region = "";
         d.NumManagedMgmdVms = d.NumManagedMysqldVms = d.NumManagedApiVms = 0;
       },
       "the field Region is required for managed vms"},
  });
}

TEST_F(ValidationTest, Slots) {
  Table(std::vector<Case>{
      {"65 data-node slots", [](DesiredState& d) { d.NumNodeGroups = 22; },
       "the number of ndbd slots cannot be greater than 64"},
      {"slot product that wraps to 0", [](DesiredState& d) { d.NumNodeGroups = int64_t{1} << 62; d.MaxReplicationFactor = 4; },
       "the number of ndbd slots cannot be greater than 64"},
      {"slot product that wraps below 64", [](DesiredState& d) { d.NumNodeGroups = (int64_t{1} << 62) + 1; },
       "the number of ndbd slots cannot be greater than 64"},
      {"129 MySQL slots", [](DesiredState& d) { d.NumTotalMysqldSlots = 129; },
       "the number of MySQLd slots cannot be greater than 128"},
      {"61 API slots", [](DesiredState& d) { d.NumTotalApiSlots = 61; }, "the number of api slots cannot be greater than 60"},
      {"max replication 0", [](DesiredState& d) { d.MaxReplicationFactor = 0; d.ActiveReplicationFactor = 0; },
       "the number of active ndbd slots cannot be less than 1"},
      {"max replication negative", [](DesiredState& d) { d.MaxReplicationFactor = -3; },
       "the number of active ndbd slots cannot be less than 1"},
      {"active replication 0", [](DesiredState& d) { d.ActiveReplicationFactor = 0; },
       "the active replication factor cannot be less than 1"},
      {"no node group", [](DesiredState& d) { d.NumNodeGroups = 0; }, "the number of node groups cannot be less than 1"},
      {"active above max", [](DesiredState& d) { d.ActiveReplicationFactor = 4; },
       "the active replication factor cannot be greater than the max replication factor"},
      {"max replication 2", [](DesiredState& d) { d.MaxReplicationFactor = 2; },
       "the MaxReplicationFactor has to be 3; 2 are needed for rolling restarts and 3 are for long-term scaling"},
      {"three management servers",
       [](DesiredState& d) { d.ExternallyManagedNodes = VireloNodes{Node(MGM, "10.0.0.1", 1186), Node(MGM, "10.0.0.2", 1186)}; },
       "the number of mgmd nodes (3) cannot be greater than the total number of mgmd slots (2)"},
      {"no management server", [](DesiredState& d) { d.NumManagedMgmdVms = 0; },
       "at least one internally/externally managed mgmd is required"},
      {"management servers sharing an IP", [](DesiredState& d) {
         d.NumManagedMgmdVms = 0;
         d.ExternallyManagedNodes = VireloNodes{Node(MGM, "10.0.0.1", 1186), Node(MGM, "10.0.0.1", 1187)};
       },
       "the externally managed mgmds are sharing ips; this is not permitted"},
      {"too many external data nodes", [](DesiredState& d) {
         d.ExternallyManagedNodes =
             VireloNodes{Node(NDBD, "10.0.0.1", 11860), Node(NDBD, "10.0.0.2", 11860), Node(NDBD, "10.0.0.3", 11860)};
       },
       "the number of externally managed ndbd nodes (3) cannot be greater than the number of active ndbd slots (2)"},
      {"data nodes sharing an IP",
       [](DesiredState& d) { d.ExternallyManagedNodes = VireloNodes{Node(NDBD, "10.0.0.1", 11860), Node(NDBD, "10.0.0.1", 11861)}; },
       "the externally managed ndbds are sharing ips; this is not permitted"},
      {"no MySQL slot per VM", [](DesiredState& d) { d.NumMysqldSlotsPerVm = 0; },
       "must have minimum 1 MySQLd slots per VM; received: 0"},
      {"21 MySQL slots per VM", [](DesiredState& d) { d.NumMysqldSlotsPerVm = 21; },
       "cannot have more than 20 MySQLd slots per VM"},
      {"external MySQL server taking the per-VM default of 5", [](DesiredState& d) {
         d.NumMysqldSlotsPerVm = 5;
         d.NumTotalMysqldSlots = 20;
         d.ExternallyManagedNodes = VireloNodes{Node(MYSQLD, "10.0.0.9", 3306)};
       },
       "cannot have more than 4 slots per MySQLd node; node with ip '10.0.0.9' has 5"},
      {"more MySQL slots required than exist", [](DesiredState& d) {
         d.NumManagedMysqldVms = 4;
         d.ExternallyManagedNodes = VireloNodes{Node(MYSQLD, "10.0.0.9", 3306, 1)};
       },
       "the required number of MySQLd slots (9) cannot be greater than the total number of MySQLd slots (8); the "
       "default is 2 slots per VM"},
      {"MySQL hosts that overflow", [](DesiredState& d) { d.NumManagedMysqldVms = int64_t{1} << 62; },
       "the required number of MySQLd slots (9223372036854775807) cannot be greater than the total number of MySQLd "
       "slots (8); the default is 2 slots per VM"},
      {"two external MySQL servers without IP", [](DesiredState& d) {
         d.NumTotalMysqldSlots = 12;
         d.ExternallyManagedNodes = VireloNodes{Node(MYSQLD, "", 3306), Node(MYSQLD, "", 3306)};
       },
       "some externally managed MySQLd nodes share the same ip; group them together"},
      {"30 API slots per VM", [](DesiredState& d) { d.NumApiSlotsPerVm = 30; d.NumTotalApiSlots = 30; }, ""},
      {"31 API slots per VM", [](DesiredState& d) { d.NumApiSlotsPerVm = 31; }, "cannot have more than 30 Api slots per VM"},
      {"no API slot per VM", [](DesiredState& d) { d.NumApiSlotsPerVm = 0; }, "must have minimum 1 Api slots per VM; received: 0"},
      {"external API node with 9 slots",
       [](DesiredState& d) { d.ExternallyManagedNodes = VireloNodes{Node(API, "10.0.0.9", 0, 9)}; },
       "cannot have more than 8 slots per api node; node with ip '10.0.0.9' has 9"},
      {"more API slots required than exist", [](DesiredState& d) { d.NumManagedApiVms = 3; },
       "the required number of api slots (12) cannot be greater than the total number of api slots (8); the default "
       "is 4 slots per VM"},
      {"API nodes sharing an IP", [](DesiredState& d) {
         d.NumManagedApiVms = 0;
         d.ExternallyManagedNodes = VireloNodes{Node(API, "10.0.0.9", 0, 1), Node(API, "10.0.0.9", 0, 1)};
       },
       "some externally managed api nodes share the same Ip; group them together"},
      // Counts that no rule above bounds from below.
      {"negative managed MySQL hosts", [](DesiredState& d) { d.NumManagedMysqldVms = -2; },
       "NumManagedMysqldVms cannot be negative; received: -2"},
      {"negative managed management hosts beside two external ones", [](DesiredState& d) {
         d.NumManagedMgmdVms = -1;
         d.ExternallyManagedNodes = VireloNodes{Node(MGM, "10.0.0.1", 1186), Node(MGM, "10.0.0.2", 1186)};
       },
       "NumManagedMgmdVms cannot be negative; received: -1"},
      // A rule of its own keeps its place before the negative-count check.
      {"negative total API slots", [](DesiredState& d) { d.NumManagedApiVms = 0; d.NumTotalApiSlots = -1; },
       "the required number of api slots (0) cannot be greater than the total number of api slots (-1); the default "
       "is 4 slots per VM"},
      {"negative storage", [](DesiredState& d) { d.BlockStorageGiBPerNdbdVm = -200; },
       "BlockStorageGiBPerNdbdVm cannot be negative; received: -200"},
  });
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  EXPECT_EQ(Error([](DesiredState& d) { d.MaxReplicationFactor = 2; }), "");
  EXPECT_EQ(Error([](DesiredState& d) { d.MaxReplicationFactor = 1; d.ActiveReplicationFactor = 1; }),
            "the MaxReplicationFactor has to be at least 2; they are needed for rolling restarts");
}

TEST_F(ValidationTest, MemoryBackupsAllInOneAndPorts) {
  Table(std::vector<Case>{
      {"memory empty", [](DesiredState& d) { d.TotalMemoryConfig = ""; }, "TotalMemoryConfig cannot be an empty string or 0"},
      {"memory 0", [](DesiredState& d) { d.TotalMemoryConfig = "0"; }, "TotalMemoryConfig cannot be an empty string or 0"},
      {"memory 00", [](DesiredState& d) { d.TotalMemoryConfig = "00"; }, ""},
      {"memory with a line break", [](DesiredState& d) { d.TotalMemoryConfig = "8G\nNoOfReplicas=1"; },
       "TotalMemoryConfig cannot contain control characters"},
      {"all-in-one without memory", [](DesiredState& d) { d.IsAllInOneManagedVM = true; },
       "TotalMemoryConfig must be set for an all-in-one-vm"},
      {"backup without id", [](DesiredState& d) { d.OnDemandBackups = Backups{DockerBackup(0)}; },
       "the backup id needs to be defined"},
      {"backup without sink parameters", [](DesiredState& d) { d.OnDemandBackups = Backups{Backup{3, "", "DOCKER", {}}}; },
       "the SinkParameters of backup Id 3 are nil; this is not permitted"},
      {"backup with bad sink parameters", [](DesiredState& d) { d.OnDemandBackups = Backups{DockerBackup(3, "")}; },
       "TestParameter cannot be empty"},
      {"duplicate backup ids", [](DesiredState& d) { d.OnDemandBackups = Backups{DockerBackup(3), DockerBackup(3)}; },
       "cannot have duplicate backup ids"},
      {"restore with bad parameters", [](DesiredState& d) { d.RestoreFromBackup = DockerBackup(3, ""); },
       "backup parameters in RestoreFromBackup are invalid; reason: TestParameter cannot be empty"},
      {"all-in-one with two data nodes", [](DesiredState& d) {
         d.IsAllInOneManagedVM = true;
         d.TotalMemoryConfig = "8G";
       },
       "cannot have more than one managed ndbd for all-in-one managed vm"},
      {"all-in-one with two zones", [](DesiredState& d) {
         d.IsAllInOneManagedVM = true;
         d.TotalMemoryConfig = "8G";
         d.ActiveReplicationFactor = 1;
         d.NumManagedMysqldVms = 1;
       },
       "cannot have multiple AZs for all-in-one managed vm"},
      {"all-in-one with other VM types", [](DesiredState& d) {
         d.IsAllInOneManagedVM = true;
         d.TotalMemoryConfig = "8G";
         d.ActiveReplicationFactor = 1;
         d.NumManagedMysqldVms = 1;
         d.AvailabilityZones->pop_back();
       },
       "all VM types need to be equal for the all-in-one managed vm"},
      {"management port 0", [](DesiredState& d) { d.DefaultMgmdPort = 0; }, "the DefaultMgmdPort cannot be 0; we recommend 1186"},
      {"data-node port 0", [](DesiredState& d) { d.DefaultNdbdPort = 0; }, "the DefaultNdbdPort cannot be 0; we recommend 11860"},
      {"MySQL port 0", [](DesiredState& d) { d.DefaultMysqldPort = 0; }, "the DefaultMysqldPort cannot be 0; we recommend 3306"},
  });
}

TEST_F(ValidationTest, MySQLMetadata) {
  struct MetaCase {
    std::string databases;
    std::string error;
  };
  const MetaCase cases[] = {
      {"", ""},
      {"*", ""},
      {"sales,inventory", ""},
      {"\"sales\",\"in,ventory\"", ""},
      {"sales, inventory", "whitespace is not allowed within CSV values"},
      {"sales*", "wildcards are not allowed within CSV values"},
      {"sales\nfoo bar*", ""},  // the first record only
      {"\"sales\nq\" x", "extraneous or missing \" in quoted field"},
      {"sa\"les", "bare \" in non-quoted field"},
      // The names follow --databases on the dump's command line.
      {"sales,--all-databases", "database names cannot begin with '-'; received: \"--all-databases\""},
      {"\"-r/tmp/x\"", "database names cannot begin with '-'; received: \"-r/tmp/x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.databases);
    auto st = validateMySQLMetadata(c.databases);
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.error);
  }
  EXPECT_EQ(Error([](DesiredState& d) { d.OnDemandBackups = Backups{Backup{7, "a b", "DOCKER", DockerBackup(7).SinkParameters}}; }),
            "the MySQL metadata field of backup Id 7 is invalid; reason:whitespace is not allowed within CSV values");
}

TEST_F(ValidationTest, ReachabilityProbe) {
  config_.SetIsUnitTest(false);
  config_.Set(configuration::GRPC_LISTEN_PORT, "9998");
  DesiredState d = ValidDesiredState();
  d.NumManagedMgmdVms = 0;
  d.ExternallyManagedNodes = VireloNodes{Node(MGM, "10.0.0.1", 1186), Node(MYSQLD, "fd00::9", 3306),
                                         Node(API, "10.0.0.1", 0, 1), Node(MYSQLD, "", 3306, 1)};
  d.NumTotalMysqldSlots = 8;
  d.NumManagedMysqldVms = 1;

  {
    FakeDialer dialer;  // every dial succeeds: each distinct IP once, IPv6 in brackets
    EXPECT_TRUE(d.Validate(nullptr, dialer).ok());
    EXPECT_THAT(dialer.dialed, ::testing::UnorderedElementsAre("10.0.0.1:9998", "[fd00::9]:9998"));
  }
  {
    FakeDialer dialer;  // both refuse: both listed, the last failure is the sample
    dialer.fail["10.0.0.1:9998"] = "connection refused (1)";
    dialer.fail["[fd00::9]:9998"] = "connection refused (2)";
    EXPECT_EQ(d.Validate(nullptr, dialer).error().Text(),
              "the following externally managed nodes are not available: [10.0.0.1 fd00::9]; sample reason: failed "
              "dialing host 'fd00::9' via gRPC; reason: connection refused (2)");
  }
  {
    FakeDialer dialer;  // every host is dialled under the same deadline, 15 s from the start
    dialer.fail["10.0.0.1:9998"] = "context deadline exceeded";
    EXPECT_EQ(d.Validate(nullptr, dialer).error().Text(),
              "the following externally managed nodes are not available: [10.0.0.1]; sample reason: failed "
              "dialing host '10.0.0.1' via gRPC; reason: context deadline exceeded");
    const auto deadline = dialer.clock.Now() + 15s;
    EXPECT_THAT(dialer.deadlines, ::testing::ElementsAre(::testing::Pair("10.0.0.1:9998", deadline),
                                                         ::testing::Pair("[fd00::9]:9998", deadline)));
  }
  {
    FakeDialer dialer;
    config_.Set(configuration::GRPC_LISTEN_PORT, "grpc");
    EXPECT_EQ(d.Validate(nullptr, dialer).error().Text(), "strconv.Atoi: parsing \"grpc\": invalid syntax");
    config_.SetIsUnitTest(true);
    EXPECT_TRUE(d.Validate(nullptr, dialer).ok());
    EXPECT_TRUE(dialer.dialed.empty());
  }
}

TEST_F(ValidationTest, RealDialAgainstLocalGrpcServer) {
  int port = 0;
  grpc::CallbackGenericService anyService;  // a server needs some service
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&anyService);
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  GrpcHostDialer dialer;
  EXPECT_TRUE(dialer.DialAndClose("127.0.0.1:" + std::to_string(port), base::RealClock().Now() + 5s).ok());
  server->Shutdown();
  server->Wait();
  auto st = dialer.DialAndClose("127.0.0.1:" + std::to_string(port), base::RealClock().Now() + 300ms);
  EXPECT_FALSE(st.ok());
}

// A frozen agent accepts TCP and never answers: its dial holds until the
// deadline. The hosts after it in the list are dialled beside it, so only the
// hosts that did not answer are listed, in first-seen order. (Every host
// listens on the same port, on loopback addresses of its own.)
TEST_F(ValidationTest, AFrozenHostDoesNotMakeTheHostsAfterItUnavailable) {
  // 127.0.0.1: a socket that listens and never completes a handshake.
  const int frozen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(frozen, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(frozen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(frozen, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(frozen, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  // 127.0.0.2 and 127.0.0.4: agents that answer; 127.0.0.3: nothing listens.
  grpc::CallbackGenericService anyService[2];  // a server needs some service of its own
  std::vector<std::unique_ptr<grpc::Server>> agents;
  for (const char* ip : {"127.0.0.2", "127.0.0.4"}) {
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&anyService[agents.size()]);
    int bound = 0;
    builder.AddListeningPort(std::string(ip) + ":" + port, grpc::InsecureServerCredentials(), &bound);
    agents.push_back(builder.BuildAndStart());
    ASSERT_NE(agents.back(), nullptr);
    ASSERT_EQ(std::to_string(bound), port);
  }

  config_.SetIsUnitTest(false);
  config_.Set(configuration::GRPC_LISTEN_PORT, port);
  DesiredState d = ValidDesiredState();
  d.ExternallyManagedNodes = VireloNodes{Node(MGM, "127.0.0.1", 1186), Node(NDBD, "127.0.0.2", 11860),
                                         Node(MYSQLD, "127.0.0.3", 3306), Node(API, "127.0.0.4", 0, 1)};
  GrpcHostDialer dialer;
  base::Status st = d.Validate(nullptr, dialer);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "the following externally managed nodes are not available: [127.0.0.1 127.0.0.3]; sample reason: failed "
            "dialing host '127.0.0.3' via gRPC; reason: context deadline exceeded");
  for (auto& a : agents) a->Shutdown();
  ::close(frozen);
}

// ---- against the current state ----

class CurrentStateValidationTest : public ValidationTest {};

std::string Validate(PublicState& s) {
  auto st = s.Validate();
  return st.ok() ? "" : st.error().Text();
}

TEST_F(CurrentStateValidationTest, Rules) {
  struct StateCase {
    const char* name;
    std::function<void(ClusterFixture&)> change;
    std::string error;
  };
  const std::vector<StateCase> cases = {
      {"running cluster, same desired state", [](ClusterFixture&) {}, ""},
      {"restore set after the first start", [](ClusterFixture& f) { f.desired().RestoreFromBackup = DockerBackup(4); },
       "cannot change RestoreFromBackup from nil to id '4' if Virelo has been running at least once"},
      {"restore changed", [](ClusterFixture& f) {
         f.internal().RestoredFromBackup = DockerBackup(3);
         f.desired().RestoreFromBackup = DockerBackup(4);
       },
       "cannot change RestoreFromBackup.Id from '3' to '4' if Virelo has been running at least once"},
      {"restore removed", [](ClusterFixture& f) { f.internal().RestoredFromBackup = DockerBackup(3); },
       "cannot change RestoreFromBackup from id '3' to nil if Virelo has been running at least once"},
      {"new backup while not desired to run", [](ClusterFixture& f) {
         f.desired().VireloRunning = false;
         f.desired().OnDemandBackups = Backups{DockerBackup(5)};
       },
       "cannot create backups if Virelo is not running in the desired state"},
      {"privileges taken back", [](ClusterFixture& f) { f.internal().UserPrivilegesApiBenchmarkingGranted = true; },
       "cannot disallow user privileges after having granted them"},
      {"privileges while not desired to run", [](ClusterFixture& f) {
         f.desired().VireloRunning = false;
         f.desired().GrantUserPrivilegesApiBenchmarking = true;
       },
       "cannot start granting user benchmarking privileges when Virelo is not desired to be running"},
      {"node groups", [](ClusterFixture& f) { f.desired().NumNodeGroups = 2; },
       "cannot change number of node groups; now: 1; desired: 2"},
      {"9 MySQL slots after a full stop", [](ClusterFixture& f) {
         f.Live(1, VireloSlotStatus::NOT_CONNECTED).Live(2, VireloSlotStatus::NOT_CONNECTED);
         f.desired().NumTotalMysqldSlots = 9;
         f.desired().NumTotalApiSlots = 16;
       },
       "we need at least 10 mysqld slots"},
      {"API slot total changed", [](ClusterFixture& f) { f.desired().NumTotalApiSlots = 9; },
       "cannot change the total number of api slots"},
      {"MySQL slot total changed", [](ClusterFixture& f) { f.desired().NumTotalMysqldSlots = 10; },
       "cannot change the total number of mysqld slots"},
      {"MySQL server at a port without slots", [](ClusterFixture& f) {
         f.desired().NumManagedMysqldVms = 1;
         f.desired().ExternallyManagedNodes = VireloNodes{Node(MYSQLD, "10.0.0.40", 3307)};
       },
       "not sufficient slots for node port '3307' with Virelo node type 'mysqld' in current cluster"},
      {"two MySQL servers with 4 slots each need 8 at the port", [](ClusterFixture& f) {
         f.desired().NumManagedMysqldVms = 0;
         f.desired().ExternallyManagedNodes =
             VireloNodes{Node(MYSQLD, "10.0.0.21", 3306, 4), Node(MYSQLD, "10.0.0.22", 3306, 4)};
         f.ini().MysqldSlots[7].Port = 3307;  // one of the eight elsewhere
       },
       "not sufficient slots for node port '3306' with Virelo node type 'mysqld' in current cluster"},
      {"plan that cannot be met", [](ClusterFixture& f) {
         f.desired().NumManagedMysqldVms = 0;
         f.desired().ExternallyManagedNodes = VireloNodes{Node(MYSQLD, "10.0.0.40", 3306)};
         f.ini().MysqldSlots.resize(2);
         f.desired().NumTotalMysqldSlots = 2;
       },
       "not enough slots/ports in the config.ini to support this change; reason: the slot changes require mysqlds to "
       "go down intermediately: [{\"nodeId\":67,\"changeIpTo\":\"10.0.0.40\",\"changeNodeActiveTo\":null} "
       "{\"nodeId\":68,\"changeIpTo\":\"10.0.0.40\",\"changeNodeActiveTo\":null}]"},
      {"temporary data nodes not allowed", [](ClusterFixture& f) {
         f.desired().ActiveReplicationFactor = 1;
         f.desired().VireloRunningSince = 2;  // a rolling restart with one started replica
         f.Live(2, VireloSlotStatus::NOT_CONNECTED);
       },
       "the desired state risks downtime in ndbds and we cannot request temporary vms"},
      {"head node dropped after post-init", [](ClusterFixture& f) { Created(f.internal().PostInitPerIp)["10.0.0.1"] = true; },
       "cannot use empty BrimlakeNodeIp because IPs map[10.0.0.1:true] are already registered with Brimlake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ClusterFixture::Running();
    f.internal().PostInitPerIp.reset();
    c.change(f);
    PublicState copy = f.Build();
    EXPECT_EQ(Validate(copy), c.error);
  }
}

TEST_F(CurrentStateValidationTest, WithoutInternalState) {
  // The first desired state already needs the slots of a first start, so that
  // a later full stop cannot leave the cluster with a state nothing can follow.
  PublicState s;
  s.DesiredState = ValidDesiredState();
  s.DesiredState->NumTotalMysqldSlots = 9;
  s.DesiredState->NumTotalApiSlots = 16;
  EXPECT_EQ(Validate(s), "we need at least 10 mysqld slots");
  s.DesiredState->NumTotalMysqldSlots = 10;
  s.DesiredState->NumTotalApiSlots = 15;
  EXPECT_EQ(Validate(s), "we need at least 16 api slots");
  s.DesiredState->NumTotalApiSlots = 16;
  EXPECT_EQ(Validate(s), "");
  // The restore rule runs as for a cluster that never ran.
  s.DesiredState->RestoreFromBackup = DockerBackup(4);
  EXPECT_EQ(Validate(s), "the restore from a backup (id 4) has to be in OnDemandBackups");
  s.DesiredState->OnDemandBackups = Backups{DockerBackup(4, "other")};
  EXPECT_THAT(Validate(s), ::testing::StartsWith("the backup to be restored does not equal the backup 4 in "
                                                  "OnDemandBackups; diff between them:\n"));
  s.DesiredState->OnDemandBackups = Backups{DockerBackup(4)};
  EXPECT_EQ(Validate(s), "we cannot restore from a backup if there are no externally managed MySQLd/API nodes with "
                         "empty IPs");
  s.DesiredState->ExternallyManagedNodes = VireloNodes{Node(API, "", 0, 1)};
  EXPECT_EQ(Validate(s), "");
  s.DesiredState->VireloRunning = false;
  EXPECT_EQ(Validate(s), "cannot restore from backup if we don't desire Virelo to be running");
}

TEST_F(CurrentStateValidationTest, DryRunLeavesTheStateAsItWas) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    auto f = ClusterFixture::Running();
    f.internal().PostInitPerIp.reset();
    f.desired().NumManagedApiVms = 2;  // a host still to come
    f.desired().NumTotalApiSlots = 8;
    if (fails) {
      f.desired().NumManagedMysqldVms = 0;
      f.desired().ExternallyManagedNodes = VireloNodes{Node(MYSQLD, "10.0.0.40", 3306)};
      f.ini().MysqldSlots.resize(2);
      f.desired().NumTotalMysqldSlots = 2;
    }
    PublicState copy = f.Build();
    const std::string before = *EncodePublicState(copy);
    EXPECT_EQ(Validate(copy).empty(), !fails) << Validate(copy);
    EXPECT_EQ(*EncodePublicState(copy), before);
  }
}

}  // namespace
}  // namespace merrow::agent_state::validation_test
