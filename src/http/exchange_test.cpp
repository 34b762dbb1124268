/*
 * Runs real exchanges against a local HTTP server and checks both views of each result: what the
 * Receiver was handed and what the Outcome reports. LocalServer supplies the routes, Recorder
 * keeps the head and body or turns the body down on request, and FailingBody breaks the sending
 * side. Each test that sends a request starts a server of its own, so the tests share no state.
 * Within a test a Request or Recorder is often reused, so a field set for one exchange stays in
 * force for the next until it is changed.
 */
#include "http/exchange.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "testing/local_http_server.h"
namespace merrow::http {
namespace {

using namespace std::chrono_literals;
using Failure = Outcome::Failure;

// The routes of these tests on a local HTTP server.
class LocalServer {
 public:
  // The routes are registered before Start at the end, so the server never runs without them.
  LocalServer() {
    http_.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      // The mixed case and the padding are there to be removed: the first test expects a
      // lower-case name and the value without its outer spaces.
      res.set_header("X-Mixed-Case", " spaced value ");
      res.set_content("hello body", "text/plain");
    });
    http_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such object", "text/plain");
    });
    http_.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " + req.body, "text/plain");
    });
    // Counts down one redirect per hop: /hop/3 leads to /hop/2, /hop/1 and then /hop/0, which
    // answers with a body. The number in the path is thus the number of redirects needed to
    // arrive.
    http_.server().Get("/hop/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(n - 1));
      }
    });
    http_.server().Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/file");
    });
    http_.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        // 200 pieces with a 25 ms pause after each take at least 5 s, far beyond the 200 ms limits
        // and the 100 ms cancellation used on this route. A failed write ends the provider early
        // instead of sleeping out the rest.
        for (int i = 0; i < 200; ++i) {
          if (!sink.write("x", 1)) return false;
          std::this_thread::sleep_for(25ms);
        }
        sink.done();
        return true;
      });
    });
    http_.Start();
  }
  std::string Url(const std::string& path) const { return http_.url() + path; }

 private:
  merrow::testing::LocalHttpServer http_;
};

// Records what it is handed; can decline the body or refuse it.
class Recorder final : public Receiver {
 public:
  bool OnHead(const Head& h) override {
    ++heads;
    head = h;
    return want_body;
  }
  base::Status OnBody(const char* data, size_t n) override {
    // Tested before the append, so a refused piece leaves body as it was.
    if (refuse) return *refuse;
    body.append(data, n);
    return base::Ok();
  }
  bool want_body = true;
  std::optional<base::Error> refuse;
  int heads = 0;
  Head head;
  std::string body;
};

// Promises 10 bytes and fails at every read, so an exchange that sends it must ask for data and
// meet the error.
class FailingBody final : public Body {
 public:
  int64_t Size() const override { return 10; }
  base::Result<size_t> ReadAt(int64_t, char*, size_t) const override { return base::Error("read body: disk gone"); }
};

TEST(ExchangeTest, TheHeadIsParsedOnceAndTheBodyStreamedToTheReceiver) {
  LocalServer server;
  Request req;
  req.url = server.Url("/hello");
  Recorder r;
  Outcome out = Exchange(nullptr, req, r);
  // The streamed text is evaluated only when the assertion fails; on success error is empty and
  // must not be dereferenced.
  ASSERT_TRUE(out.ok()) << out.error->Text();
  EXPECT_EQ(r.heads, 1);
  EXPECT_EQ(r.head.status, 200);
  EXPECT_EQ(r.head.status_text, "200 OK");
  EXPECT_EQ(r.head.Header("x-MIXED-case"), "spaced value");
  EXPECT_EQ(r.head.Header("absent"), "");
  for (const auto& [name, value] : r.head.headers) {
    EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](unsigned char c) { return std::isupper(c); })) << name;
  }
  EXPECT_EQ(r.body, "hello body");
  // The outcome carries the head as well, so a caller can read the status without keeping it in
  // its receiver.
  ASSERT_TRUE(out.head.has_value());
  EXPECT_EQ(out.head->status, 200);
  EXPECT_EQ(out.url, req.url);

  // A body sent with its headers and method, without an Expect round trip.
  MemoryBody body(R"({"Id":3})");
  Request post;
  post.method = "POST";
  post.url = server.Url("/echo");
  post.headers = {{"Content-Type", "application/json"}};
  post.body = &body;
  Recorder echoed;
  ASSERT_TRUE(Exchange(nullptr, post, echoed).ok());
  // The route answers with method, content type and body joined by spaces, so one comparison
  // covers all three.
  EXPECT_EQ(echoed.body, R"(POST application/json {"Id":3})");

  // A declined body is not read, and that is no failure.
  Recorder declining;
  declining.want_body = false;
  // A 404 with a body serves two checks: an error status is still a successful exchange, and the
  // body the server sent must not reach a receiver that declined it.
  req.url = server.Url("/missing");
  out = Exchange(nullptr, req, declining);
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(declining.head.status_text, "404 Not Found");
  EXPECT_EQ(declining.body, "");
}

