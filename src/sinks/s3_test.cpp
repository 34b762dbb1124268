// The S3 sink against a real S3 server (the moto server that scripts/test
// starts; MERROW_TEST_S3_ENDPOINT) and against a fake listing.
#include "sinks/testing/names_round_trip.h"
#include "sinks/s3_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <pugixml.hpp>
#include <random>
#include <thread>

#include "testing/local_http_server.h"
#include "utils/testing/files.h"

namespace merrow::sinks {
namespace s3_sink_test {

namespace bp = agent_state::backup_parameters;
using merrow::testing::LocalHttpServer;
using utils::testing::ReadFile;
using merrow::testing::TempDir;
using utils::testing::WriteFile;

base::ContextPtr Bg() { return base::Context::Background(); }

s3::CredentialOptions EnvCredentials(std::map<std::string, std::string> vars) {
  s3::CredentialOptions o{.clock = base::RealClock()};
  o.getenv = [vars = std::move(vars)](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return o;
}

std::shared_ptr<s3::Client> NewClient(const std::string& endpoint, s3::CredentialOptions creds) {
  s3::ClientOptions o{.credentials = std::move(creds), .http = {.sleeper = base::RealSleeper()}};
  o.region = "us-east-1";
  o.endpoint = endpoint;
  auto c = s3::Client::New(std::move(o));
  if (!c.ok()) throw std::runtime_error(c.error().Text());
  return *c;
}

SinkPtr NewSink(const base::LoggerPtr& log, std::shared_ptr<s3::Client> client, bp::S3BucketConfiguration cfg) {
  S3SinkBuilder b(log, S3SinkParams{"us-east-1", std::move(cfg)}, base::RealClock(), base::RealSleeper());
  b.WithClient(std::move(client));
  std::unique_ptr<Sink> s = b.Build();
  auto st = s->Init();
  if (!st.ok()) throw std::runtime_error(st.error().Text());
  return SinkPtr(s.release(), SinkDestroyer{log});
}

bp::S3BucketConfiguration Cfg(std::string name) {
  bp::S3BucketConfiguration c;
  c.Name = std::move(name);
  return c;
}

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class S3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ep = std::getenv("MERROW_TEST_S3_ENDPOINT");
    if (ep == nullptr || *ep == '\0') GTEST_SKIP() << "MERROW_TEST_S3_ENDPOINT is not set";
    endpoint = ep;
    static std::atomic<int> n{0};
    bucket = "merrow-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    client = NewClient(endpoint, EnvCredentials({{"HOME", home.path()},
                                                 {"AWS_ACCESS_KEY_ID", "AKTESTENV"},
                                                 {"AWS_SECRET_ACCESS_KEY", "SKTESTENV-SECRET"},
                                                 {"AWS_SESSION_TOKEN", "TKTESTENV-SECRET"}}));
    CreateBucket(bucket);
  }

  void CreateBucket(const std::string& name) {
    s3::Client::Call call;
    call.method = "PUT";
    call.bucket = name;
    auto r = client->Send(Bg(), call);
    ASSERT_TRUE(r.ok() && r->Ok()) << (r.ok() ? r->body : r.error().Text());
  }

  void Put(const std::string& key, const std::string& data) {
    http::MemoryBody body(data);
    s3::Client::Call call;
    call.method = "PUT";
    call.bucket = bucket;
    call.key = key;
    call.body = &body;
    auto r = client->Send(Bg(), call);
    ASSERT_TRUE(r.ok() && r->Ok()) << key;
  }

  http::Response Head(const std::string& key) {
    s3::Client::Call call;
    call.method = "HEAD";
    call.bucket = bucket;
    call.key = key;
    auto r = client->Send(Bg(), call);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : http::Response{};
  }

  std::vector<std::string> Keys(const std::string& prefix = "") {
    std::vector<std::string> keys;
    std::string token;
    do {
      auto page = client->ListObjectsV2(Bg(), bucket, prefix, 1000, token);
      EXPECT_TRUE(page.ok());
      if (!page.ok()) break;
      keys.insert(keys.end(), page->keys.begin(), page->keys.end());
      token = page->truncated ? page->next_token : "";
    } while (!token.empty());
    return keys;
  }

  SinkPtr Sink(bp::S3BucketConfiguration cfg = {}) {
    if (cfg.Name.empty()) cfg.Name = "s3://" + bucket + "/backups";
    return NewSink(log.logger(), client, std::move(cfg));
  }

  std::string endpoint, bucket;
  TempDir home, dir;
  base::LogCapture log;
  std::shared_ptr<s3::Client> client;
};

