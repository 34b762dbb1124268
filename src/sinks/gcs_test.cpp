// The Google Cloud Storage sink against a small fake of the JSON API: token
// endpoint, metadata server, resumable uploads with 308 and Range, listing
// with page tokens, metadata, media download, delete and bucket get.
#include "sinks/testing/names_round_trip.h"
#include "sinks/gcs_sink.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "sinks/testing/jwt.h"
#include "testing/local_http_server.h"
#include "utils/test_util.h"

namespace merrow::sinks {
namespace gcs_sink_test {

namespace bp = agent_state::backup_parameters;
using json = nlohmann::json;
using merrow::testing::TempDir;
using merrow::testing::LocalHttpServer;
using utils::testing::ReadFile;
using utils::testing::WriteFile;

base::ContextPtr Bg() { return base::Context::Background(); }

// Returns an unencrypted PKCS#8 PEM, since no cipher or passphrase is passed. BIO_get_mem_data
// only lends a pointer into the BIO, so the bytes are copied into `pem` before BIO_free releases
// them.
std::string NewRsaKeyPem() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// The fake service. Object names travel %2F-encoded in paths; non-final
// chunks must be multiples of 256 KiB; every storage call needs the token.
class FakeGcs {
 public:
  // Guards the maps, `problems` and `gone_on_read`: handlers run on the server's threads while a
  // test inspects the same state. Tests hold it in short scopes and let it go before calling the
  // sink, whose requests need it too.
  std::mutex mu;
  std::map<std::string, std::string> objects;  // bucket "bkt" only
  std::map<std::string, std::string> sessions;  // id -> object name
  // Bytes accepted so far for an upload still in progress; they become an object only when the
  // final PUT arrives, so a failed upload leaves nothing in `objects`.
  std::map<std::string, std::string> partial;   // id -> bytes held
  std::vector<std::string> problems;            // requests that broke the documented forms
  // Atomic because tests read them without `mu`. `media_reads` counts successful media replies,
  // not metadata reads or 404s.
  std::atomic<int> media_reads{0}, token_requests{0};
  std::set<std::string> gone_on_read;  // listed, but answer 404 to a media read
  // Body of the latest POST to /token; the metadata server route leaves it alone.
  std::string token_form;
  // Small enough that a listing of three names already needs a second page.
  int page_size = 2;
  // Answers to session PUTs: a status for chunks that others follow and for
  // the final one (0: as usual), and a pause before answering.
  std::atomic<int> chunk_status{0}, final_status{0}, put_delay_ms{0};
  // Declared last, so it is destroyed first, before the state its handlers reach through `this`.
  LocalHttpServer server;

  // Locks `mu`, which is not recursive; the session PUT handler, already holding it, appends to
  // `problems` directly.
  void Problem(std::string p) {
    std::lock_guard lock(mu);
    problems.push_back(std::move(p));
  }
  // Fills in the 401 reply itself when the token is wrong, so a handler only has to return on
  // false.
  bool Authorized(const httplib::Request& q, httplib::Response& res) {
    if (q.get_header_value("Authorization") != "Bearer tok") {
      res.status = 401;
      res.set_content(R"({"error":{"code":401,"message":"Invalid Credentials"}})", "application/json");
      return false;
    }
    return true;
  }
  // The object name from the raw request target, which must keep "/" encoded.
  std::string NameOf(const httplib::Request& q) {
    // Works on the raw target because httplib has already decoded the path, where an encoded and a
    // plain slash look alike. For "/storage/v1/b/bkt/o/p%2F7%2Ff?alt=media" the part after "/o/"
    // is "p%2F7%2Ff", which decodes to "p/7/f".
    std::string raw = q.target.substr(0, q.target.find('?'));
    std::string enc = raw.substr(raw.find("/o/") + 3);
    if (enc.find('/') != std::string::npos) Problem("unencoded slash in " + raw);
    // With false a "+" stays a plus sign, as it must in a path; turning it into a space is a rule
    // of form data.
    return httplib::detail::decode_url(enc, false);
  }

