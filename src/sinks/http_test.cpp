// The HTTP layer, request signing and the credential chain.
#include "sinks/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <vector>
#include <thread>
#include <future>
#include <map>

#include "sinks/s3_credentials.h"
#include "sinks/s3_signer.h"
#include "testing/local_http_server.h"
#include "utils/testing/files.h"

namespace merrow::sinks {
namespace http_test {

using namespace std::chrono_literals;
using merrow::testing::LocalHttpServer;
using utils::testing::ReadFile;
using merrow::testing::TempDir;
using utils::testing::WriteFile;

// ---- signing: the published S3 examples ----

base::WallTime At(int y, int mo, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string Authorization(const s3::Headers& h) {
  for (const auto& [k, v] : h) {
    if (k == "Authorization") return v;
  }
  return "";
}

TEST(SignV4Test, PublishedS3Examples) {
  const s3::Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", std::nullopt};
  const std::string host = "examplebucket.s3.amazonaws.com";
  const std::string prefix = "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,";
  {
    s3::Headers h = {{"Range", "bytes=0-9"}};
    s3::SignV4(h, "GET", host, "/test.txt", {}, s3::kEmptySha256, creds, "us-east-1", "s3", At(2013, 5, 24));
    EXPECT_EQ(Authorization(h), prefix +
                                    "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
                                    "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  }
  {
    s3::Headers h = {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}};
    const std::string body = "Welcome to Amazon S3.";
    s3::SignV4(h, "PUT", host, "/" + http::UriEncode("test$file.text", true), {}, s3::Sha256Hex(body), creds,
               "us-east-1", "s3", At(2013, 5, 24));
    EXPECT_EQ(Authorization(h), prefix +
                                    "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class,"
                                    "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
  }
  {
    s3::Headers h;
    s3::SignV4(h, "GET", host, "/", {{"prefix", "J"}, {"max-keys", "2"}}, s3::kEmptySha256, creds, "us-east-1", "s3",
               At(2013, 5, 24));
    EXPECT_EQ(Authorization(h), prefix +
                                    "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
                                    "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
  }
}

TEST(SignV4Test, SessionTokenIsSignedAndSent) {
  const s3::Credentials creds{"AKID", "SECRET", "TOKEN", std::nullopt};
  s3::Headers h;
  s3::SignV4(h, "GET", "h", "/", {}, s3::kEmptySha256, creds, "us-east-1", "s3", At(2020, 1, 1));
  EXPECT_NE(std::find(h.begin(), h.end(), std::pair<std::string, std::string>{"x-amz-security-token", "TOKEN"}), h.end());
  EXPECT_NE(Authorization(h).find("x-amz-security-token"), std::string::npos);
}

// ---- the HTTP layer ----

class HttpTest : public ::testing::Test {
 protected:
  LocalHttpServer server;  // declared first: the client and its open connections go first
  base::FakeSleeper sleeper;
  http::Client client{http::ClientOptions{
      .sleeper = sleeper, .max_attempts = 3, .base_backoff = 1ms, .max_backoff = 5ms, .ca_file = ""}};
};

TEST_F(HttpTest, RetriesOnlyIdempotentRequestsOnServerErrors) {
  std::atomic<int> calls{0};
  server.server().Get("/flaky", [&](const httplib::Request&, httplib::Response& res) {
    res.status = ++calls < 3 ? 503 : 200;
    res.set_content(res.status == 200 ? "ok" : "busy", "text/plain");
  });
  server.server().Get("/throttled", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.status = 429;
  });
  server.server().Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.status = 404;
    res.set_content("no such thing", "text/plain");
  });
  server.Start();

  http::Request req;
  req.url = server.url() + "/flaky";
  req.idempotent = true;
  auto r = client.Do(nullptr, req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(sleeper.calls(), 2);  // the pauses before the second and third attempts
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(calls, 3);

  struct Case {
    std::string path;
    bool idempotent;
    long status;
    int calls;
  };
  for (const Case& c : {Case{"/throttled", true, 429, 3}, Case{"/throttled", false, 429, 1},
                        Case{"/missing", true, 404, 1}}) {
    calls = 0;
    req.url = server.url() + c.path;
    req.idempotent = c.idempotent;
    auto got = client.Do(nullptr, req);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->status, c.status) << c.path;
    EXPECT_EQ(calls, c.calls) << c.path << " idempotent " << c.idempotent;
  }
}

TEST_F(HttpTest, DeadlineAndCancellationEndTheTransfer) {
  server.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 200; ++i) {
        if (!sink.write("x", 1)) return false;
        std::this_thread::sleep_for(25ms);
      }
      sink.done();
      return true;
    });
  });
  server.Start();
  http::Request req;
  req.url = server.url() + "/slow";
  req.idempotent = true;

  auto start = std::chrono::steady_clock::now();
  auto r = client.Do(base::Context::WithTimeout(base::Context::Background(), 200ms), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is<base::DeadlineExceededError>()) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  r = client.Do(ctx, req);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is<base::ContextCanceledError>()) << r.error().Text();

  // The request's own limit applies without a caller deadline.
  req.timeout = 150ms;
  req.idempotent = false;
  r = client.Do(nullptr, req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("GET \"" + req.url + "\""), std::string::npos) << r.error().Text();
}

