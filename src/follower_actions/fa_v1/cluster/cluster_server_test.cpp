/*
 * Checks how host memory and CPU figures are parsed, then drives the Cluster service through ping,
 * PostInit, GetAgentInfo, StopAgent and GetVmData. The fixture points the configuration at a
 * temporary directory and builds a service object from a join template, two executors and a clock
 * file; tests that swap one of these must rebuild the service for it to take effect. Apart from
 * the ping, fixture tests call the service object directly, without a network. The last test
 * spawns a separate process and stops it over gRPC, because there the exit code of a real process
 * is what counts.
 */
#include "follower_actions/fa_v1/cluster/cluster_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "configuration/configuration.h"
#include "follower_actions/fa_v1/client.h"
#include "grpctools/client.h"
#include "grpctools/listener.h"
#include "grpctools/server.h"
#include "grpctools/status.h"
#include "pkg/version.h"
#include "utils/executor.h"
#include "testing/temp_dir.h"
#include "utils/testing/files.h"

extern char** environ;

namespace merrow::cluster::server_test {
namespace {

namespace cfg = merrow::configuration;
using namespace std::chrono_literals;
using namespace merrow::cluster;
using utils::testing::LstatOf;
using utils::testing::ReadFile;
using merrow::testing::TempDir;
using utils::testing::WriteFile;

// One key serves the fixture's configuration, the text expected from the join script and the child
// process's arguments, so server and client agree on it.
constexpr const char* kKey = "cluster-key-0123";

// An error without a gRPC status yields OK, so a plain error fails a comparison with INTERNAL or
// INVALID_ARGUMENT instead of passing unnoticed.
grpc::StatusCode CodeOf(const base::Error& e) {
  const grpctools::GrpcStatus* s = grpctools::StatusOf(e);
  return s ? s->code : grpc::StatusCode::OK;
}

// Falls back on the full error text when there is no gRPC status, so that a failed comparison
// still prints something useful.
std::string MessageOf(const base::Error& e) {
  const grpctools::GrpcStatus* s = grpctools::StatusOf(e);
  return s ? s->message : e.Text();
}

// Uses lstat, so a symbolic link counts as existing even when its target is missing. A failing
// lstat of whatever cause reads as "does not exist".
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Each call gets a new deadline of ten seconds, so time spent in one request is not taken from the
// next.
base::ContextPtr Ctx() { return base::Context::WithTimeout(base::Context::Background(), 10s); }

// ---- Host figures --------------------------------------------------------------

TEST(VmFigures, MemInfoOfA16GiBHost) {
  const std::string meminfo =
      "MemTotal:       16777216 kB\n"
      "MemFree:         1048576 kB\n"
      "MemAvailable:    9000000 kB\n"
      "Buffers:          524288 kB\n"
      "Cached:          2097152 kB\n"
      "SwapCached:         1024 kB\n"
      "HugePages_Total:       0\n";
  auto mem = ParseMemInfo(meminfo);
  ASSERT_TRUE(mem.ok()) << mem.error().Text();
  // The file counts in kB and the parsed figures in bytes: 16777216 kB * 1024 = 2^34 = 16 << 30.
  EXPECT_EQ(mem->total, 16ull << 30);
  EXPECT_EQ(mem->cached, 2ull << 30);  // "SwapCached" is not "Cached"
  auto data = VmDataOf(*mem, CpuStats{.user = 1, .total = 1});
  EXPECT_EQ(data.vmspecs().totalmemorymb(), 16384u);
  EXPECT_EQ(data.vmload().freememorymb(), 1024u);
  EXPECT_EQ(data.vmload().cachedmemorymb(), 2048u);
  // Used memory is what remains after free, buffers and cached are taken off: 16384 - 1024 - 512 -
  // 2048 = 12800 MB. MemAvailable plays no part in it.
  EXPECT_EQ(data.vmload().usedmemorymb(), 16384u - 1024 - 512 - 2048);

  // Megabytes are rounded down.
  auto odd = ParseMemInfo("MemTotal: 16777215 kB\nMemFree: 1023 kB\nBuffers: 0 kB\nCached: 0 kB\n");
  // 16777215 kB is one kB short of 16384 MB and gives 16383, and 1023 kB gives 0. Rounding to the
  // nearest megabyte would fail both checks below.
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(VmDataOf(*odd, CpuStats{.user = 1, .total = 1}).vmspecs().totalmemorymb(), 16383u);
  EXPECT_EQ(VmDataOf(*odd, CpuStats{.user = 1, .total = 1}).vmload().freememorymb(), 0u);

  // The first text lacks only the Buffers line, and the second has a total that is not a number.
  // The parser must report an error here, not fill in zeros.
  for (const char* bad : {"MemTotal: 1 kB\nMemFree: 1 kB\nCached: 1 kB\n", "MemTotal: x kB\nMemFree: 1 kB\n", ""}) {
    EXPECT_FALSE(ParseMemInfo(bad).ok()) << bad;
  }
}

TEST(VmFigures, ProcStatCpuLine) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<CpuStats> want;  // nullopt: no counters
    // Set when parsing itself must fail. That differs from a successful parse that finds no usable
    // counters, which is a nullopt in `want` with this flag off.
    bool error = false;
  };
  // In the first row the total is the sum of the first eight columns, 100+20+50+800+10+5+5+10 =
  // 1000. Adding the last two as well would give 1037 and count guest time twice.
  const Case cases[] = {
      // guest and guest_nice (30, 7) are already in user and nice.
      {"current kernel", "cpu  100 20 50 800 10 5 5 10 30 7\ncpu0 50 10 25 400 5 2 3 5 15 3\nintr 1 2\n",
       CpuStats{.user = 100, .nice = 20, .system = 50, .idle = 800, .total = 1000}},
      {"four columns", "cpu 1 2 3 4\n", CpuStats{.user = 1, .nice = 2, .system = 3, .idle = 4, .total = 10}},
      {"no aggregate line", "cpu0 1 2 3 4\nintr 5\n", std::nullopt},
      {"all zero", "cpu 0 0 0 0 0 0 0 0 0 0\n", std::nullopt},
      {"too few columns", "cpu 1 2 3\n", std::nullopt, true},
      {"not a number", "cpu 1 2 x 4\n", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseProcStat(c.text);
    ASSERT_EQ(got.ok(), !c.error);
    // A failed result holds no value, so the loop must move on before the dereferences below.
    if (c.error) continue;
    ASSERT_EQ(got->has_value(), c.want.has_value());
    // Both sides are known to be empty here, and reading either optional would be undefined
    // behaviour.
    if (!c.want) continue;
    EXPECT_EQ((*got)->user, c.want->user);
    EXPECT_EQ((*got)->nice, c.want->nice);
    EXPECT_EQ((*got)->system, c.want->system);
    EXPECT_EQ((*got)->idle, c.want->idle);
    EXPECT_EQ((*got)->total, c.want->total);
  }
  // The load fields are fractions of the total, despite "percentage" in their names: 100 of 1000
  // ticks gives 0.1, not 10.
  auto load = VmDataOf(MemoryStats{}, CpuStats{.user = 100, .nice = 20, .system = 50, .idle = 800, .total = 1000});
  EXPECT_FLOAT_EQ(load.vmload().usercpuloadpercentage(), 0.1f);
  EXPECT_FLOAT_EQ(load.vmload().nicecpuloadpercentage(), 0.02f);
  EXPECT_FLOAT_EQ(load.vmload().systemcpuloadpercentage(), 0.05f);
  EXPECT_FLOAT_EQ(load.vmload().idlecpuloadpercentage(), 0.8f);
}

// ---- The service ---------------------------------------------------------------

class ClusterServerTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  // The directories must exist before UseJoinTemplate writes into them. Only the parent of the
  // agent link is made, not the link itself, so a test that needs an installed agent has to create
  // the link.
  void SetUp() override {
    config_.Set(cfg::API_KEY, kKey);
    ASSERT_EQ(::mkdir(templates.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(join.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "links").c_str(), 0755), 0);
    config_.Set(cfg::MERROW_JOIN_SCRIPT_PATH, join);
    config_.Set(cfg::BRIM_SERVICE_DIR, dir / "brim");
    config_.Set(cfg::MERROW_BIN_DIR, dir / "links/merrow");
    // The join script writes what it was given to a marker file.
    UseJoinTemplate("#!/bin/sh\necho \"{{ .HeadNode.Ip }} {{ .SearchDomain }} {{ .ApiKey }}\" > " + marker + "\n");
  }
  // Only tests that called Serve have a server to stop.
  void TearDown() override {
    if (server) server->Stop();
  }