  // Registers the routes before the server starts. The handlers ask for server.url() per request,
  // when the port is known.
  void Start() {
    auto& s = server.server();
    s.Post("/token", [this](const httplib::Request& q, httplib::Response& res) {
      ++token_requests;
      token_form = q.body;
      res.set_content(R"({"access_token":"tok","expires_in":3600,"token_type":"Bearer"})", "application/json");
    });
    s.Get("/computeMetadata/v1/instance/service-accounts/default/token", [this](const httplib::Request& q, httplib::Response& res) {
      ++token_requests;
      // The real metadata server also refuses requests without this header, so a client that
      // forgets it gets no token here.
      if (q.get_header_value("Metadata-Flavor") != "Google") {
        res.status = 403;
        return;
      }
      res.set_content(R"({"access_token":"tok","expires_in":3600,"token_type":"Bearer"})", "application/json");
    });
    // The pattern must match the whole path and admits no slash, so listing and object paths below
    // the bucket do not land here.
    s.Get(R"(/storage/v1/b/([^/]+))", [this](const httplib::Request& q, httplib::Response& res) {
      if (!Authorized(q, res)) return;
      if (q.matches[1] != "bkt") {
        res.status = 404;
        res.set_content(R"({"error":{"code":404,"message":"The specified bucket does not exist."}})", "application/json");
        return;
      }
      res.set_content(R"({"name":"bkt"})", "application/json");
    });
    s.Get("/storage/v1/b/bkt/o", [this](const httplib::Request& q, httplib::Response& res) {
      if (!Authorized(q, res)) return;
      std::lock_guard lock(mu);
      const std::string prefix = q.get_param_value("prefix");
      const std::string after = q.get_param_value("pageToken");
      json items = json::array();
      std::string next;
      // The page token is the last name of the page before, and upper_bound resumes strictly after
      // it. With names a, b, c and two to a page, the first reply holds a and b with token "b",
      // the second holds c and no token.
      for (auto it = after.empty() ? objects.begin() : objects.upper_bound(after); it != objects.end(); ++it) {
        if (!it->first.starts_with(prefix)) continue;
        // Checked only once a further match turns up, so a last page that is exactly full carries
        // no token and the client is not sent to fetch an empty one.
        if (static_cast<int>(items.size()) == page_size) {
          next = items.back()["name"];
          break;
        }
        items.push_back({{"name", it->first}});
      }
      json reply = {{"kind", "storage#objects"}};
      // An empty listing has no "items" key at all, which the client has to accept as no names.
      if (!items.empty()) reply["items"] = items;
      if (!next.empty()) reply["nextPageToken"] = next;
      res.set_content(reply.dump(), "application/json");
    });
    s.Get(R"(/storage/v1/b/bkt/o/(.+))", [this](const httplib::Request& q, httplib::Response& res) {
      if (!Authorized(q, res)) return;
      const std::string name = NameOf(q);
      std::lock_guard lock(mu);
      auto it = objects.find(name);
      // `gone_on_read` affects the media read alone: listing and metadata still show the object,
      // which imitates a delete between the two steps.
      if (it == objects.end() || (q.get_param_value("alt") == "media" && gone_on_read.contains(name))) {
        res.status = 404;
        res.set_content(R"({"error":{"code":404,"message":"No such object"}})", "application/json");
        return;
      }
      if (q.get_param_value("alt") == "media") {
        ++media_reads;
        res.set_content(it->second, "application/octet-stream");
        return;
      }
      // The JSON API sends the size as a decimal string, not as a number, so the fake does too.
      res.set_content(json{{"name", name}, {"size", std::to_string(it->second.size())}}.dump(), "application/json");
    });
    s.Delete(R"(/storage/v1/b/bkt/o/(.+))", [this](const httplib::Request& q, httplib::Response& res) {
      if (!Authorized(q, res)) return;
      std::lock_guard lock(mu);
      res.status = objects.erase(NameOf(q)) == 1 ? 204 : 404;
    });
    s.Post("/upload/storage/v1/b/bkt/o", [this](const httplib::Request& q, httplib::Response& res) {
      if (!Authorized(q, res)) return;
      if (q.get_param_value("uploadType") != "resumable") Problem("uploadType " + q.get_param_value("uploadType"));
      std::lock_guard lock(mu);
      // Sessions are never removed, so the count plus one is always an unused id.
      std::string id = std::to_string(sessions.size() + 1);
      sessions[id] = q.get_param_value("name");
      partial[id] = "";
      // The upload_id is a marker: the failure tests search error texts and the log for it to
      // prove that the session URI does not leak.
      res.set_header("Location", server.url() + "/session/" + id + "?upload_id=SESSION-SECRET-" + id);
    });
    s.Put(R"(/session/(\d+))", [this](const httplib::Request& q, httplib::Response& res) {
      if (!Authorized(q, res)) return;
      // Sleeps before taking `mu`, so a slow PUT does not hold up other requests or a test that
      // looks at the state.
      std::this_thread::sleep_for(std::chrono::milliseconds(put_delay_ms.load()));
      const bool final_chunk = !q.get_header_value("Content-Range").ends_with("/*");
      // A forced status answers before the body is looked at, so the chunk counts as not received
      // and no object can come into being.
      if (const int status = final_chunk ? final_status.load() : chunk_status.load(); status != 0) {
        res.status = status;
        res.set_content(R"({"error":{"code":503,"message":"Backend Error"}})", "application/json");
        return;
      }
      std::lock_guard lock(mu);
      const std::string id = q.matches[1];
      std::string& held = partial[id];
      const std::string range = q.get_header_value("Content-Range");  // "bytes a-b/total" or "bytes */total"
      size_t slash = range.find('/');
      const std::string total = range.substr(slash + 1);
      if (range.rfind("bytes */", 0) != 0) {
        // Skips the six characters of "bytes ". From "bytes 262144-262144/262145" come a = 262144
        // and b = 262144; the end is inclusive, so the body must be b + 1 - a = 1 byte.
        size_t a = std::stoul(range.substr(6, range.find('-') - 6));
        size_t b = std::stoul(range.substr(range.find('-') + 1, slash - range.find('-') - 1));
        // A chunk has to start exactly where the held bytes end, so a gap or a repeated range is
        // recorded as a problem.
        if (a != held.size() || b + 1 - a != q.body.size()) problems.push_back("range " + range);
        if (total == "*" && q.body.size() % (256 * 1024) != 0) problems.push_back("chunk of " + std::to_string(q.body.size()));
        held += q.body;
      }
      // 308 means "go on", with Range naming the last byte held. The header is left out while
      // nothing is held, as size() - 1 would wrap around to a huge number.
      if (total == "*") {
        res.status = 308;
        if (!held.empty()) res.set_header("Range", "bytes=0-" + std::to_string(held.size() - 1));
        return;
      }
      if (std::stoul(total) != held.size()) problems.push_back("total " + total);
      objects[sessions[id]] = held;
      res.set_content(json{{"name", sessions[id]}, {"size", total}}.dump(), "application/json");
    });
    server.Start();
  }
};

// Gives each test its own fake, key and directory. The service account file is the default
// credential; tests of other kinds pass their own client to Sink().
class GcsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: the key file below records the fake's URL as its token_uri.
    fake.Start();
    pem = NewRsaKeyPem();
    WriteFile(dir / "key.json", json{{"type", "service_account"},
                                     {"client_email", "backup@project.iam.gserviceaccount.com"},
                                     {"private_key_id", "k1"},
                                     {"private_key", pem},
                                     {"token_uri", fake.server.url() + "/token"}}
                                    .dump());
  }