// A loopback store that stalls: it accepts every connection and, after
// reading the request head, either sends the head of a large reply and a few
// bytes of it (`sendSome`) or nothing at all; it never reads a body. The
// connections stay open until the store goes.
class StallingStore {
 public:
  explicit StallingStore(bool sendSome) : send_some_(sendSome) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // the listener was shut down
        conns_.push_back(c);
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        if (send_some_) {
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst bytes";
          (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
    });
  }
  ~StallingStore() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : conns_) ::close(c);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  bool send_some_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> conns_;
  std::thread thread_;
};

// A store that stops sending or reading fails the transfer at the low-speed
// limit, although the caller's deadline is hours away, and the error names
// the object and the stall.
TEST(HttpStallTest, AStoreThatStopsSendingOrReadingFailsTheTransfer) {
  http::ClientOptions options{.sleeper = base::RealSleeper()};
  options.low_speed_time = 2s;
  http::Client client{options};
  const base::ContextPtr ctx = base::Context::WithTimeout(base::Context::Background(), 5h);
  const std::string upload(64 << 20, 'u');  // more than the socket buffers hold
  http::MemoryBody body(upload);
  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    StallingStore store(download);
    http::Request req;
    req.method = download ? "GET" : "PUT";
    req.url = store.Url("/bkt/7/virelo/1/BACKUP-7.ctl");
    req.body = download ? nullptr : &body;
    req.idempotent = true;
    auto call = std::async(std::launch::async, [&] { return client.Do(ctx, req); });
    ASSERT_EQ(call.wait_for(120s), std::future_status::ready) << "the stalled transfer held on";
    auto r = call.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), req.method + " \"" + req.url +
                                    "\": the transfer stalled: less than 1024 bytes a second for 2 s");
  }
}

TEST_F(HttpTest, SendsAFileRegionAndWritesTheReplyAtAnOffset) {
  std::string received;
  server.server().Put("/up", [&](const httplib::Request& q, httplib::Response& res) {
    received = q.body;
    res.status = 200;
  });
  server.server().Get("/down", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("PAYLOAD", "application/octet-stream");
  });
  server.Start();
  TempDir dir;
  WriteFile(dir / "src", "0123456789");
  int in = ::open((dir / "src").c_str(), O_RDONLY);
  http::FileRegionBody body(in, 3, 4, dir / "src");
  http::Request up;
  up.method = "PUT";
  up.url = server.url() + "/up";
  up.body = &body;
  up.idempotent = true;
  auto r = client.Do(nullptr, up);
  ::close(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(received, "3456");

  WriteFile(dir / "dst", "----------");
  int out = ::open((dir / "dst").c_str(), O_WRONLY);
  http::FileTarget target(out, 2, dir / "dst");
  http::Request down;
  down.url = server.url() + "/down";
  down.target = &target;
  r = client.Do(nullptr, down);
  ::close(out);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(ReadFile(dir / "dst"), "--PAYLOAD-");
}

// ---- the credential chain ----

std::shared_ptr<http::Client> RealClient() {
  return std::make_shared<http::Client>(http::ClientOptions{.sleeper = base::RealSleeper()});
}