  // Writes the template and builds a new engine and a new service from the fixture's current
  // members. A test that assigns `started` or `detachedOrReal` must call this afterwards, since
  // the existing service was built with the old ones. A failed ASSERT in here leaves this helper
  // only, not the calling test.
  void UseJoinTemplate(const std::string& text) {
    WriteFile(templates + "/join_brimlake_cluster.sh", text);
    auto engine = templating::NewTemplateEngineForDirectory(cap.logger(), templates);
    ASSERT_TRUE(engine.ok()) << engine.error().Text();
    cluster = NewClusterServer(cap.logger(), real, detachedOrReal, *engine, started);
    // Counts the request instead of stopping, as a real stop would hit the test process. The new
    // service needs this set again after every rebuild.
    cluster->SetProcessStopper([this] { ++stops; });
  }

  // Starts a real server on the loopback address with the service registered. Call it after SetUp
  // has stored the API key.
  void Serve() {
    auto made = grpctools::NewRequiredAuthGrpcServer(
        cap.logger(), nullptr,
        [&](const base::LoggerPtr&, grpctools::GrpcServer& s) { return fa_v1::RegisterClusterServer(s, cluster); });
    ASSERT_TRUE(made.ok()) << made.error().Text();
    server = *made;
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide.
    auto lis = grpctools::NewTcpListenerAt(cap.logger(), "127.0.0.1:0");
    ASSERT_TRUE(lis.ok()) << lis.error().Text();
    // The client helper is given a host but no port, so the chosen port has to reach it through
    // the configuration.
    config_.Set(cfg::GRPC_LISTEN_PORT, std::to_string((*lis)->Port()));
    ASSERT_TRUE(server->Start(**lis).ok());
  }