TEST(ExchangeTest, LocalFailuresComeBackUnchangedAndTransportOnesSayIfAnotherTryMayHelp) {
  LocalServer server;
  Request req;
  req.url = server.Url("/hello");
  Recorder refusing;
  refusing.refuse = base::Error("write /tmp/x: no space left on device");
  Outcome out = Exchange(nullptr, req, refusing);
  EXPECT_EQ(out.failure, Failure::kLocal);
  EXPECT_EQ(out.error->Text(), "write /tmp/x: no space left on device");
  // The refusal came from OnBody, after the head had arrived, so the head stays available beside
  // the error.
  EXPECT_TRUE(out.head.has_value());

  FailingBody failing;
  Request post;
  post.method = "POST";
  post.url = server.Url("/echo");
  post.body = &failing;
  Recorder r;
  out = Exchange(nullptr, post, r);
  EXPECT_EQ(out.failure, Failure::kLocal);
  EXPECT_EQ(out.error->Text(), "read body: disk gone");

  // Nothing listens on port 1.
  req.url = "http://127.0.0.1:1/";
  out = Exchange(nullptr, req, r);
  EXPECT_EQ(out.failure, Failure::kTransport);
  EXPECT_TRUE(out.retryable);
  EXPECT_FALSE(out.head.has_value());
  // The text must name the address that could not be reached; the rest of the wording is not
  // pinned down.
  EXPECT_NE(out.error->Text().find("127.0.0.1"), std::string::npos) << out.error->Text();
}

TEST(ExchangeTest, RedirectsAreFollowedOnlyWhereAllowed) {
  LocalServer server;
  struct Case {
    std::string path;
    int max_redirects;
    Failure failure;
    std::string text;  // the body, or the error
    std::string url;   // the URL last asked
  };
  // With 3 redirects allowed, /hop/4 moves to /hop/3, /hop/2 and /hop/1; the reply there is a
  // fourth redirect, which is refused, so /hop/1 is the last URL asked. The ftp target is never
  // requested, so that row keeps the first URL.
  const Case cases[] = {
      {"/hop/3", 3, Failure::kNone, "arrived", "/hop/0"},
      {"/hop/3", 0, Failure::kNone, "", "/hop/3"},  // the redirect is the reply
      {"/hop/4", 3, Failure::kRedirect, "stopped after 3 redirects", "/hop/1"},
      {"/to-ftp", 3, Failure::kRedirect, "redirect to unsupported protocol: \"ftp://127.0.0.1/file\"", "/to-ftp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.max_redirects));
    Request req;
    req.url = server.Url(c.path);
    req.max_redirects = c.max_redirects;
    Recorder r;
    Outcome out = Exchange(nullptr, req, r);
    EXPECT_EQ(out.failure, c.failure);
    // Only the chosen branch is evaluated, so error is read just for the failing rows.
    EXPECT_EQ(out.ok() ? r.body : out.error->Text(), c.text);
    EXPECT_EQ(out.url, server.Url(c.url));
    // Only the final reply reaches the receiver.
    EXPECT_EQ(r.heads, c.failure == Failure::kNone ? 1 : 0);
    if (c.max_redirects == 0) {
      EXPECT_EQ(r.head.status, 302);
    }
  }
}

TEST(ExchangeTest, TheSoonerOfTheCallersDeadlineAndTheRequestsLimitEndsTheExchange) {
  LocalServer server;
  Request req;
  req.url = server.Url("/slow");
  Recorder r;

  // The caller's deadline comes first: the context's error, kind kept.
  req.timeout = 20s;
  // The request's own limit of 20 s is far off, so only the 200 ms deadline can end this exchange.
  Outcome out = Exchange(base::Context::WithTimeout(base::Context::Background(), 200ms), req, r);
  EXPECT_EQ(out.failure, Failure::kEnded);
  EXPECT_TRUE(out.error->Is<base::DeadlineExceededError>());
  EXPECT_EQ(out.error->Text(), "context deadline exceeded");

  // The request's own limit comes first: a transport failure.
  req.timeout = 200ms;
  out = Exchange(base::Context::WithTimeout(base::Context::Background(), 20s), req, r);
  EXPECT_EQ(out.failure, Failure::kTransport);
  EXPECT_FALSE(out.error->Is<base::DeadlineExceededError>());
  // A time-out of the request's own is not marked retryable, unlike the refused connection in the
  // test above.
  EXPECT_FALSE(out.retryable);

  // A cancelled caller ends it at once, and one that has ended sends nothing.
  req.timeout = base::Duration{0};
  // With no timeout and a context without a deadline, the cancellation from the other thread is
  // what ends the transfer.
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread cancel([&] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  out = Exchange(ctx, req, r);
  // The thread uses ctx by reference and must be joined before it is destroyed, since destroying a
  // joinable std::thread terminates the process.
  cancel.join();
  EXPECT_EQ(out.failure, Failure::kEnded);
  EXPECT_TRUE(out.error->Is<base::ContextCanceledError>());
  Recorder untouched;
  // The context is already cancelled here, so the receiver must not see even a head.
  out = Exchange(ctx, req, untouched);
  EXPECT_EQ(out.failure, Failure::kEnded);
  EXPECT_EQ(untouched.heads, 0);
}

TEST(ExchangeTest, ParseUrl) {
  auto parts = ParseUrl("HTTPS://user:pw@Example.com:8443/a?b");
  ASSERT_TRUE(parts.ok()) << parts.error().Text();
  EXPECT_EQ(parts->scheme, "https");
  // Only the scheme is lowered; the host keeps the case it was written in.
  EXPECT_EQ(parts->host, "Example.com");
  EXPECT_EQ(parts->user, "user");
  EXPECT_EQ(parts->password, "pw");
  EXPECT_FALSE(ParseUrl("gopher2://host/").ok());
  EXPECT_TRUE(ParseUrl("gopher2://host/", /*any_scheme=*/true).ok());
  auto bad = ParseUrl("no url at all");
  ASSERT_FALSE(bad.ok());
  // rfind from position 0 is a prefix test: what follows the prefix is libcurl's own wording,
  // which is left open.
  EXPECT_EQ(bad.error().Text().rfind("parse \"no url at all\": ", 0), 0u) << bad.error().Text();
}

}  // namespace
}  // namespace merrow::http