struct FakeEnv {
  std::map<std::string, std::string> vars;
  s3::CredentialOptions Options() const {
    s3::CredentialOptions o{.clock = base::RealClock()};
    o.getenv = [vars = vars](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return o;
  }
};

TEST(CredentialsTest, EnvironmentKeysWinOverFiles) {
  TempDir home;
  FakeEnv env{{{"HOME", home.path()},
               {"AWS_ACCESS_KEY_ID", "AKENV"},
               {"AWS_SECRET_ACCESS_KEY", "SKENV"},
               {"AWS_SESSION_TOKEN", "TOKENV"}}};
  ::mkdir((home / ".aws").c_str(), 0700);
  WriteFile(home / ".aws/credentials", "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = SKFILE\n");
  auto p = s3::NewDefaultCredentials(env.Options(), "us-east-1", RealClient());
  auto c = p->Retrieve(nullptr);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->AccessKeyId, "AKENV");
  EXPECT_EQ(c->SecretAccessKey, "SKENV");
  EXPECT_EQ(c->SessionToken, "TOKENV");
}

TEST(CredentialsTest, SharedFilesWithAProfile) {
  TempDir dir;
  WriteFile(dir / "config",
            "[default]\nregion = us-east-1\n\n[profile backup]\nregion = eu-north-1\n# comment\n");
  WriteFile(dir / "creds",
            "[default]\naws_access_key_id=AKDEF\naws_secret_access_key=SKDEF\n"
            "[backup]\naws_access_key_id = AKBACKUP\naws_secret_access_key = SKBACKUP\naws_session_token = TKBACKUP\n");
  FakeEnv env{{{"HOME", dir.path()},
               {"AWS_CONFIG_FILE", dir / "config"},
               {"AWS_SHARED_CREDENTIALS_FILE", dir / "creds"},
               {"AWS_PROFILE", "backup"}}};
  EXPECT_EQ(s3::ResolveRegion(env.Options(), ""), "eu-north-1");
  EXPECT_EQ(s3::ResolveRegion(env.Options(), "ap-south-1"), "ap-south-1");
  auto c = s3::NewDefaultCredentials(env.Options(), "eu-north-1", RealClient())->Retrieve(nullptr);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->AccessKeyId, "AKBACKUP");
  EXPECT_EQ(c->SessionToken, "TKBACKUP");

  env.vars.erase("AWS_PROFILE");
  env.vars["AWS_REGION"] = "sa-east-1";
  EXPECT_EQ(s3::ResolveRegion(env.Options(), ""), "sa-east-1");
  c = s3::NewDefaultCredentials(env.Options(), "", RealClient())->Retrieve(nullptr);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->AccessKeyId, "AKDEF");
}

std::string Rfc3339(base::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A fake instance metadata service (version 2): a token first, then the role
// and its credentials, which expire after `lifetime`.
struct FakeImds {
  std::atomic<int> token_requests{0}, credential_requests{0};
  std::atomic<bool> proxied{false};
  base::Duration lifetime = 1h;
  std::string body_override;
  LocalHttpServer server;

  void Start() {
    server.server().Put("/latest/api/token", [this](const httplib::Request& q, httplib::Response& res) {
      ++token_requests;
      if (q.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
        res.status = 400;
        return;
      }
      res.set_content("TOKEN-1", "text/plain");
    });
    server.server().Get("/latest/meta-data/iam/security-credentials/",
                        [](const httplib::Request& q, httplib::Response& res) {
                          if (q.get_header_value("X-aws-ec2-metadata-token") != "TOKEN-1") {
                            res.status = 401;
                            return;
                          }
                          res.set_content("backup-role", "text/plain");
                        });
    server.server().Get("/latest/meta-data/iam/security-credentials/backup-role",
                        [this](const httplib::Request& q, httplib::Response& res) {
                          if (q.get_header_value("X-aws-ec2-metadata-token") != "TOKEN-1") {
                            res.status = 401;
                            return;
                          }
                          int n = ++credential_requests;
                          if (!body_override.empty()) {
                            res.set_content(body_override, "application/json");
                            return;
                          }
                          res.set_content(R"({"Code":"Success","AccessKeyId":"AKIMDS)" + std::to_string(n) +
                                              R"(","SecretAccessKey":"SKIMDS","Token":"TKIMDS","Expiration":")" +
                                              Rfc3339(std::chrono::system_clock::now() + lifetime) + "\"}",
                                          "application/json");
                        });
    server.Start();
  }
};