TEST_F(S3Test, EncryptionSettingsReadBackWithHeadObject) {
  struct Case {
    std::string mode, kms_type, key_arn;
    bool bucket_key, owner_full_control;
    std::string want_sse, want_key_id, want_bucket_key;
  };
  const std::string arn = "arn:aws:kms:us-east-1:123456789012:key/1234abcd-12ab-34cd-56ef-1234567890ab";
  const std::vector<Case> cases = {
      {"None", "", "", false, false, "", "", ""},
      {"", "", "", false, true, "AES256", "", ""},
      {"SSE-S3", "", "", true, false, "AES256", "", ""},
      {"SSE-KMS", "Managed", arn, true, true, "aws:kms", "", "true"},
      {"SSE-KMS", "User", arn, false, false, "aws:kms", arn, "false"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("mode '" + c.mode + "' kms type '" + c.kms_type + "'");
    bp::S3BucketConfiguration cfg;
    cfg.Name = "s3://" + bucket + "/enc";
    cfg.EncryptionConfiguration.EncryptionMode = c.mode;
    cfg.EncryptionConfiguration.KmsType = c.kms_type;
    cfg.EncryptionConfiguration.UserKeyArn = c.key_arn;
    cfg.EncryptionConfiguration.BucketKey = c.bucket_key;
    cfg.GeneralConfiguration.Acl.BucketOwnerFullControl = c.owner_full_control;
    auto sink = Sink(cfg);
    const std::string target = sink->BaseTarget() + "/" + std::to_string(++i);
    StringReader r("content");
    ASSERT_TRUE(sink->CopyToRemote(Bg(), r, target).ok());
    const std::string key = ParseS3Path(target).Object;
    http::Response h = Head(key);
    EXPECT_EQ(h.Header("x-amz-server-side-encryption"), c.want_sse);
    EXPECT_EQ(h.Header("x-amz-server-side-encryption-aws-kms-key-id"), c.want_key_id);
    EXPECT_EQ(h.Header("x-amz-server-side-encryption-bucket-key-enabled"), c.want_bucket_key);

  }
}

TEST_F(S3Test, DeleteRemoteDeletesInBatchesOfAThousand) {
  // 2,500 objects of backup 1, and backup 10 beside it.
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int k = w; k < 2500; k += 8) Put("backups/1/virelo/1/f" + std::to_string(k), "x");
    });
  }
  for (auto& t : writers) t.join();
  Put("backups/10/metadata.json", "{}");
  auto sink = Sink();
  agent_state::Backup one;
  one.Id = 1;
  const std::string path = GetBackupSinkBaseTarget(*sink, one);
  EXPECT_EQ(path, "s3:/" + bucket + "/backups/1");

  ASSERT_TRUE(sink->DeleteRemote(Bg(), path).ok());
  std::vector<std::string> counts;
  for (const auto& l : log.Lines()) {
    auto at = l.find("Deleted ");
    if (at != std::string::npos) counts.push_back(l.substr(at));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"Deleted 1000/2500 objects from " + path,
                                              "Deleted 2000/2500 objects from " + path,
                                              "Deleted 2500/2500 objects from " + path}));
  EXPECT_EQ(Keys(), std::vector<std::string>{"backups/10/metadata.json"});
  // Already gone: nothing to do.
  EXPECT_TRUE(sink->DeleteRemote(Bg(), path).ok());
}

