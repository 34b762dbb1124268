#include "cmd/agent/startup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "management_double.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace merrow::agent {
namespace {

using namespace std::chrono_literals;
using merrow::testing::Eventually;
using merrow::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- command line ----------------------------------------------------------

TEST(ParseCommandLine, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    std::string config;
    std::string err;  // a part of what goes to the error stream
  } cases[] = {
      {{}, std::nullopt, "", ""},
      {{"--config", "/etc/m.yaml"}, std::nullopt, "/etc/m.yaml", ""},
      {{"-config", "/etc/m.yaml"}, std::nullopt, "/etc/m.yaml", ""},
      {{"--config=/etc/m.yaml"}, std::nullopt, "/etc/m.yaml", ""},
      {{"-config="}, std::nullopt, "", ""},
      // Options end at the first other argument and after "--".
      {{"--config", "a.yaml", "extra", "-bogus"}, std::nullopt, "a.yaml", ""},
      {{"--", "-bogus"}, std::nullopt, "", ""},
      {{"--help"}, 0, "", "Path to merrow configuration file"},
      {{"-h", "--config", "a.yaml"}, 0, "", "-config string"},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of merrow:"},
      {{"--config"}, 2, "", "flag needs an argument: -config"},
      {{"---config", "a"}, 2, "", "bad flag syntax: ---config"},
  };
  for (const Case& c : cases) {
    CommandLine cl;
    std::ostringstream err;
    EXPECT_EQ(ParseCommandLine("merrow", c.args, cl, err), c.exit) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cl.config, c.config) << ::testing::PrintToString(c.args);
    EXPECT_THAT(err.str(), HasSubstr(c.err)) << ::testing::PrintToString(c.args);
    if (c.exit) {
      EXPECT_THAT(err.str(), HasSubstr("Path to merrow configuration file"));
    }
  }
}

// ---- phase waits and join --------------------------------------------------

class PhaseTest : public ::testing::Test {
 protected:
  PhaseTest() {
    parts_.log = cap_.logger();
    parts_.ownHost = "h2";
    parts_.participatingHosts = {"h1", "h2", "h3"};
    parts_.barrier = [this](base::Duration limit) {
      barrier_limit_ = limit;
      slept_before_barrier_ = sleeper_.total();
      return barrier_;
    };
    parts_.appliedIndex = [this] { return applied_; };
    parts_.lastIndex = [this] { return 10; };
    parts_.requestJoin = [this](const std::string& host) {
      asked_.push_back(host);
      auto it = join_answers_.find(host);
      return it == join_answers_.end() ? base::Status() : it->second;
    };
  }

  base::LogCapture cap_;
  base::FakeClock clock_;
  base::FakeSleeper sleeper_{&clock_};
  PhaseParts parts_;
  base::Status barrier_;
  base::Duration barrier_limit_{};
  base::Duration slept_before_barrier_{};
  uint64_t applied_ = 10;
  std::map<std::string, base::Status> join_answers_;
  std::vector<std::string> asked_;
};

TEST_F(PhaseTest, NextLeaderWaitsThenPassesTheBarrierWithoutJoining) {
  EXPECT_TRUE(WaitForPhaseAndJoin(parts_, nodeStartupPhase::IS_NEXT_LEADER, clock_, sleeper_));
  EXPECT_EQ(slept_before_barrier_, 10s);
  EXPECT_EQ(barrier_limit_, 5s);
  EXPECT_TRUE(asked_.empty());

  barrier_ = base::Error("timed out enqueuing operation");
  EXPECT_FALSE(WaitForPhaseAndJoin(parts_, nodeStartupPhase::IS_NEXT_LEADER, clock_, sleeper_));
  EXPECT_TRUE(cap_.Contains("Failed to wait for all queued writes; reason: timed out enqueuing operation"));
}