  // `env` takes the place of the process environment, so credentials set on the machine running
  // the tests play no part. The lambda owns the map, because callers pass temporaries.
  std::shared_ptr<gcs::Client> NewClient(std::map<std::string, std::string> env) {
    gcs::ClientOptions o{.http = {.sleeper = base::RealSleeper()}};
    o.getenv = [env = std::move(env)](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.endpoint = fake.server.url();
    o.user_token_endpoint = fake.server.url() + "/token";
    // One chunk of the smallest permitted unit, so content of 256 KiB plus one byte already takes
    // two PUTs.
    o.chunk_size = 256 * 1024;
    auto c = gcs::Client::New(o);
    // Throws because the ASSERT macros need a function that returns void.
    if (!c.ok()) throw std::runtime_error(c.error().Text());
    return *c;
  }

  SinkPtr Sink(std::string prefix = "p", std::shared_ptr<gcs::Client> client = nullptr) {
    if (!client) client = NewClient({{"HOME", dir.path()}, {"GOOGLE_APPLICATION_CREDENTIALS", dir / "key.json"}});
    bp::GCSBucketConfiguration cfg;
    cfg.Name = "bkt";
    GCSSinkBuilder b(log.logger(), GCSSinkParams{"project", std::move(prefix), cfg}, base::RealSleeper());
    // With a preset client, Init does not go looking for default credentials.
    b.WithClient(std::move(client));
    auto s = b.Build();
    EXPECT_TRUE(s->Init().ok());
    return SinkPtr(s.release(), SinkDestroyer{log.logger()});
  }

  // Runs after each test, so a malformed request fails a test even when the sink's own results
  // looked right.
  void TearDown() override {
    std::lock_guard lock(fake.mu);
    EXPECT_TRUE(fake.problems.empty()) << ::testing::PrintToString(fake.problems);
  }

  FakeGcs fake;
  TempDir dir;
  std::string pem;
  base::LogCapture log;
};

TEST_F(GcsTest, RoundTripWithResumableChunksAndASignedAssertion) {
  const std::string src = dir / "node";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  // 787432 bytes: three full chunks of 262144 and a final one of 1000, which exercises both the
  // 308 replies and the completing PUT.
  std::string big(3 * 256 * 1024 + 1000, '\0');
  // A fixed seed gives the same bytes in each run; random bytes also include NULs, which would
  // expose handling of content as C strings.
  std::mt19937 rng(3);
  for (auto& c : big) c = static_cast<char>(rng());
  WriteFile(src + "/BACKUP-7.1.Data", big);
  WriteFile(src + "/BACKUP-7.ctl", "ctl");
  WriteFile(src + "/exact", std::string(256 * 1024, 'e'));  // one full chunk and nothing after it
  WriteFile(src + "/empty", "");
  auto sink = Sink();
  agent_state::Backup b;
  b.Id = 7;
  const std::string target = GetVireloBackupSinkBaseTarget(*sink, b, 1);
  EXPECT_EQ(target, "p/7/virelo/1");
  ASSERT_TRUE(sink->CopyFilesToRemoteRecursive(Bg(), src, target).ok());
  {
    std::lock_guard lock(fake.mu);
    // The empty file counts too: it must become an object, not be passed over.
    EXPECT_EQ(fake.objects.size(), 4u);
  }
  EXPECT_EQ(*sink->CatRemoteFile(Bg(), target + "/BACKUP-7.ctl"), "ctl");
  const std::string dst = dir / "restore";
  ASSERT_TRUE(sink->CopyToLocal(Bg(), target, dst).ok());
  // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes of binary
  // data.
  EXPECT_TRUE(ReadFile(dst + "/BACKUP-7.1.Data") == big);
  EXPECT_EQ(ReadFile(dst + "/exact"), std::string(256 * 1024, 'e'));
  EXPECT_EQ(ReadFile(dst + "/empty"), "");
  EXPECT_TRUE(log.Contains("Downloaded 4/4 blobs"));

  // The token came from a signed assertion the fake can verify with the key.
  EXPECT_EQ(fake.token_requests, 1);
  ASSERT_NE(fake.token_form.find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"), std::string::npos);
  // Skips the ten characters of "assertion=" and takes the rest of the form, which relies on the
  // assertion being its last field.
  std::string assertion = httplib::detail::decode_url(fake.token_form.substr(fake.token_form.find("assertion=") + 10), true);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  const auto jwt = testing::DecodeJwt(assertion, key);
  EVP_PKEY_free(key);
  EXPECT_EQ(jwt.claims["iss"], "backup@project.iam.gserviceaccount.com");
  EXPECT_EQ(jwt.claims["aud"], fake.server.url() + "/token");
  EXPECT_TRUE(jwt.signature_ok);
  // "tok" is the access token itself; the search also trips on longer words that contain it, such
  // as "token".
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find("tok"), std::string::npos) << l;
}

// The names come from the shared helper; here the fake adds its own check, as an object name sent
// with a plain slash ends up in `problems`.
TEST_F(GcsTest, NamesThatNeedEncodingRoundTrip) {
  auto sink = Sink();
  testing::ExpectAwkwardNamesRoundTrip(*sink, dir.path());
}

TEST_F(GcsTest, FolderMarkersAreSkippedOnDownloadButDeleted) {
  {
    std::lock_guard lock(fake.mu);
    // "p/70" begins with the text "p/7" but lies outside that directory, so it shows whether a
    // delete stops at the path boundary. "p/8" holds nothing but markers.
    fake.objects = {{"p/7/sql/", ""}, {"p/7/sql/schemata.sql", "s"}, {"p/7/sql/users.sql", "u"},
                    {"p/70/sql/schemata.sql", "other"}, {"p/8/", ""}, {"p/8/sql/", ""}};
  }
  auto sink = Sink();
  const std::string dst = dir / "sql";
  ASSERT_TRUE(sink->CopyToLocal(Bg(), "p/7/sql", dst).ok());
  EXPECT_EQ(ReadFile(dst + "/schemata.sql"), "s");
  EXPECT_EQ(ReadFile(dst + "/users.sql"), "u");

  // Once the markers are skipped no names remain, and an empty result is an error rather than a
  // restore of nothing.
  auto st = sink->CopyToLocal(Bg(), "p/8", dir / "eight");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "nothing to copy from bucket bkt with prefix p/8");