TEST_F(S3Test, RoundTripThroughMultipartAndRangedDownload) {
  const std::string src = dir / "node1";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/LCP").c_str(), 0755), 0);
  const std::string big = Pattern(12 * 1024 * 1024 + 17, 1);
  WriteFile(src + "/BACKUP-7.1.Data", big);
  WriteFile(src + "/BACKUP-7.ctl", "control");
  WriteFile(src + "/LCP/0.ctl", "");
  auto sink = Sink();
  agent_state::Backup b;
  b.Id = 7;
  const std::string target = GetVireloBackupSinkBaseTarget(*sink, b, 1);
  ASSERT_TRUE(sink->CopyFilesToRemoteRecursive(Bg(), src, target).ok());
  // A folder marker, as consoles create them.
  Put("backups/7/virelo/1/LCP/", "");

  // Three parts of 5 MiB at most: a multipart upload's ETag counts them.
  EXPECT_TRUE(Head("backups/7/virelo/1/BACKUP-7.1.Data").Header("etag").ends_with("-3\""));
  EXPECT_EQ(*sink->CatRemoteFile(Bg(), target + "/BACKUP-7.ctl"), "control");
  auto whole = sink->CatRemoteFile(Bg(), target + "/BACKUP-7.1.Data");
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(*whole == big);

  const std::string dst = dir / "restore";
  ASSERT_TRUE(sink->CopyToLocal(Bg(), target, dst).ok());
  EXPECT_TRUE(ReadFile(dst + "/BACKUP-7.1.Data") == big);
  EXPECT_EQ(ReadFile(dst + "/BACKUP-7.ctl"), "control");
  struct stat st;
  ASSERT_EQ(::stat((dst + "/LCP").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the folder marker must not become a file";
  EXPECT_EQ(::stat((dst + "/LCP/0.ctl").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // Markers are deleted with the rest.
  ASSERT_TRUE(sink->DeleteRemote(Bg(), GetBackupSinkBaseTarget(*sink, b)).ok());
  EXPECT_TRUE(Keys().empty());

  for (const auto& l : log.Lines()) {
    EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
  }
}

TEST_F(S3Test, NamesThatNeedEncodingRoundTrip) {
  auto sink = Sink();
  testing::ExpectAwkwardNamesRoundTrip(*sink, dir.path());
}

TEST_F(S3Test, NothingToCopyAndMissingObjects) {
  auto sink = Sink();
  const std::string dst = dir / "out";
  auto st = sink->CopyToLocal(Bg(), "s3:/" + bucket + "/backups/3", dst);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "nothing to copy from s3:/" + bucket + "/backups/3");
  // Only folder markers: nothing to copy either.
  Put("backups/4/sql/", "");
  st = sink->CopyToLocal(Bg(), "s3:/" + bucket + "/backups/4", dst);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "nothing to copy from s3:/" + bucket + "/backups/4");
  EXPECT_NE(::access(dst.c_str(), F_OK), 0);

  auto cat = sink->CatRemoteFile(Bg(), "s3:/" + bucket + "/backups/4/metadata.json");
  ASSERT_FALSE(cat.ok());
  EXPECT_EQ(cat.error().Text().rfind("failed to cat remote file: ", 0), 0u) << cat.error().Text();
  EXPECT_NE(cat.error().Text().find("NoSuchKey"), std::string::npos) << cat.error().Text();
}

TEST_F(S3Test, PingTarget) {
  auto sink = Sink();
  auto yes = sink->PingTarget("s3://" + bucket);
  ASSERT_TRUE(yes.ok()) << yes.error().Text();
  EXPECT_TRUE(*yes);
  auto no = sink->PingTarget("s3://" + bucket + "-missing");
  ASSERT_TRUE(no.ok()) << no.error().Text();
  EXPECT_FALSE(*no);
}

// Fails after `good` bytes.
class FailingReader : public Reader {
 public:
  explicit FailingReader(size_t good) : left_(good) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return base::Error("disk on fire");
    size_t k = std::min(n, left_);
    std::memset(buf, 'a', k);
    left_ -= k;
    return k;
  }

 private:
  size_t left_;
};

TEST_F(S3Test, FailedMultipartUploadIsAborted) {
  auto sink = Sink();
  FailingReader r(11 * 1024 * 1024);
  auto st = sink->CopyToRemote(Bg(), r, "s3:/" + bucket + "/backups/5/big");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "failed to upload file to S3; reason: disk on fire");
  s3::Client::Call uploads;
  uploads.bucket = bucket;
  uploads.query = {{"uploads", ""}};
  auto r2 = client->Send(Bg(), uploads);
  ASSERT_TRUE(r2.ok() && r2->Ok());
  pugi::xml_document doc;
  doc.load_buffer(r2->body.data(), r2->body.size());
  EXPECT_EQ(doc.select_nodes("//Upload").size(), 0u) << r2->body;
  EXPECT_TRUE(Keys().empty());
}