TEST_F(PhaseTest, JoinTriesTheOtherHostsInOrderUntilOneSucceeds) {
  struct Case {
    std::string name;
    std::vector<std::string> hosts;
    std::map<std::string, base::Status> answers;
    bool ok;
    std::vector<std::string> asked;
    std::string lastLine;
  } cases[] = {
      {"first answers", {"h1", "h2", "h3"}, {}, true, {"h1"}, ""},
      {"second answers", {"h1", "h2", "h3"}, {{"h1", base::Error("the host h1 is not part of the Raft cluster")}},
       true, {"h1", "h3"}, ""},
      {"none answers",
       {"h3", "h2", "h1"},
       {{"h1", base::Error("dial h1")}, {"h3", base::Error("dial h3")}},
       false,
       {"h3", "h1"},
       "Failed to request to join the Raft cluster; reason: dial h1"},
      {"only this host", {"h2"}, {}, false, {}, "Failed to request to join the Raft cluster; reason: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture cap;
    parts_.log = cap.logger();
    parts_.participatingHosts = c.hosts;
    join_answers_ = c.answers;
    asked_.clear();
    EXPECT_EQ(WaitForPhaseAndJoin(parts_, nodeStartupPhase::IS_EXCLUDED_PEER, clock_, sleeper_), c.ok);
    EXPECT_EQ(asked_, c.asked);
    if (!c.lastLine.empty()) {
      EXPECT_THAT(cap.Lines().back(), HasSubstr(c.lastLine));
    }
  }
  EXPECT_TRUE(cap_.Lines().empty());
}

TEST_F(PhaseTest, ExcludedPeerWaitsThreeSecondsBeforeJoining) {
  EXPECT_TRUE(WaitForPhaseAndJoin(parts_, nodeStartupPhase::IS_EXCLUDED_PEER, clock_, sleeper_));
  EXPECT_EQ(sleeper_.total(), 3s);
  EXPECT_TRUE(cap_.Contains("Since we're not part of any cluster, we'll wait a bit for the first leader to have started"));
}

TEST_F(PhaseTest, DemotedPeerCatchesUpBeforeJoiningAndGivesUpAfterThirtySeconds) {
  applied_ = 7;
  parts_.appliedIndex = [this] { return applied_ < 10 ? ++applied_ : applied_; };
  EXPECT_TRUE(WaitForPhaseAndJoin(parts_, nodeStartupPhase::IS_DEMOTED_PEER, clock_, sleeper_));
  EXPECT_EQ(sleeper_.total(), 900ms);
  EXPECT_TRUE(cap_.Contains("Indices. Applied: 9; Last: 10"));
  EXPECT_TRUE(cap_.Contains("Our indices have caught up, we can join the Raft cluster!"));
  EXPECT_EQ(asked_, std::vector<std::string>{"h1"});

  asked_.clear();
  parts_.appliedIndex = [] { return uint64_t{3}; };
  const base::Duration before = sleeper_.total();
  EXPECT_FALSE(WaitForPhaseAndJoin(parts_, nodeStartupPhase::IS_DEMOTED_PEER, clock_, sleeper_));
  EXPECT_EQ(sleeper_.total() - before, 30s);
  EXPECT_TRUE(cap_.Contains("Waiting for our Raft indices to have been updated by the leader timed out"));
  EXPECT_TRUE(asked_.empty());
}

// ---- the program, run as a child process ----------------------------------

// A program run with its standard output and error in files.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args, const std::string& dir)
      : out_(dir + "/stdout." + std::to_string(++runs_)), err_(dir + "/stderr." + std::to_string(runs_)) {
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit code, or -1 when the child does not end within `limit`.
  int Wait(base::Duration limit) {
    int status = 0;
    if (!Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit, 20ms)) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Out() const { return Read(out_); }
  std::string Err() const { return Read(err_); }
  bool OutContains(const std::string& s) const { return Out().find(s) != std::string::npos; }

 private:
  static std::string Read(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static inline int runs_ = 0;  // each run writes files of its own
  std::string out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

constexpr const char* kApiKey = "k3y-never-in-the-log";

class AgentProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(double_.Start().ok());
    double_.SetDocument("all_participating_hosts", R"(["127.0.0.1"])");
    std::filesystem::create_directories(dir_ / "templates");
    std::ofstream(dir_ / "templates/join_brimlake_cluster.sh") << "#!/bin/sh\n";
    // The unit-test name gives the Raft node its short timings; the waits of
    // the start-up and the loop are the program's own.
    std::filesystem::create_symlink(MERROW_BINARY, program_);
  }

  struct Settings {
    std::string runningSince;
    std::string hostname = "127.0.0.1";
    std::string apiKey = kApiKey;
    std::string raftDir;
  };
  static Settings With(std::string runningSince, std::string hostname = "127.0.0.1", std::string apiKey = kApiKey,
                       std::string raftDir = "") {
    return Settings{std::move(runningSince), std::move(hostname), std::move(apiKey), std::move(raftDir)};
  }
  std::string WriteConfig(const Settings& s) {
    const std::string path = dir_ / "config.yaml";
    std::ofstream f(path);
    f << "general:\n  log-level: debug\n  brim-service-dir: " << (dir_ / "brim")
      << "\n  agent-running-since-filepath: \"" << s.runningSince << "\"\n  agent-hostname: \"" << s.hostname
      << "\"\ntest:\n  detached-from-virelo: true\nhttp:\n  api-key: \"" << s.apiKey
      << "\"\ngrpc:\n  listen-port: " << port_ << "\nleader:\n  is-leader: true\n  cloud-base-endpoint: "
      << double_.BaseUrl() << "\ntemplates:\n  source-dir: " << (dir_ / "templates") << "\n";
    if (!s.raftDir.empty()) f << "merrow-installation:\n  raft-dir: " << s.raftDir << "\n";
    return path;
  }
  std::string RunningSince() const { return dir_ / "running_since"; }

  TempDir dir_;
  std::string program_ = dir_ / "merrow.test";
  management_double::ManagementDouble double_{kApiKey};
  int port_ = FreePort();
};

// Failures before the Raft node exists end with code 1 and leave no
// running-since file, so that the next start is still the host's first.
TEST_F(AgentProgramTest, EarlyEndsGiveTheirCodesAndLeaveNoRunningSinceFile) {
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "CONFIG" stands for the written configuration
    Settings settings;
    int code;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  } cases[] = {
      {"no config", {}, {}, 1,
       "Path to configuration file must be specified, check usage with --help\nRunning os.Exit(1)\n", ""},
      {"help", {"--help"}, {}, 0, "", "Path to merrow configuration file"},
      {"unknown option", {"--verbose"}, {}, 2, "", "flag provided but not defined: -verbose"},
      {"unreadable config", {"--config", dir_ / "missing.yaml"}, {}, 1,
       "failed reading config file; reason: open " + (dir_ / "missing.yaml") + ": no such file or directory", ""},
      {"no running-since path", {"--config", "CONFIG"}, With(""), 1,
       "Failed getting agent's runningSince value; reason: filepath to agent_running_since cannot be empty", ""},
      {"no api key", {"--config", "CONFIG"}, With(RunningSince(), "127.0.0.1", ""), 1,
       "Failed creating a HTTP client reason: missing API key in configuration", ""},
      {"own host not found", {"--config", "CONFIG"}, With(RunningSince(), ""), 1,
       "Could not get hostname from environment variables, will try to resolve host names from cloud", ""},
      {"raft store unusable", {"--config", "CONFIG"}, With(RunningSince(), "127.0.0.1", kApiKey, dir_ / "file"),
       1, "Failed creating new Raft protocol; reason: ", ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string& a : c.args) {
      if (a == "CONFIG") a = WriteConfig(c.settings);
    }
    Child child(program_, c.args, dir_.path());
    ASSERT_EQ(child.Wait(20s), c.code) << child.Out() << child.Err();
    EXPECT_THAT(child.Out(), HasSubstr(c.out));
    EXPECT_THAT(child.Err(), HasSubstr(c.err));
    if (c.code == 1) {
      EXPECT_THAT(child.Out(), ::testing::EndsWith("Running os.Exit(1)\n"));
    } else {
      EXPECT_EQ(child.Out(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(RunningSince()));
  }
}

// A fresh host that is to lead: it bootstraps, serves, waits, enters the
// leadership loop and starts the reconciliation worker; SIGTERM then ends
// it with code 0 without leaving (it is the only member). A first start
// that failed after reading the running-since clock does not keep it from
// bootstrapping.
TEST_F(AgentProgramTest, SingleBootstrapAgentRunsUntilSigterm) {
  {
    Child failed(program_, {"--config", WriteConfig(With(RunningSince(), ""))}, dir_.path());
    ASSERT_EQ(failed.Wait(20s), 1) << failed.Out();
    ASSERT_THAT(failed.Out(), HasSubstr("Agent has run on this host before: false"));
  }
  const std::string config = WriteConfig(With(RunningSince()));
  Child child(program_, {"--config", config}, dir_.path());
  ASSERT_TRUE(Eventually([&] { return child.OutContains("Starting fresh run of reconciliation worker"); }, 40s,
                         100ms))
      << child.Out();
  std::ifstream f(RunningSince());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "1");

  child.Signal(SIGTERM);
  ASSERT_EQ(child.Wait(30s), 0) << child.Out();
  const std::string out = child.Out();
  for (const char* line : {
           "Agent has run on this host before: false",
           "Instantiating Raft using node id '127.0.0.1'; Bootstrap cluster: true",
           "Our current Raft phase is IS_NEXT_LEADER. Explanation: This Raft server is either bootstrap or the last "
           "leader in a previous cluster",
           "Beginning to serve gRPC server listening at '[::]:",
           "The Raft cluster is set up and the followers should have joined by now.",
           "We have won the Raft leadership. Sleeping a bit to make sure any ex-leader has stopped acting.",
           "Received signal 'terminated', shutting down with return code 0",
           "There are less than 2 peers in the cluster, so we will not leave it",
           "Successfully shut down Raft",
           "Successfully closed the transport manager for Raft",
           "Successfully stopped gRPC server gracefully",
       }) {
    EXPECT_THAT(out, HasSubstr(line));
  }
  EXPECT_THAT(out, ::testing::EndsWith("\nRunning os.Exit(0)\n"));
  EXPECT_THAT(out, Not(HasSubstr(kApiKey)));
  EXPECT_THAT(out, Not(HasSubstr("Failed")));
  bool heartbeat = false;
  for (const auto& r : double_.Requests()) heartbeat |= r.endpoint == "current_state" && r.api_key_ok;
  EXPECT_TRUE(heartbeat);

  // Started again, it has run here before: no bootstrap, and as the only
  // voter of its stored group it leads again.
  Child again(program_, {"--config", config}, dir_.path());
  EXPECT_TRUE(Eventually([&] { return again.OutContains("Our current Raft phase is IS_NEXT_LEADER."); }, 20s, 50ms))
      << again.Out();
  EXPECT_THAT(again.Out(), HasSubstr("Agent has run on this host before: true"));
  EXPECT_THAT(again.Out(), HasSubstr("Bootstrap cluster: false"));
}

}  // namespace
}  // namespace merrow::agent