  // Three names lie under p/7, one more than a page, so the delete also has to follow the page
  // token.
  ASSERT_TRUE(sink->DeleteRemote(Bg(), "p/7").ok());
  ASSERT_TRUE(sink->DeleteRemote(Bg(), "p/8").ok());
  std::lock_guard lock(fake.mu);
  std::vector<std::string> left;
  for (const auto& [k, v] : fake.objects) left.push_back(k);
  EXPECT_EQ(left, std::vector<std::string>{"p/70/sql/schemata.sql"});
}

TEST_F(GcsTest, EmptyPrefixMissingObjectsAndPing) {
  auto sink = Sink("");
  agent_state::Backup b;
  b.Id = 7;
  const std::string meta = GetBackupSinkBaseTarget(*sink, b) + "/metadata.json";
  // An empty prefix must not leave a leading slash, which would be part of the object name.
  EXPECT_EQ(meta, "7/metadata.json");
  StringReader r("{}");
  ASSERT_TRUE(sink->CopyToRemote(Bg(), r, meta).ok());
  EXPECT_EQ(*sink->CatRemoteFile(Bg(), meta), "{}");

  const int reads = fake.media_reads;
  auto missing = sink->CatRemoteFile(Bg(), "7/nothing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "storage: object doesn't exist");
  EXPECT_EQ(fake.media_reads, reads) << "a missing object fails at the attributes";

  // An object gone between the listing and its read: the reader's error
  // comes back as it is, not as a failed copy.
  {
    std::lock_guard lock(fake.mu);
    fake.objects["5/a"] = "a";
    fake.gone_on_read.insert("5/a");
  }
  auto gone = sink->CopyToLocal(Bg(), "5", dir / "restore5");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "storage: object doesn't exist");
  EXPECT_TRUE(log.Contains("Failed to materialize blob bkt:5/a to " + std::string(dir / "restore5/a")));

  EXPECT_TRUE(*sink->PingTarget(""));
  // A bucket that does not exist is an answer, not a failure: the result is ok and holds false.
  auto no = sink->PingTarget("nope");
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);
}