TEST_F(S3Test, CredentialsFromFilesAndInstanceMetadataSignRequests) {
  // Shared files with a profile.
  WriteFile(dir / "credentials", "[backup]\naws_access_key_id = AKFILES\naws_secret_access_key = SKFILES\n");
  auto from_files = NewClient(endpoint, EnvCredentials({{"HOME", home.path()},
                                                        {"AWS_SHARED_CREDENTIALS_FILE", dir / "credentials"},
                                                        {"AWS_PROFILE", "backup"}}));
  // The instance metadata service (version 2).
  LocalHttpServer imds;
  std::atomic<int> imds_calls{0};
  imds.server().Put("/latest/api/token", [&](const httplib::Request&, httplib::Response& res) {
    ++imds_calls;
    res.set_content("T", "text/plain");
  });
  imds.server().Get("/latest/meta-data/iam/security-credentials/", [&](const httplib::Request&, httplib::Response& res) {
    ++imds_calls;
    res.set_content("role", "text/plain");
  });
  imds.server().Get("/latest/meta-data/iam/security-credentials/role", [&](const httplib::Request&, httplib::Response& res) {
    ++imds_calls;
    res.set_content(R"({"Code":"Success","AccessKeyId":"AKIMDS","SecretAccessKey":"SKIMDS","Token":"TK","Expiration":"2099-01-01T00:00:00Z"})",
                    "application/json");
  });
  imds.Start();
  auto options = EnvCredentials({{"HOME", home.path()}});
  options.imds_endpoint = imds.url();
  auto from_imds = NewClient(endpoint, options);

  for (auto& c : {from_files, from_imds}) {
    auto sink = NewSink(log.logger(), c, Cfg(bucket));
    StringReader r("hello");
    ASSERT_TRUE(sink->CopyToRemote(Bg(), r, bucket + "/creds/object").ok());
    EXPECT_EQ(*sink->CatRemoteFile(Bg(), bucket + "/creds/object"), "hello");
  }
  EXPECT_EQ(imds_calls, 3);  // fetched once, kept for the next requests
}

// ---- against fakes ----