TEST(CredentialsTest, InstanceMetadataV2WithRefresh) {
  FakeImds imds;
  imds.lifetime = 2min;  // inside the refresh window: every Retrieve fetches again
  imds.Start();
  TempDir home;
  FakeEnv env{{{"HOME", home.path()}}};
  // Metadata requests go directly, past a proxy that would refuse them.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  struct Unset {
    ~Unset() { unsetenv("http_proxy"); }
  } unset;
  auto options = env.Options();
  options.imds_endpoint = imds.server.url();
  auto p = s3::NewDefaultCredentials(options, "us-east-1", RealClient());
  auto c = p->Retrieve(nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->AccessKeyId, "AKIMDS1");
  EXPECT_EQ(c->SessionToken, "TKIMDS");
  ASSERT_TRUE(c->Expires.has_value());
  c = p->Retrieve(nullptr);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->AccessKeyId, "AKIMDS2");

  // Long-lived credentials are kept until shortly before they expire.
  imds.lifetime = 1h;
  auto q = s3::NewDefaultCredentials(options, "us-east-1", RealClient());
  ASSERT_TRUE(q->Retrieve(nullptr).ok());
  ASSERT_TRUE(q->Retrieve(nullptr).ok());
  EXPECT_EQ(imds.credential_requests, 3);
}

TEST(CredentialsTest, ErrorsNeverCarryTheSecrets) {
  FakeImds imds;
  imds.body_override = R"({"Code":"Success","SecretAccessKey":"VERY-SECRET","Token":"ALSO-SECRET")";  // cut off
  imds.Start();
  TempDir home;
  FakeEnv env{{{"HOME", home.path()}}};
  auto options = env.Options();
  options.imds_endpoint = imds.server.url();
  auto c = s3::NewDefaultCredentials(options, "us-east-1", RealClient())->Retrieve(nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text().find("SECRET"), std::string::npos) << c.error().Text();
  EXPECT_NE(c.error().Text().find("instance metadata"), std::string::npos) << c.error().Text();
}

TEST(CredentialsTest, ContainerCredentialsWithAuthorizationToken) {
  LocalHttpServer ecs;
  std::string auth;
  ecs.server().Get("/v2/credentials/abc", [&](const httplib::Request& q, httplib::Response& res) {
    auth = q.get_header_value("Authorization");
    res.set_content(R"({"AccessKeyId":"AKECS","SecretAccessKey":"SKECS","Token":"TKECS","Expiration":"2099-01-01T00:00:00Z"})",
                    "application/json");
  });
  ecs.Start();
  TempDir home;
  WriteFile(home / "token", "container-token\n");
  FakeEnv env{{{"HOME", home.path()},
               {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"},
               {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", home / "token"}}};
  auto options = env.Options();
  options.container_endpoint = ecs.url();
  auto c = s3::NewDefaultCredentials(options, "us-east-1", RealClient())->Retrieve(nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->AccessKeyId, "AKECS");
  EXPECT_EQ(auth, "container-token");
}

TEST(CredentialsTest, WebIdentityThroughSts) {
  LocalHttpServer sts;
  std::string form;
  sts.server().Post("/", [&](const httplib::Request& q, httplib::Response& res) {
    form = q.body;
    res.set_content(
        "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
        "<AccessKeyId>AKSTS</AccessKeyId><SecretAccessKey>SKSTS</SecretAccessKey><SessionToken>TKSTS</SessionToken>"
        "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleWithWebIdentityResult>"
        "</AssumeRoleWithWebIdentityResponse>",
        "text/xml");
  });
  sts.Start();
  TempDir home;
  WriteFile(home / "jwt", "eyJ.token\n");
  FakeEnv env{{{"HOME", home.path()},
               {"AWS_WEB_IDENTITY_TOKEN_FILE", home / "jwt"},
               {"AWS_ROLE_ARN", "arn:aws:iam::123:role/backup"},
               {"AWS_ROLE_SESSION_NAME", "s1"}}};
  auto options = env.Options();
  options.sts_endpoint = sts.url();
  auto c = s3::NewDefaultCredentials(options, "us-east-1", RealClient())->Retrieve(nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->AccessKeyId, "AKSTS");
  EXPECT_EQ(c->SessionToken, "TKSTS");
  EXPECT_NE(form.find("Action=AssumeRoleWithWebIdentity"), std::string::npos);
  EXPECT_NE(form.find("RoleArn=arn%3Aaws%3Aiam%3A%3A123%3Arole%2Fbackup"), std::string::npos);
  EXPECT_NE(form.find("WebIdentityToken=eyJ.token"), std::string::npos);
}

}  // namespace http_test
}  // namespace merrow::sinks
