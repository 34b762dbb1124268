/*
 * Runs real downloads against HTTP and HTTPS servers on the loopback address. AddRoutes gives each
 * server the same paths: a plain file, an error, a redirect, a slow body and a stalled one. The
 * tests then check the file's content, the error text and the error kind for success, bad status,
 * deadline, cancellation, stall, refused connection and TLS. The TLS test needs the openssl
 * program on the host.
 */
#include "utils/download.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/local_http_server.h"
#include "utils/executor.h"
#include "utils/testing/files.h"

namespace merrow::utils {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using merrow::testing::LocalHttpServer;

// Ends the stall of "/stalled".
std::atomic<bool> stall_released{false};

// The redirect target is relative, so "/moved" stays on whichever server was asked, plain or TLS.
void AddRoutes(httplib::Server& s) {
  s.Get("/file", [](const httplib::Request&, httplib::Response& res) { res.set_content("tarball bytes", "application/gzip"); });
  s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such object", "text/plain");
  });
  s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
  s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      // 400 bytes at 25 ms each take at least 10 s, far beyond the 300 ms deadline and the 100 ms
      // cancellation, while the steady bytes keep the stall limit out of play.
      for (int i = 0; i < 400; ++i) {
        // A failed write, as when the client has gone, ends the body early instead of sleeping
        // through the rest.
        if (!sink.write("x", 1)) return false;
        std::this_thread::sleep_for(25ms);
      }
      sink.done();
      return true;
    });
  });
  // One byte, then nothing until the test lets it finish (at most 10 s).
  s.Get("/stalled", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      if (!sink.write("x", 1)) return false;
      for (int i = 0; i < 200 && !stall_released; ++i) std::this_thread::sleep_for(50ms);
      sink.done();
      return true;
    });
  });
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Routes are in place before the server starts to take requests.
    AddRoutes(http_.server());
    http_.Start();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_.port()) + path; }

  TempDir dir_;
  LocalHttpServer http_;
};

TEST_F(DownloadTest, FetchesFollowsRedirectsAndReportsBadStatus) {
  const std::string target = dir_ / "mysql.tar.gz";
  SystemExecutor exec(base::Logger::NewNop());
  ASSERT_TRUE(exec.DownloadFile(nullptr, target, Url("/file")).ok());
  EXPECT_EQ(ReadFile(target), "tarball bytes");

  // 32 bytes, longer than the 13 of the new body: without truncation the old tail would remain.
  WriteFile(target, "an older download that is longer");
  ASSERT_TRUE(exec.DownloadFile(base::Context::Background(), target, Url("/moved")).ok());
  EXPECT_EQ(ReadFile(target), "tarball bytes");

  auto missing = exec.DownloadFile(nullptr, target, Url("/missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "bad status: 404 Not Found");
  EXPECT_EQ(ReadFile(target), "");  // created or truncated before the request, no error body

  // The parent directory does not exist, so opening the target fails before any request is made.
  auto no_dir = exec.DownloadFile(nullptr, dir_ / "none/file", Url("/file"));
  ASSERT_FALSE(no_dir.ok());
  EXPECT_TRUE(IsNotExist(no_dir.error()));
}

TEST_F(DownloadTest, TransportFailuresAndTheCallersDeadline) {
  const std::string target = dir_ / "f";
  // Bounded by the caller's deadline: a stalled transfer ends with it.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto slow = DownloadToFile(ctx, target, Url("/slow"));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().Text(), "Get \"" + Url("/slow") + "\": context deadline exceeded");
  // The kind must survive the wrapping in "Get ...", since callers test for it rather than for the
  // text.
  EXPECT_TRUE(slow.error().Is<base::DeadlineExceededError>());

  // A cancelled download is recognisable by kind.
  auto cancelled = base::Context::WithCancel(base::Context::Background());
  // The download blocks this thread, so the cancellation has to come from another one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled->Cancel();
  });
  auto stopped = DownloadToFile(cancelled, target, Url("/slow"));
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable thread ends the whole program.
  canceller.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is<base::ContextCanceledError>()) << stopped.error().Text();

  // Without a deadline a stalled transfer is given up.
  DownloadOptions quick_stall;
  // The limit works in whole seconds, so 1 s is the shortest that fits and keeps the test quick.
  quick_stall.stall_limit = 1s;
  // The flag is global, so it is cleared before the request that relies on it.
  stall_released = false;
  auto stalled = DownloadToFile(nullptr, target, Url("/stalled"), quick_stall);
  // Lets the handler finish now instead of after its 10 s cap, also when an assertion below fails.
  stall_released = true;
  ASSERT_FALSE(stalled.ok());
  // rfind with position 0 is a test for a prefix; the cause behind it is left open.
  EXPECT_EQ(stalled.error().Text().rfind("Get \"" + Url("/stalled") + "\": ", 0), 0u) << stalled.error().Text();

  // Starting and stopping a server yields a port on which nothing listens any more, so the
  // connection is refused.
  LocalHttpServer gone;
  gone.Start();
  const int port = gone.port();
  gone.Stop();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file";
  auto refused = DownloadToFile(nullptr, target, url);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text().rfind("Get \"" + url + "\": ", 0), 0u) << refused.error().Text();

  // A scheme other than http and https must fail; the wording is not pinned.
  auto other = DownloadToFile(nullptr, target, "ftp://127.0.0.1/file");
  EXPECT_FALSE(other.ok());
}