  // Must stay above the paths below, whose initialisers use it, because members are initialised in
  // the order of declaration.
  TempDir dir;
  const std::string templates = dir / "templates";
  const std::string join = dir / "join";
  const std::string script = dir / "join/join_brimlake_cluster.sh";
  const std::string marker = dir / "marker";
  base::LogCapture cap;
  utils::SysExecutorPtr real = std::make_shared<utils::SystemExecutor>(cap.logger());
  // By default both executor roles share one object, so scripts really run. A test replaces this
  // one to record commands instead.
  utils::SysExecutorPtr detachedOrReal = real;
  std::shared_ptr<agent_started::AgentStarted> started =
      std::make_shared<agent_started::AgentStarted>(dir / "running_since");
  std::shared_ptr<ClusterServer> cluster;
  grpctools::GrpcServerPtr server;
  std::atomic<int> stops{0};
};

TEST_F(ClusterServerTest, PingOverAnAuthorisedConnection) {
  Serve();
  auto conn = grpctools::CreateAuthenticatedGrpcConn("127.0.0.1", nullptr);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto pong = fa_v1::NewClusterClient(*conn)->Ping(Ctx(), {});
  ASSERT_TRUE(pong.ok()) << pong.error().Text();
  EXPECT_EQ(pong->message(), "pong");
  EXPECT_TRUE(cap.Contains("Received ping"));
}

