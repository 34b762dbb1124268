/*
 * Tests the decision to give up on a desired state, first with a fake probe and then with the HTTP
 * probe against local sockets. The ladder test changes a healthy cluster in one way per case and
 * checks the verdict, the log and whether the probe was asked at all. The later tests settle what
 * counts as an answer from a download link: an HTTP response of any tried status does, while a
 * refused connection, silence or an unusable URL does not. DownloadServer plays the answering side
 * and RawPort the two failing ones.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_state/link_probe.h"
#include "agent_state/state.h"
#include "agent_state/testing/cluster_fixture.h"
#include "agent_state/testing/fake_link_probe.h"
#include "base/format.h"
#include "base/logger.h"
#include "configuration/configuration.h"
#include "testing/local_http_server.h"

namespace merrow::agent_state::error_state_test {
namespace {

using namespace std::chrono_literals;
using testing::AgentSpec;
using testing::At;
using testing::ClusterFixture;
using testing::DockerBackup;
using testing::FakeLinkProbe;
using Verdict = ErrorStateDecision::Verdict;

// The download links of these tests on a local HTTP server.
class DownloadServer {
 public:
  // The routes are registered before Start, so no request can meet a server that lacks them. Paths
  // without a route, such as /missing, get the library's 404, which the tests rely on.
  DownloadServer() {
    httplib::Server& s = http_.server();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    // The target lies in a range reserved for documentation, so a probe that followed the redirect
    // would find no server there to answer.
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://192.0.2.1/"); });
    // Basic authentication required: 401 and no body without it.
    s.Get("/private", [this](const httplib::Request& q, httplib::Response& res) {
      {
        // Handlers run on the server's threads while the test reads the list from its own. The
        // inner block releases the lock before the response is put together.
        std::lock_guard lock(mu_);
        authorizations_.push_back(q.get_header_value("Authorization"));
      }
      if (q.get_header_value("Authorization") != "Basic dXNlcjpzZWNyZXQ=") {  // user:secret
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"downloads\"");
        return;
      }
      res.set_content("x", "text/plain");
    });
    http_.Start();
  }
  std::string Url(const std::string& path) const { return http_.url() + path; }
  // The same with user information.
  std::string UrlWith(const std::string& userinfo, const std::string& path) const {
    // User information belongs between the scheme and the host, so the URL is built from the port
    // here instead of being appended to url().
    return base::Sprintf("http://%s@127.0.0.1:%d%s", userinfo, http_.port(), path);
  }
  // The Authorization headers /private received, in order.
  std::vector<std::string> Authorizations() {
    // Returns a copy made under the lock, which stays valid while further requests arrive.
    std::lock_guard lock(mu_);
    return authorizations_;
  }

 private:
  // The handlers use this mutex and the list below, so both must outlive the server; members are
  // destroyed in reverse order of declaration.
  std::mutex mu_;
  std::vector<std::string> authorizations_;
  merrow::testing::LocalHttpServer http_;  // declared last: it stops first
};

// A TCP socket on 127.0.0.1 bound to a free port; listening (connections are
// queued and never answered) or closed again (connections are refused).
class RawPort {
 public:
  explicit RawPort(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one;
    // getsockname then tells which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    if (listen) {
      // The kernel completes connections into this queue without any accept call. A client
      // therefore connects successfully and then waits for a response that never comes.
      EXPECT_EQ(::listen(fd_, 8), 0);
    } else {
      ::close(fd_);
      // Marks the descriptor as gone, so the destructor does not close a number that may belong to
      // another file by then.
      fd_ = -1;
    }
  }
  ~RawPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Url() const { return base::Sprintf("http://127.0.0.1:%d/virelo.tar.gz", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Adds no setup of its own; it gathers the tests under one suite name.
class ErrorStateTest : public ::testing::Test {
 protected:
};

TEST_F(ErrorStateTest, Ladder) {
  struct Case {
    const char* name;
    void (*change)(ClusterFixture&);
    Verdict verdict;
    const char* error;  // the error line, if any
  };
  // The cases follow the order of the checks in DecideErrorState. Each starts from a running
  // cluster at its desired state, which is why the first one needs no change.
  const Case cases[] = {
      {"at desired", [](ClusterFixture&) {}, Verdict::NotInError, nullptr},
      {"no management server on an available host",
       [](ClusterFixture& f) { f.Agent("10.0.0.1", AgentSpec().Unavailable()); }, Verdict::InError,
       "The internal state is in an error state"},
      {"external node whose agent is unavailable",
       [](ClusterFixture& f) {
         f.desired().ExternallyManagedNodes =
             VireloNodes{VireloNode{0, "10.0.0.21", 3306, VireloNodeType::MYSQLD, 0}};
         f.Agent("10.0.0.21", AgentSpec().Unavailable());
       },
       Verdict::InError, "the desired externally managed node IP '10.0.0.21' is not available"},
      {"not at desired, attempts below the limit",
       [](ClusterFixture& f) { f.desired().OnDemandBackups = Backups{DockerBackup(1)}; }, Verdict::NotInError,
       nullptr},
      {"not at desired, attempts at the limit",
       [](ClusterFixture& f) {
         // A backup that is wanted but not yet made keeps the cluster away from its desired state
         // while the version still matches, so only the attempt counter separates this case from
         // the one before.
         f.desired().OnDemandBackups = Backups{DockerBackup(1)};
         f.internal().ReconciliationIterationsForDesiredState = 1;
       },
       Verdict::InError, "Number of reconciliation attempts: 1; max: 1"},
      {"at desired, attempts past the limit",
       [](ClusterFixture& f) { f.internal().ReconciliationIterationsForDesiredState = 9; }, Verdict::NotInError,
       nullptr},
      {"another version wanted",
       [](ClusterFixture& f) {
         // Another version also means not being at the desired state, but the attempts are below
         // the limit, so the decision falls through to the last step and rests on the link.
         f.desired().VireloVersion = "8.0.36";
         f.desired().VireloDownloadLink = "https://downloads.example/virelo-8.0.36.tar.gz";
       },
       Verdict::InErrorUnlessLinkResponds, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the fixture, which logs into it and is destroyed first.
    base::LogCapture cap;
    auto f = ClusterFixture::Running(cap.logger());
    c.change(f);
    auto d = f.state().DecideErrorState();
    EXPECT_EQ(d.verdict, c.verdict);
    if (c.error != nullptr) {
      EXPECT_TRUE(cap.Contains(std::string("\tERROR\t")) && cap.Contains(c.error))
          << ::testing::PrintToString(cap.Lines());
    }
    // The fake records the links it is asked for. The result of the next call is ignored; what
    // matters is whether the probe was used.
    FakeLinkProbe probe(false);
    f.state().AreInErrorState(probe);
    if (c.verdict == Verdict::InErrorUnlessLinkResponds) {
      // Asked exactly once, with the link of the desired state.
      EXPECT_THAT(probe.Asked(), ::testing::ElementsAre(f.desired().VireloDownloadLink));
    } else {
      EXPECT_TRUE(probe.Asked().empty());  // decided without I/O
    }
  }

  // Without internal or desired state: not in error, no probe.
  for (int drop = 0; drop < 2; ++drop) {
    // The first round drops the internal state, the second the desired state.
    auto s = ClusterFixture::Running().Build();
    (drop == 0 ? (void)s.InternalState.reset() : s.DesiredState.reset());
    FakeLinkProbe probe(false);
    EXPECT_FALSE(s.AreInErrorState(probe));
    EXPECT_TRUE(probe.Asked().empty());
  }

  // The probe decides the last step.
  base::LogCapture cap;
  auto f = ClusterFixture::Running(cap.logger());
  f.desired().VireloVersion = "8.0.36";
  FakeLinkProbe answers(true), silent(false);
  EXPECT_FALSE(f.state().AreInErrorState(answers));
  // The capture keeps all lines, so the absence of the message has to be checked before the silent
  // probe produces it.
  EXPECT_FALSE(cap.Contains("cannot reach the VireloDownloadLink"));
  EXPECT_TRUE(f.state().AreInErrorState(silent));
  EXPECT_TRUE(cap.Contains("We are in an error state because our VireloVersion is not at desired and we cannot reach "
                           "the VireloDownloadLink"));
}

TEST_F(ErrorStateTest, HeadProbeAgainstRealEndpoints) {
  DownloadServer server;
  // Short times keep the case of the silent port brief.
  HttpHeadProbe probe(HttpHeadProbe::Options{1000ms, 1500ms});
  EXPECT_TRUE(probe.Responds(server.Url("/ok")));
  EXPECT_TRUE(probe.Responds(server.Url("/missing")));  // 404 is a response
  EXPECT_TRUE(probe.Responds(server.Url("/moved")));    // not followed: the redirect is the response

  RawPort closed(false);
  EXPECT_FALSE(probe.Responds(closed.Url()));

  // Connecting works here, so only the probe's own time limit can end the wait.
  RawPort silent(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe.Responds(silent.Url()));
  // A wide bound: it catches a probe that hangs without failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Refused before any connection.
  for (const std::string& url : {std::string("ftp://127.0.0.1/x"), std::string("not a url"), std::string("")}) {
    EXPECT_FALSE(probe.Responds(url)) << url;
  }
}

// A link with user information: the probe asks with the link's own
// credentials, as the download does, and follows no redirect with them.
TEST_F(ErrorStateTest, HeadProbeSendsTheLinksOwnCredentials) {
  DownloadServer server;
  HttpHeadProbe probe(HttpHeadProbe::Options{1000ms, 1500ms});
  // Check returns a status where Responds returns a plain yes or no; both send a request, as the
  // list of headers below shows.
  ASSERT_TRUE(probe.Check(server.UrlWith("user:secret", "/private")).ok());
  EXPECT_TRUE(probe.Responds(server.UrlWith("user:wrong", "/private")));  // 401 is a response too
  // Exactly two entries mean one request per call, with the credentials sent at once. A first try
  // without them would leave an empty entry in the list.
  EXPECT_EQ(server.Authorizations(),
            (std::vector<std::string>{"Basic dXNlcjpzZWNyZXQ=", "Basic dXNlcjp3cm9uZw=="}));  // user:wrong
  EXPECT_TRUE(probe.Responds(server.UrlWith("user:secret", "/moved")));  // 192.0.2.1 is never asked

  auto f = ClusterFixture::Running();
  f.desired().VireloVersion = "8.0.36";
  f.desired().VireloDownloadLink = server.UrlWith("user:secret", "/private");
  // The same kind of link, now taken from the desired state: the version differs, the server
  // answers, and so there is no error.
  EXPECT_FALSE(f.state().AreInErrorState(probe));
}

TEST_F(ErrorStateTest, LinkDecidesThroughTheRealProbe) {
  DownloadServer server;
  RawPort closed(false);
  // Uses the default options, unlike the tests above.
  HttpHeadProbe probe;
  auto f = ClusterFixture::Running();
  f.desired().VireloVersion = "8.0.36";
  f.desired().VireloDownloadLink = server.Url("/virelo-8.0.36.tar.gz");  // answers 404
  EXPECT_FALSE(f.state().AreInErrorState(probe));
  // Only the link changes, from a server that answers 404 to a port that refuses, and that alone
  // turns the result around.
  f.desired().VireloDownloadLink = closed.Url();
  EXPECT_TRUE(f.state().AreInErrorState(probe));
}

}  // namespace
}  // namespace merrow::agent_state::error_state_test