// Reading the stream and sending a chunk that others follow is uploading;
// once the stream's last byte is read, completing the upload is closing the
// blob. The session URI, which lets its holder write into the upload, stays
// out of every error.
TEST_F(GcsTest, UploadFailuresNameTheirStepAndHideTheSession) {
  // Gives one chunk of data, then fails.
  class FailingReader : public Reader {
   public:
    base::Result<size_t> Read(char* buf, size_t n) override {
      if (given_ >= 256 * 1024) return base::Error("read input: input/output error");
      // Never goes past 262144 bytes in total, so the error comes on the read right after a full
      // chunk.
      n = std::min(n, 256 * 1024 - given_);
      std::fill(buf, buf + n, 'r');
      given_ += n;
      return n;
    }

   private:
    size_t given_ = 0;
  };
  struct Case {
    std::string content;  // "": the failing reader
    int chunk_status, final_status, delay_ms;
    std::string error;  // the start of the error text
  };
  const std::string two_chunks(256 * 1024 + 1, 'x');
  const std::string session = fake.server.url() + "/session/";
  const Case cases[] = {
      {"", 0, 0, 0, "error uploading blob; reason: read input: input/output error"},
      {two_chunks, 503, 0, 0, "error uploading blob; reason: googleapi: Error 503: Backend Error"},
      {"small", 0, 503, 0, "error closing remote blob; reason: googleapi: Error 503: Backend Error"},
      {two_chunks, 0, 503, 0, "error closing remote blob; reason: googleapi: Error 503: Backend Error"},
      {"small", 0, 0, 1000, "error closing remote blob; reason: PUT \"" + session},
  };
  auto sink = Sink();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fake.chunk_status = c.chunk_status;
    fake.final_status = c.final_status;
    fake.put_delay_ms = c.delay_ms;
    StringReader text(c.content);
    FailingReader failing;
    // The cast gives both branches the type Reader; the two readers are unrelated siblings and
    // would not mix in one conditional.
    Reader& content = c.content.empty() ? static_cast<Reader&>(failing) : text;
    auto ctx = base::Context::WithTimeout(Bg(), c.delay_ms > 0 ? std::chrono::milliseconds(200) : std::chrono::seconds(30));
    auto st = sink->CopyToRemote(ctx, content, "p/9/f");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text().rfind(c.error, 0), 0u) << st.error().Text();
    EXPECT_EQ(st.error().Text().find("SESSION-SECRET"), std::string::npos) << st.error().Text();
    // Released at the end of each round, before the next upload needs it in the handlers.
    std::lock_guard lock(fake.mu);
    EXPECT_FALSE(fake.objects.contains("p/9/f"));
  }
  EXPECT_FALSE(log.Contains("SESSION-SECRET"));
}