TEST(S3FakeServerTest, KeysRefusedInsideASuccessfulDeleteFailTheDeletion) {
  LocalHttpServer fake;
  fake.server().Get("/bkt", [](const httplib::Request& q, httplib::Response& res) {
    if (q.has_param("location")) {
      res.status = 403;
      res.set_content("<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", "application/xml");
      return;
    }
    res.set_content(
        "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>p/1/a</Key></Contents>"
        "<Contents><Key>p/1/b</Key></Contents><Contents><Key>p/1/c</Key></Contents></ListBucketResult>",
        "application/xml");
  });
  std::string md5;
  fake.server().Post("/bkt", [&](const httplib::Request& q, httplib::Response& res) {
    md5 = q.get_header_value("Content-MD5");
    res.set_content(
        "<DeleteResult><Deleted><Key>p/1/a</Key></Deleted>"
        "<Error><Key>p/1/b</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
        "<Error><Key>p/1/c</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error></DeleteResult>",
        "application/xml");
  });
  fake.Start();
  TempDir dir;
  auto client = NewClient(fake.url(), EnvCredentials({{"HOME", dir.path()}, {"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SK"}}));
  base::LogCapture log;
  auto sink = NewSink(log.logger(), client, Cfg("s3://bkt/p"));
  auto st = sink->DeleteRemote(Bg(), "s3:/bkt/p/1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "failed to delete 2 of 3 objects from s3:/bkt/p/1; first: p/1/b: AccessDenied: Access Denied");
  EXPECT_TRUE(log.Contains("Deleted 1/3 objects from s3:/bkt/p/1"));
  EXPECT_FALSE(md5.empty());

  // A refusal other than a missing bucket is an error, not a "no".
  auto ping = sink->PingTarget("s3://bkt");
  ASSERT_FALSE(ping.ok());
  EXPECT_NE(ping.error().Text().find("AccessDenied"), std::string::npos) << ping.error().Text();
}

TEST(S3FakeServerTest, CannedAclAndEncryptionGoWithTheUploadNotWithItsParts) {
  LocalHttpServer fake;
  std::mutex mu;
  std::vector<std::string> seen;  // "<method> <path>?<has uploads/partNumber> acl=<..> sse=<..>"
  auto record = [&](const httplib::Request& q) {
    std::lock_guard lock(mu);
    std::string what = q.method + (q.has_param("uploads") ? " create" : q.has_param("partNumber") ? " part" : q.has_param("uploadId") ? " complete" : " put");
    seen.push_back(what + " acl=" + q.get_header_value("x-amz-acl") + " sse=" + q.get_header_value("x-amz-server-side-encryption"));
  };
  fake.server().Put(R"(/bkt/(.+))", [&](const httplib::Request& q, httplib::Response& res) {
    record(q);
    res.set_header("ETag", "\"e\"");
  });
  fake.server().Post(R"(/bkt/(.+))", [&](const httplib::Request& q, httplib::Response& res) {
    record(q);
    if (q.has_param("uploads")) {
      res.set_content("<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>", "application/xml");
    } else {
      res.set_content("<CompleteMultipartUploadResult><Location>here</Location></CompleteMultipartUploadResult>", "application/xml");
    }
  });
  fake.Start();
  TempDir dir;
  auto client = NewClient(fake.url(), EnvCredentials({{"HOME", dir.path()}, {"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SK"}}));
  auto cfg = Cfg("s3://bkt/p");
  cfg.GeneralConfiguration.Acl.BucketOwnerFullControl = true;
  auto sink = NewSink(base::Logger::NewNop(), client, cfg);
  StringReader small("x");
  ASSERT_TRUE(sink->CopyToRemote(Bg(), small, "s3:/bkt/p/1/small").ok());
  const std::string big(6 * 1024 * 1024, 'b');
  StringReader large(big);
  ASSERT_TRUE(sink->CopyToRemote(Bg(), large, "s3:/bkt/p/1/big").ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"PUT put acl=bucket-owner-full-control sse=AES256",
                                            "POST create acl=bucket-owner-full-control sse=AES256",
                                            "PUT part acl= sse=", "PUT part acl= sse=",
                                            "POST complete acl= sse="}));
}



TEST(S3FakeListingTest, ObjectNamesThatLeaveTheDestinationAreRefused) {
  LocalHttpServer fake;
  std::atomic<int> gets{0};
  fake.server().Get("/bkt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<ListBucketResult><IsTruncated>false</IsTruncated>"
        "<Contents><Key>p/sql/a.sql</Key></Contents>"
        "<Contents><Key>p/sql/../../x</Key></Contents>"
        "<Contents><Key>p/sql/b.sql</Key></Contents></ListBucketResult>",
        "application/xml");
  });
  fake.server().Get(R"(/bkt/(.+))", [&](const httplib::Request&, httplib::Response& res) {
    ++gets;
    res.set_content("data", "application/octet-stream");
  });
  fake.Start();
  TempDir dir;
  auto client = NewClient(fake.url(), EnvCredentials({{"HOME", dir.path()},
                                                      {"AWS_ACCESS_KEY_ID", "AK"},
                                                      {"AWS_SECRET_ACCESS_KEY", "SK"}}));
  auto sink = NewSink(base::Logger::NewNop(), client, Cfg("s3://bkt/p"));
  const std::string dst = dir / "stage/sql";
  auto st = sink->CopyToLocal(Bg(), "s3:/bkt/p/sql", dst);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("\"p/sql/../../x\""), std::string::npos) << st.error().Text();
  EXPECT_EQ(ReadFile(dst + "/a.sql"), "data");
  EXPECT_NE(::access((dir / "x").c_str(), F_OK), 0);
  EXPECT_NE(::access((dst + "/b.sql").c_str(), F_OK), 0);
  EXPECT_EQ(gets, 1);
}

}  // namespace s3_sink_test
}  // namespace merrow::sinks