::fa_v1::PostInitParams PostInitOf(const std::string& ip, const std::string& domain) {
  ::fa_v1::PostInitParams p;
  p.set_brimlakenodeip(ip);
  p.set_searchdomain(domain);
  return p;
}

TEST_F(ClusterServerTest, PostInitRefusesMissingAndMalformedValuesBeforeWritingAnything) {
  struct Case {
    // An empty optional is passed on as a null request pointer.
    std::optional<::fa_v1::PostInitParams> req;
    std::string message;
  };
  // The row with both values empty fixes the order of the checks: the address is reported first.
  // In the oversized rows the message keeps the first 256 bytes and names the full length, which
  // is 1048576 for the digits and 1048577 for the domain because of the added "!".
  const Case cases[] = {
      {std::nullopt, "PostInitParams are empty"},
      {PostInitOf("", ""), "headnodeIp parameter cannot be empty to join the Brimlake cluster"},
      {PostInitOf("", "corp.example"), "headnodeIp parameter cannot be empty to join the Brimlake cluster"},
      {PostInitOf("10.0.0.1", ""), "searchDomain parameter cannot be empty to join the Brimlake cluster"},
      {PostInitOf("head.corp.example", "corp.example"), "headnodeIp \"head.corp.example\" is not an IP address"},
      {PostInitOf("10.0.0.1; touch /tmp/x", "corp.example"),
       "headnodeIp \"10.0.0.1; touch /tmp/x\" is not an IP address"},
      {PostInitOf("10.0.0.1", "corp.example\"; reboot; \""),
       "searchDomain \"corp.example\\\"; reboot; \\\"\" is not a valid domain name"},
      {PostInitOf("10.0.0.1", "$(id).example"), "searchDomain \"$(id).example\" is not a valid domain name"},
      {PostInitOf("10.0.0.1", "-corp.example"), "searchDomain \"-corp.example\" is not a valid domain name"},
      // A huge value is cut in the text, which must stay far below gRPC's metadata limit.
      {PostInitOf("10.0.0.1", std::string(1 << 20, 'd') + "!"),
       "searchDomain \"" + std::string(256, 'd') + "\"... (1048577 bytes) is not a valid domain name"},
      {PostInitOf(std::string(1 << 20, '1'), "corp.example"),
       "headnodeIp \"" + std::string(256, '1') + "\"... (1048576 bytes) is not an IP address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = cluster->PostInit(Ctx(), c.req ? &*c.req : nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.error()), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(MessageOf(r.error()), c.message);
    // Checked after every row, so a refusal that had already written the script or run it would
    // show at once.
    EXPECT_FALSE(Exists(script));
    EXPECT_FALSE(Exists(marker));
  }
}

TEST_F(ClusterServerTest, PostInitWritesAnOwnerOnlyScriptAndRunsIt) {
  // An existing, wider file is replaced: the new one has mode 0500.
  WriteFile(script, "old", 0777);
  // The join script runs for real here, through the system executor.
  auto r = cluster->PostInit(Ctx(), PostInitOf("10.1.2.3", "corp.example"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->message(), "Successfully finished Brimlake post Virelo start");
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits, so an extra special bit would fail as well.
  EXPECT_EQ(LstatOf(script).st_mode & 07777, 0500u);
  // The script is what writes the marker, so its content proves both that the template was filled
  // in and that the result ran. The newline comes from echo.
  EXPECT_EQ(ReadFile(marker), std::string("10.1.2.3 corp.example ") + kKey + "\n");
  EXPECT_FALSE(cap.Contains(kKey)) << "the API key reached the log";

  // IPv6 literals are addresses too; a link in place of the script is
  // replaced, not followed.
  const std::string elsewhere = dir / "elsewhere";
  WriteFile(elsewhere, "keep", 0644);
  // symlink() fails on an existing path, so the script of the first call has to go first.
  ASSERT_EQ(::unlink(script.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), script.c_str()), 0);
  r = cluster->PostInit(Ctx(), PostInitOf("fd00::7", "corp.example"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Had the write followed the link, this file would now hold the script.
  EXPECT_EQ(ReadFile(elsewhere), "keep");
  EXPECT_TRUE(S_ISREG(LstatOf(script).st_mode));
  EXPECT_EQ(ReadFile(marker), std::string("fd00::7 corp.example ") + kKey + "\n");
}

TEST_F(ClusterServerTest, PostInitUnderDockerTestOrDetachedRunsNothing) {
  config_.Set(cfg::DOCKER_TEST, true);
  auto r = cluster->PostInit(Ctx(), PostInitOf("10.1.2.3", "corp.example"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(LstatOf(script).st_mode & 07777, 0500u);
  // Skipping the run must not skip the writing: the script is on disk with its values filled in.
  EXPECT_NE(ReadFile(script).find("10.1.2.3 corp.example"), std::string::npos);
  EXPECT_FALSE(Exists(marker));

  // In the detached test mode the script is written and handed to the
  // recording executor.
  config_.Set(cfg::DOCKER_TEST, false);
  auto recording = std::make_shared<utils::EmptySystemExecutor>();
  // Has to be assigned before UseJoinTemplate, which hands the executor to the new service.
  detachedOrReal = recording;
  UseJoinTemplate("#!/bin/sh\ntouch " + marker + "\n");
  // Removes the script left by the first half, so that the Exists check below proves a new write.
  ASSERT_TRUE(::unlink(script.c_str()) == 0);
  r = cluster->PostInit(Ctx(), PostInitOf("10.1.2.3", "corp.example"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(Exists(script));
  EXPECT_FALSE(Exists(marker));
  auto executed = recording->Executed();
  ASSERT_EQ(executed.size(), 1u);
  // The script is started by its own full path and without arguments, since its values are already
  // part of its text.
  EXPECT_EQ(*executed[0].GetExecutable(), script);
  EXPECT_TRUE(executed[0].GetArguments().empty());
}

TEST_F(ClusterServerTest, PostInitFailuresAreInternal) {
  struct Case {
    const char* name;
    std::string templateText;  // empty: no join template at all
    std::string joinDir;
    // Only the start of the message is compared, because the tail carries the reason from a lower
    // layer.
    std::string prefix;
  };
  const Case cases[] = {
      {"failing script", "#!/bin/sh\nexit 3\n", join, "failed to execute join script; reason: "},
      {"no template", "", join,
       "failed templating join script; reason: failed to template join_brimlake_cluster.sh; reason: "},
      {"missing directory", "#!/bin/sh\n", dir / "missing",
       "failed templating join script; reason: failed to write file '" + dir / "missing" +
           "/join_brimlake_cluster.sh'; reason: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the join template of the row before with nothing and adds another, non-empty
    // file. Building the engine must still succeed here; the failure is expected from PostInit.
    if (c.templateText.empty()) {
      WriteFile(templates + "/join_brimlake_cluster.sh", "");
      WriteFile(templates + "/other.sh", "x");
      auto engine = templating::NewTemplateEngineForDirectory(cap.logger(), templates);
      ASSERT_TRUE(engine.ok()) << engine.error().Text();
      cluster = NewClusterServer(cap.logger(), real, detachedOrReal, *engine, started);
    } else {
      UseJoinTemplate(c.templateText);
    }
    // Set per row, since the last row points at a directory that does not exist.
    config_.Set(cfg::MERROW_JOIN_SCRIPT_PATH, c.joinDir);
    auto r = cluster->PostInit(Ctx(), PostInitOf("10.1.2.3", "corp.example"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.error()), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(MessageOf(r.error()).starts_with(c.prefix)) << MessageOf(r.error());
  }
  // The script of the first row stays, because it was written before it failed. Nothing else may
  // be left behind, such as a half-written temporary file.
  EXPECT_TRUE(utils::testing::ListDir(dir / "join") == std::vector<std::string>{"join_brimlake_cluster.sh"});
}

TEST_F(ClusterServerTest, GetAgentInfoFallsBackOnEmptyVersionAndClockOne) {
  const std::string link = dir / "links/merrow";
  // The reported version comes from this directory name: "merrow-2.4.1" gives "2.4.1".
  const std::string install = dir / "brim/merrow/merrow-2.4.1";
  struct Case {
    const char* name;
    bool linked;               // the agent link leads to a versioned installation
    std::string clockFile;     // empty: the clock cannot be read
    std::string clockContent;  // written when not empty
    std::string installed;
    uint32_t runningSince;
  };
  const Case cases[] = {
      {"linked, clock file", true, dir / "rs1", "7", "2.4.1", 7},
      {"missing link", false, dir / "rs2", "8", "", 8},
      {"unreadable clock", true, "", "", "2.4.1", 1},
  };
  // One installation serves all rows; only the link to it comes and goes.
  ASSERT_TRUE(base::MkdirP(install + "/bin", 0755).ok());
  WriteFile(install + "/bin/merrow", "agent", 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(link.c_str());
    if (c.linked) {
      ASSERT_EQ(::symlink(install.c_str(), link.c_str()), 0);
    }
    if (!c.clockContent.empty()) WriteFile(c.clockFile, c.clockContent);
    // The service keeps the clock it was built with, so a new clock needs the rebuild that
    // follows. The template text does not matter here.
    started = std::make_shared<agent_started::AgentStarted>(c.clockFile);
    UseJoinTemplate("#!/bin/sh\n");
    auto info = cluster->GetAgentInfo(Ctx(), {});
    ASSERT_TRUE(info.ok()) << info.error().Text();
    EXPECT_EQ(info->message().message(), "Successfully fetched current installed & running merrow version");
    EXPECT_EQ(info->softwareversioninstalled(), c.installed);
    // The running version comes from the build and not from the link, so it is the same in every
    // row, even without a link.
    EXPECT_EQ(info->softwareversionrunning(), pkg::BuildVersion);
    EXPECT_EQ(info->runningsince(), c.runningSince);
  }
  EXPECT_TRUE(cap.Contains("Failed to get agent_started; assuming it is 1; reason: "));

  // A link path that cannot hold a file is an Internal failure.
  config_.Set(cfg::MERROW_BIN_DIR, dir / "no/such/dir/merrow");
  auto info = cluster->GetAgentInfo(Ctx(), {});
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(CodeOf(info.error()), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(MessageOf(info.error()).starts_with("merrowSymlink '" + dir / "no/such/dir/merrow" +
                                                  "' is not a valid path; reason: "))
      << MessageOf(info.error());
}

TEST_F(ClusterServerTest, StopAgentStoresTheClockBeforeItSignals) {
  std::string storedAtStop;
  // Reads the clock file at the very moment of the stop. If the service signalled first and stored
  // afterwards, `storedAtStop` could not be "42".
  cluster->SetProcessStopper([&] {
    ++stops;
    storedAtStop = ReadFile(dir / "running_since");
  });
  ::fa_v1::StopAgentParams req;
  req.set_runningsince(42);
  auto r = cluster->StopAgent(Ctx(), req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->message(), "Sent syscall to stop merrow");
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(storedAtStop, "42");
  EXPECT_EQ(*started->GetAgentStarted(), 42u);
  EXPECT_TRUE(cap.Contains("Successfully set runningSince to 42"));

  // A clock that cannot be stored does not stop the stop.
  started = std::make_shared<agent_started::AgentStarted>(dir / "no/such/dir/running_since");
  // The rebuild also puts the plain counting stopper back. The counter itself goes on, so the
  // second stop makes it 2.
  UseJoinTemplate("#!/bin/sh\n");
  r = cluster->StopAgent(Ctx(), req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(stops, 2);
  EXPECT_TRUE(cap.Contains("Could not set running_since to '42'. Stopping the merrow nonetheless"));
}

TEST_F(ClusterServerTest, GetVmDataOfThisHost) {
  auto r = cluster->GetVmData(Ctx(), {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->message().message(), "Successfully got all VM data");
  const auto& load = r->vmdata().vmload();
  EXPECT_GT(r->vmdata().vmspecs().totalmemorymb(), 0u);
  // Buffers and cache belong to neither figure, so the sum may be smaller than the total but not
  // larger.
  EXPECT_LE(load.usedmemorymb() + load.freememorymb(), r->vmdata().vmspecs().totalmemorymb());
  for (float f : {load.usercpuloadpercentage(), load.systemcpuloadpercentage(), load.idlecpuloadpercentage(),
                  load.nicecpuloadpercentage()}) {
    EXPECT_GE(f, 0.0f);
    EXPECT_LE(f, 1.0f);
  }
  // The four shares need not add up to one, as other columns count only towards the total: the
  // sample in ProcStatCpuLine gives 970 of 1000. The small excess allows for float rounding.
  EXPECT_LE(load.usercpuloadpercentage() + load.systemcpuloadpercentage() + load.idlecpuloadpercentage() +
                load.nicecpuloadpercentage(),
            1.0001f);
}

// A real process that serves the Cluster service and handles signals as the
// agent does: StopAgent's reply arrives, then the process exits with code 1.
TEST(StopAgentProcess, TheReplyArrivesAndTheProcessExitsWithOne) {
  configuration::ScopedOverride config;
  TempDir dir;
  base::LogCapture cap;
  const std::string clockFile = dir / "running_since";
  const std::string portFile = dir / "port";
  const std::string outFile = dir / "child.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added: standard output is opened first, then standard
  // error is pointed at the same file, which the assertions below print.
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> args{MERROW_STOP_AGENT_CHILD, clockFile, portFile, kKey};
  std::vector<char*> argv;
  // `argv` holds pointers into `args`, so `args` must not change or go away before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // A failing ASSERT returns from the test early. This destructor then kills and collects the
  // child, so that it does not outlive the test.
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (!reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};

  // One deadline covers both the wait for the port file and the wait for the exit further down.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!Exists(portFile) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(Exists(portFile)) << ReadFile(outFile);

  config.Set(cfg::API_KEY, kKey);
  config.Set(cfg::GRPC_LISTEN_PORT, ReadFile(portFile));
  auto conn = grpctools::CreateAuthenticatedGrpcConn("127.0.0.1", nullptr);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  ::fa_v1::StopAgentParams req;
  req.set_runningsince(42);
  auto r = fa_v1::NewClusterClient(*conn)->StopAgent(Ctx(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text() << "\n" << ReadFile(outFile);
  EXPECT_EQ(r->message(), "Sent syscall to stop merrow");
  // Closed as the leader closes its per-call connections: an idle open
  // connection holds up the graceful stop until the forced one.
  conn->reset();

  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // Once collected, the pid may be given to another process, so the destructor must no longer
      // signal it.
      reaper.reaped = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(reaper.reaped) << "the process did not stop\n" << ReadFile(outFile);
  // The exit code has a meaning only after a normal exit, so death by a signal is ruled out first.
  ASSERT_TRUE(WIFEXITED(status)) << ReadFile(outFile);
  EXPECT_EQ(WEXITSTATUS(status), 1);

  // After a restart the clock reads what StopAgent stored.
  agent_started::AgentStarted restarted(clockFile);
  // Reading 42 shows that the stored value was found and not initialised anew.
  auto clock = restarted.GetOrInitialiseAgentStarted(cap.logger());
  ASSERT_TRUE(clock.ok()) << clock.error().Text();
  EXPECT_EQ(*clock, 42u);
}

}  // namespace
}  // namespace merrow::cluster::server_test