// A self-signed certificate for 127.0.0.1, made with the openssl program.
struct Certificate {
  std::string cert, key;
};
Certificate MakeCertificate(const TempDir& dir) {
  Certificate c{dir / "cert.pem", dir / "key.pem"};
  SystemExecutor exec(base::Logger::NewNop());
  // The address is also given as subjectAltName, because TLS clients match an IP host against that
  // entry. "-nodes" leaves the key without a passphrase, so nothing prompts for one.
  auto cmd = CreateSystemCommand(
      WithExecutable("openssl"),
      WithArguments("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", c.key, "-out", c.cert, "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"));
  CommandOutput out = exec.Execute(*cmd, true);
  // EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(out.ok()) << out.output;
  return c;
}

TEST_F(DownloadTest, TlsIsVerifiedAndNeverDowngradedByARedirect) {
  const Certificate cert = MakeCertificate(dir_);
  LocalHttpServer https{std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str())};
  AddRoutes(https.server());
  const std::string plain_file = Url("/file");
  // Points at a route that works on the fixture's plain server, so only the refusal of the
  // redirect can make this download fail.
  https.server().Get("/downgrade", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain_file); });
  https.Start();
  const std::string base = "https://127.0.0.1:" + std::to_string(https.port());
  const std::string target = dir_ / "f";

  // The system's authorities do not know this certificate.
  auto untrusted = DownloadToFile(nullptr, target, base + "/file");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().Text().rfind("Get \"" + base + "/file\": ", 0), 0u) << untrusted.error().Text();

  DownloadOptions trust;
  // A self-signed certificate is its own authority, so the same file serves as the trust list.
  trust.ca_file = cert.cert;
  // A redirect within https is followed, which shows that the refusal below concerns the change of
  // scheme and not redirects as such.
  ASSERT_TRUE(DownloadToFile(nullptr, target, base + "/moved", trust).ok());
  EXPECT_EQ(ReadFile(target), "tarball bytes");

  auto downgrade = DownloadToFile(nullptr, target, base + "/downgrade", trust);
  ASSERT_FALSE(downgrade.ok());
  EXPECT_EQ(downgrade.error().Text(),
            "Get \"" + base + "/downgrade\": refusing redirect from https to http: \"" + plain_file + "\"");
  // The earlier content was truncated and nothing was fetched from the plain address.
  EXPECT_EQ(ReadFile(target), "");
}

}  // namespace
}  // namespace merrow::utils