// Without credentials nothing is sent: the error names the access token,
// not the blob's completion, however small the object.
TEST_F(GcsTest, UploadWithoutAnAccessTokenNamesTheToken) {
  // Five bytes travel in the completing request alone, 262145 need a chunk before it; the error
  // has to be the same for both.
  for (const std::string& content : {std::string("small"), std::string(256 * 1024 + 1, 'x')}) {
    SCOPED_TRACE(content.size());
    // A metadata server that answers 404 (none on this host).
    auto sink = Sink("p", NewClient({{"HOME", dir.path()}, {"GCE_METADATA_HOST", fake.server.url().substr(7) + "/none"}}));
    StringReader r(content);
    auto st = sink->CopyToRemote(Bg(), r, "p/8/f");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text().rfind("error uploading blob; reason: failed to get a Google access token from the "
                                      "metadata server",
                                      0),
              0u)
        << st.error().Text();
  }
  std::lock_guard lock(fake.mu);
  EXPECT_FALSE(fake.objects.contains("p/8/f"));
}

TEST_F(GcsTest, AuthorizedUserAndMetadataServerCredentials) {
  WriteFile(dir / "adc.json", json{{"type", "authorized_user"},
                                   {"client_id", "id"},
                                   {"client_secret", "SECRET"},
                                   {"refresh_token", "REFRESH"}}
                                  .dump());
  const std::string host = fake.server.url().substr(7);  // host:port
  for (auto env : std::vector<std::map<std::string, std::string>>{
           {{"HOME", dir.path()}, {"GOOGLE_APPLICATION_CREDENTIALS", dir / "adc.json"}},
           {{"HOME", dir.path()}, {"GCE_METADATA_HOST", host}}}) {
    auto sink = Sink("p", NewClient(env));
    StringReader r("x");
    ASSERT_TRUE(sink->CopyToRemote(Bg(), r, "p/1/f").ok());
  }
  // Still the form of the first round, since the metadata server round posts nothing to /token.
  EXPECT_NE(fake.token_form.find("grant_type=refresh_token"), std::string::npos);
  EXPECT_NE(fake.token_form.find("refresh_token=REFRESH"), std::string::npos);
  // One per client: each round makes a new client, so no token carries over.
  EXPECT_EQ(fake.token_requests, 2);

  // A key file of an unknown kind is refused when the client is made.
  WriteFile(dir / "odd.json", R"({"type":"external_account"})");
  // Needs no endpoint of the fake, as New must fail on the file's type before any request.
  gcs::ClientOptions o{.http = {.sleeper = base::RealSleeper()}};
  o.getenv = [&](const std::string& k) -> std::optional<std::string> {
    if (k == "GOOGLE_APPLICATION_CREDENTIALS") return dir / "odd.json";
    return std::nullopt;
  };
  auto c = gcs::Client::New(o);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Text().find("external_account"), std::string::npos);
}

}  // namespace gcs_sink_test
}  // namespace merrow::sinks
