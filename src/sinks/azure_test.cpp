// The Azure Blob Storage sink: instance metadata and management plane against
// a local fake, the blob service against azurite
// (MERROW_TEST_AZURE_BLOB_ENDPOINT, started by scripts/test).
#include "sinks/azure_sink.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "sinks/testing/jwt.h"
#include "testing/local_http_server.h"
#include "sinks/testing/names_round_trip.h"
#include "utils/test_util.h"

namespace merrow::sinks {
namespace azure_sink_test {

namespace bp = agent_state::backup_parameters;
using json = nlohmann::json;
using merrow::testing::TempDir;
using merrow::testing::LocalHttpServer;
using utils::testing::ReadFile;
using utils::testing::WriteFile;

base::ContextPtr Bg() { return base::Context::Background(); }

// azurite's well-known development account.
constexpr const char* kAccount = "devstoreaccount1";
// FakeAzure hands this key out through listKeys, so a sink set up by Init signs with the key
// azurite checks.
constexpr const char* kKey = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// Upper bounds are tested as inclusive: 100 MiB still gives 1, and one byte more gives 2. The
// sizes -1 and 0 must give 1 as well, never 0, which would leave no worker to move anything.
TEST(AzureParallelismTest, GrowsWithTheSize) {
  constexpr int64_t MiB = 1024 * 1024, GiB = 1024 * MiB;
  const std::vector<std::pair<int64_t, uint16_t>> cases = {
      {-1, 1},           {0, 1},           {100 * MiB, 1},    {100 * MiB + 1, 2}, {300 * MiB, 2},
      {300 * MiB + 1, 3}, {GiB, 3},         {GiB + 1, 4},      {4 * GiB, 4},       {10 * GiB, 5},
      {30 * GiB, 6},     {60 * GiB, 7},    {120 * GiB, 8},    {200 * GiB, 9},     {200 * GiB + 1, 10}};
  for (const auto& [size, want] : cases) EXPECT_EQ(azure::GetUploadDownloadParallelism(size), want) << size;
}

// Instance metadata (compute and managed-identity tokens) and the management
// plane's listKeys.
struct FakeAzure {
  // Counts discovery requests only, not those for tokens, and counts them before the header check,
  // so a refused request shows too. Atomic because the handler runs on a server thread while the
  // test reads it.
  std::atomic<int> metadata_requests{0};
  std::string metadata_body = R"({"compute":{"subscriptionId":"sub-1","resourceGroupName":"rg-1"}})";
  int metadata_status = 200;
  // The extra braces make "keys" an array holding one object, the shape the listKeys reply has.
  std::string keys_body = json{{"keys", {{{"keyName", "key1"}, {"value", kKey}, {"permissions", "FULL"}}}}}.dump();
  // This and `bearer` stay empty until listKeys is called, so an empty value proves that the
  // request was not made.
  std::string listed_path;
  std::string bearer;
  // Declared last and therefore destroyed first, before the fields its handlers read and write.
  LocalHttpServer server;

  // Tests that need more routes add them to `server` before calling this, as ServeTenantTokens
  // does, because the last step here starts the server. The handlers keep `this`, so the object
  // has to stay where it is.
  void Start() {
    server.server().Get("/metadata/instance", [this](const httplib::Request& q, httplib::Response& res) {
      ++metadata_requests;
      // A request lacking the header or the expected api-version gets 400, which makes a change in
      // what the client sends show up as a failed Init.
      if (q.get_header_value("Metadata") != "true" || q.get_param_value("api-version") != "2021-02-01") {
        res.status = 400;
        return;
      }
      res.status = metadata_status;
      res.set_content(metadata_body, "application/json");
    });
    // The token's text names its source: "Bearer mi-token" at listKeys means that the managed
    // identity was used.
    server.server().Get("/metadata/identity/oauth2/token", [](const httplib::Request& q, httplib::Response& res) {
      if (q.get_header_value("Metadata") != "true") {
        res.status = 400;
        return;
      }
      res.set_content(R"({"access_token":"mi-token","expires_in":"3600","token_type":"Bearer"})", "application/json");
    });
    // The pattern takes any subscription and group, even empty ones, and leaves judging the path
    // to the test.
    server.server().Post(R"(/subscriptions/.*/listKeys)", [this](const httplib::Request& q, httplib::Response& res) {
      listed_path = q.path;
      bearer = q.get_header_value("Authorization");
      res.set_content(keys_body, "application/json");
    });
    server.Start();
  }
};

// The account is always azurite's, as its key is the one the fake returns. The prefix "p" is why
// the blob names in these tests start with "p/".
AzureSinkParams Params(std::string sub, std::string rg, std::string container = "backups") {
  AzureSinkParams p;
  p.subscriptionId = std::move(sub);
  p.resourceGroup = std::move(rg);
  p.containerConfiguration.Name = std::move(container);
  p.containerConfiguration.GeneralConfiguration.StorageAccount.Name = kAccount;
  p.prefix = "p";
  return p;
}

// Metadata, login and management all point at the one fake server, which tells them apart by path.
// The fake has to be started first, since its URL is read here.
AzureEndpoints Endpoints(const FakeAzure& fake, std::string blob) {
  AzureEndpoints e{.http = {.sleeper = base::RealSleeper()}};
  // An empty environment, rather than a null function that would read the real one, keeps
  // credentials on the developer's machine out of the tests. With nothing set, the managed
  // identity is chosen.
  e.endpoints.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  e.endpoints.imds = fake.server.url();
  e.endpoints.management = fake.server.url();
  e.endpoints.login = fake.server.url();
  e.blob = std::move(blob);
  // Retries pause through the real sleeper, so a short backoff keeps the failure tests quick.
  e.http.base_backoff = std::chrono::milliseconds(1);
  return e;
}

// Goes through the builder to cover it too. The cast holds because Build makes an AzureSink, and
// it is needed for params(), which the test reads after Init. release() passes ownership to the
// returned pointer.
std::unique_ptr<AzureSink> NewSink(const base::LoggerPtr& log, AzureSinkParams params, AzureEndpoints endpoints) {
  AzureSinkBuilder b(log, std::move(params), base::RealSleeper());
  b.WithEndpoints(std::move(endpoints));
  return std::unique_ptr<AzureSink>(static_cast<AzureSink*>(b.Build().release()));
}

// Runs Init against each mix of given and missing parameters, checking the number of metadata
// requests along with the outcome. The count shows that one reply serves both values and that
// nothing is asked when both are given.
TEST(AzureInitTest, MetadataDiscoveryAndAccountKeys) {
  struct Case {
    std::string name, sub, rg, metadata_body;
    int metadata_status;
    std::string keys_body;
    int want_requests;
    std::string want_error;  // "" for success
    std::string want_sub, want_rg;
  };
  const std::string ok_meta = R"({"compute":{"subscriptionId":"sub-1","resourceGroupName":"rg-1"}})";
  const std::string ok_keys = json{{"keys", {{{"keyName", "key1"}, {"value", kKey}}}}}.dump();
  // In "both discovered" one request fills both fields. In "empty group asks again" the first
  // reply has no usable group, so a second request follows, and its empty group is then accepted:
  // 2 requests and an empty want_rg.
  const std::vector<Case> cases = {
      {"both given", "sub-0", "rg-0", ok_meta, 200, ok_keys, 0, "", "sub-0", "rg-0"},
      {"resource group given", "", "rg-0", ok_meta, 200, ok_keys, 1, "", "sub-1", "rg-0"},
      {"both discovered", "", "", ok_meta, 200, ok_keys, 1, "", "sub-1", "rg-1"},
      {"empty group asks again", "", "", R"({"compute":{"subscriptionId":"sub-1","resourceGroupName":""}})", 200,
       ok_keys, 2, "", "sub-1", ""},
      {"404 with a body", "", "rg-0", "no metadata here", 404, ok_keys, 1,
       "azure subscription id was not provided with the parameters and we failed to discover it from the metadata "
       "server; reason: failed to do HTTP request to discover Subscription ID; reason: no metadata here",
       "", ""},
      {"no compute", "", "rg-0", R"({"network":{}})", 200, ok_keys, 1,
       "azure subscription id was not provided with the parameters and we failed to discover it from the metadata "
       "server; reason: the instance metadata reply has no \"compute\" object",
       "", ""},
      {"group missing from compute", "sub-0", "", R"({"compute":{"subscriptionId":"s"}})", 200, ok_keys, 1,
       "azure resource group was not provided with the parameters and we failed to discover it from the metadata "
       "server; reason: could not find resource group name from metadata server",
       "", ""},
      {"no keys", "sub-0", "rg-0", ok_meta, 200, R"({"keys":[]})", 0,
       "the storage account devstoreaccount1 has no keys", "", ""},
      {"empty first key", "sub-0", "rg-0", ok_meta, 200, R"({"keys":[{"keyName":"key1","value":""}]})", 0,
       "the first key of the storage account devstoreaccount1 is empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAzure fake;
    fake.metadata_body = c.metadata_body;
    fake.metadata_status = c.metadata_status;
    fake.keys_body = c.keys_body;
    fake.Start();
    // Init builds the blob client without calling the blob service, so nothing has to listen at
    // this address.
    auto sink = NewSink(base::Logger::NewNop(), Params(c.sub, c.rg), Endpoints(fake, "http://127.0.0.1:1/devstoreaccount1"));
    auto st = sink->Init();
    // Compared before the error branch so that failing cases are counted too: the 404 case expects
    // 1, meaning that this reply is not retried.
    EXPECT_EQ(fake.metadata_requests, c.want_requests);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(sink->params().subscriptionId, c.want_sub);
    EXPECT_EQ(sink->params().resourceGroup, c.want_rg);
    // For the case with an empty group the expected path contains "/resourceGroups//providers/",
    // which the fake's pattern still matches.
    EXPECT_EQ(fake.listed_path, "/subscriptions/" + c.want_sub + "/resourceGroups/" + c.want_rg +
                                    "/providers/Microsoft.Storage/storageAccounts/devstoreaccount1/listKeys");
    EXPECT_EQ(fake.bearer, "Bearer mi-token");
  }
}

// A service principal's certificate: a self-signed certificate and its key in
// a PKCS#12 file under a password.
struct ServicePrincipalCertificate {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;

  // The shared pointers carry OpenSSL's own free functions as deleters. With rsa false the key is
  // a P-256 one, for the case where the authoriser has to refuse a key that is not RSA.
  explicit ServicePrincipalCertificate(bool rsa = true)
      : key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free), cert(X509_new(), X509_free) {
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    // Valid from now for one hour, given as offsets in seconds from the current time.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("backup-agent"), -1, -1,
                               0);
    // Issuer equal to subject is what makes the certificate self-signed.
    X509_set_issuer_name(cert.get(), name);
    // Signing comes last because the signature covers the fields set above; a later change would
    // invalidate it.
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }

  // Returns void because the ASSERT macros leave the function with a plain return. A failure in
  // here therefore does not stop the calling test by itself.
  void WritePkcs12(const std::string& path, const char* password) const {
    // The zeros leave encryption, iteration counts and key type at the library's defaults, and the
    // null pointer means that no further certificates are included.
    PKCS12* p12 = PKCS12_create(password, "backup-agent", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0);
    ASSERT_NE(p12, nullptr);
    // A null pointer tells i2d_PKCS12 to allocate the output itself, which is why OPENSSL_free
    // releases it below.
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    ASSERT_GT(n, 0);
    WriteFile(path, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
  }

  // Returns the raw 20 bytes of the SHA-1 digest, not hex, to match what the token handler gets
  // from decoding "x5t".
  std::string Sha1Thumbprint() const {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert.get(), EVP_sha1(), md, &n);
    return std::string(reinterpret_cast<char*>(md), n);
  }
};

// The tenant's token endpoint: answers with a token naming the credential it
// accepted, and takes a client assertion only when it is signed by the
// certificate's key and names the certificate and this client as the platform
// documents.
void ServeTenantTokens(FakeAzure& fake, const ServicePrincipalCertificate& sp, std::vector<std::string>& problems) {
  // The handler holds references, so all three arguments must outlive the server. Deviations are
  // collected in `problems` instead of being asserted on the server thread, and the test reads
  // them once Init has returned.
  fake.server.server().Post("/tenant-1/oauth2/token", [&fake, &sp, &problems](const httplib::Request& q,
                                                                               httplib::Response& res) {
    auto param = [&](const char* k) { return q.get_param_value(k); };
    auto reply = [&](const std::string& token) {
      res.set_content(json{{"access_token", token}, {"expires_in", "3600"}}.dump(), "application/json");
    };
    // The resource asked for is the management endpoint with a slash at its end, here the fake's
    // own URL.
    if (param("resource") != fake.server.url() + "/") problems.push_back("resource " + param("resource"));
    // The user's grant has its own type, so it is answered before the check that requires client
    // credentials.
    if (param("grant_type") == "password") return reply("user-token");
    if (param("grant_type") != "client_credentials" || param("client_id") != "app-1") {
      res.status = 400;
      return;
    }
    // A secret and a certificate share the grant type client_credentials; the presence of
    // client_secret tells them apart. What remains below has to be an assertion.
    if (!param("client_secret").empty()) return reply("secret-token");
    if (param("client_assertion_type") != "urn:ietf:params:oauth:client-assertion-type:jwt-bearer") {
      problems.push_back("client_assertion_type " + param("client_assertion_type"));
    }
    // The public key comes from the certificate, so an assertion signed with any other key fails
    // the check.
    const auto jwt = testing::DecodeJwt(param("client_assertion"), X509_get0_pubkey(sp.cert.get()));
    const int64_t now = std::time(nullptr);
    const json& h = jwt.header;
    const json& c = jwt.claims;
    if (!jwt.signature_ok) problems.push_back("signature");
    // The is_object test has to come first, because value() throws on JSON that is not an object.
    // "x5t" carries the thumbprint in base64url and is compared after decoding.
    if (!h.is_object() || h.value("alg", "") != "RS256" || h.value("typ", "") != "JWT" ||
        testing::Base64UrlDecode(h.value("x5t", "")) != sp.Sha1Thumbprint()) {
      problems.push_back("header " + h.dump());
    }
    // The audience is the token endpoint itself, while issuer and subject are both the client.
    // With now = 1000, nbf may be at most 1005, which allows a few seconds of clock difference,
    // and exp must lie above 1000 and not beyond 4600. An empty "jti" is a problem too.
    if (!c.is_object() || c.value("aud", "") != fake.server.url() + "/tenant-1/oauth2/token" ||
        c.value("iss", "") != "app-1" || c.value("sub", "") != "app-1" || c.value("jti", "").empty() ||
        !(c.value("nbf", int64_t{0}) <= now + 5 && now < c.value("exp", int64_t{0}) &&
          c.value("exp", int64_t{0}) <= now + 3600)) {
      problems.push_back("claims " + c.dump());
    }
    // Only a bad signature is refused. Wrong headers or claims still earn a token, and the test
    // fails on the entry in `problems`, which says more than a 401 would.
    if (!jwt.signature_ok) {
      res.status = 401;
      return;
    }
    reply("cert-token");
  });
}

// Each environment also contains the credentials that rank below the expected one, so the bearer
// token seen by listKeys proves the order of preference and not just that a credential works.
TEST(AzureCredentialTest, EnvironmentChoosesTheCredential) {
  TempDir dir;
  ServicePrincipalCertificate sp;
  sp.WritePkcs12(dir / "sp.pfx", "pfx-pass");
  const std::map<std::string, std::string> tenant = {{"AZURE_TENANT_ID", "tenant-1"}, {"AZURE_CLIENT_ID", "app-1"}};
  const std::map<std::string, std::string> secret = {{"AZURE_CLIENT_SECRET", "s3cret"}};
  const std::map<std::string, std::string> cert = {{"AZURE_CERTIFICATE_PATH", dir / "sp.pfx"},
                                                   {"AZURE_CERTIFICATE_PASSWORD", "pfx-pass"}};
  const std::map<std::string, std::string> user = {{"AZURE_USERNAME", "ops@example.com"}, {"AZURE_PASSWORD", "pw"}};
  // insert keeps the first value of a repeated key, though the maps joined here share none.
  auto merge = [](std::initializer_list<std::map<std::string, std::string>> parts) {
    std::map<std::string, std::string> out;
    for (const auto& p : parts) out.insert(p.begin(), p.end());
    return out;
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want_bearer;
  };
  // The last case sets a client id alone. Without a tenant, secret or user that selects no service
  // principal, so the managed identity answers.
  const std::vector<Case> cases = {
      {"secret before certificate", merge({tenant, secret, cert, user}), "Bearer secret-token"},
      {"certificate before user", merge({tenant, cert, user}), "Bearer cert-token"},
      {"user", merge({tenant, user}), "Bearer user-token"},
      {"managed identity", merge({{{"AZURE_CLIENT_ID", "app-1"}}}), "Bearer mi-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the fake because locals are destroyed in reverse order: the server goes
    // first, while the list its handler refers to still exists.
    std::vector<std::string> problems;
    FakeAzure fake;
    ServeTenantTokens(fake, sp, problems);
    fake.Start();
    auto endpoints = Endpoints(fake, "http://127.0.0.1:1/devstoreaccount1");
    // The lambda owns a copy of the case's map, and a name not in it reads as unset, not as an
    // empty string.
    endpoints.endpoints.getenv = [env = c.env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    base::LogCapture log;
    auto sink = NewSink(log.logger(), Params("sub-0", "rg-0"), endpoints);
    auto st = sink->Init();
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(fake.bearer, c.want_bearer);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    // Searches everything logged during Init for the client secret, the file's password, an access
    // token and the account key.
    for (const auto& l : log.Lines()) {
      for (const char* secret_text : {"s3cret", "pfx-pass", "cert-token", kKey}) {
        EXPECT_EQ(l.find(secret_text), std::string::npos) << l;
      }
    }
  }
}

// Each case has to fail while the authoriser is being built, with an exact message that names the
// file but not its password.
TEST(AzureCredentialTest, ABadCertificateFailsInitWithoutItsSecret) {
  TempDir dir;
  ServicePrincipalCertificate sp;
  sp.WritePkcs12(dir / "sp.pfx", "pfx-pass");
  ServicePrincipalCertificate ec(/*rsa=*/false);
  ec.WritePkcs12(dir / "ec.pfx", "pfx-pass");
  // PEM text in place of the binary DER that a PKCS#12 file consists of.
  WriteFile(dir / "junk.pfx", "-----BEGIN CERTIFICATE-----\nnot der\n");
  const std::string sp_pfx = dir / "sp.pfx";
  struct Case {
    std::string name, path, password, tenant, want_error;
  };
  // An empty password gives the same message as a wrong one. An unreadable file, a file of another
  // format and a key of another type each have their own.
  const std::vector<Case> cases = {
      {"wrong password", sp_pfx, "guess", "tenant-1", "the password of the certificate file " + sp_pfx + " is wrong"},
      {"no password", sp_pfx, "", "tenant-1", "the password of the certificate file " + sp_pfx + " is wrong"},
      {"not PKCS#12", dir / "junk.pfx", "pfx-pass", "tenant-1",
       "the certificate file " + std::string(dir / "junk.pfx") + " is not a PKCS#12 file"},
      {"not an RSA key", dir / "ec.pfx", "pfx-pass", "tenant-1",
       "the private key of the certificate file " + std::string(dir / "ec.pfx") + " is not an RSA key"},
      {"no tenant", sp_pfx, "pfx-pass", "",
       "AZURE_CERTIFICATE_PATH is set but AZURE_TENANT_ID or AZURE_CLIENT_ID is not"},
      // The cause follows the file's name.
      {"missing file", dir / "missing.pfx", "pfx-pass", "tenant-1",
       "failed to read the certificate file " + std::string(dir / "missing.pfx") + "; reason: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAzure fake;
    fake.Start();
    auto endpoints = Endpoints(fake, "http://127.0.0.1:1/devstoreaccount1");
    endpoints.endpoints.getenv = [&c](const std::string& k) -> std::optional<std::string> {
      // For "no tenant" this returns an empty string, not nullopt, and the expected message treats
      // the variable as not set.
      if (k == "AZURE_TENANT_ID") return c.tenant;
      if (k == "AZURE_CLIENT_ID") return "app-1";
      if (k == "AZURE_CERTIFICATE_PATH") return c.path;
      if (k == "AZURE_CERTIFICATE_PASSWORD") return c.password;
      return std::nullopt;
    };
    auto sink = NewSink(base::Logger::NewNop(), Params("sub-0", "rg-0"), endpoints);
    auto st = sink->Init();
    ASSERT_FALSE(st.ok());
    const std::string text = st.error().Text();
    // The missing file's message ends in a cause that comes from the system, so only the text
    // before it is compared.
    if (c.want_error.ends_with("reason: ")) {
      EXPECT_TRUE(text.starts_with(c.want_error)) << text;
    } else {
      EXPECT_EQ(text, c.want_error);
    }
    // Searching for an empty string succeeds at position 0, so the case without a password has to
    // be left out.
    if (!c.password.empty()) {
      EXPECT_EQ(text.find(c.password), std::string::npos) << text;
    }
    // The subscription and group are given, so listKeys would be the next request after the
    // authoriser; an empty path shows that Init stopped before it.
    EXPECT_EQ(fake.listed_path, "") << "no request is made with a bad certificate";
  }
}

// A listing cut short must not pass for a complete one: a restore would otherwise miss files and
// still report success.
TEST(AzureFakeBlobTest, AFailedSecondListingPageFailsTheOperation) {
  FakeAzure fake;
  std::atomic<int> pages{0};
  // The endpoint is path-style, so the account is the first path element and the container the
  // second. The route is added before Start.
  fake.server.server().Get("/devstoreaccount1/backups", [&](const httplib::Request& q, httplib::Response& res) {
    ++pages;
    // Only the first request comes without a marker. Its reply names "m2" as the next one, which
    // sends the client back for a second page.
    if (q.get_param_value("marker").empty()) {
      res.set_content("<EnumerationResults><Blobs><Blob><Name>p/1/a</Name></Blob></Blobs><NextMarker>m2</NextMarker>"
                      "</EnumerationResults>",
                      "application/xml");
      return;
    }
    // The client retries a 500. The second page is tried three times, which together with the
    // first page makes the 4 requests expected at the end.
    res.status = 500;
    res.set_content("<Error><Code>InternalError</Code><Message>boom</Message></Error>", "application/xml");
  });
  fake.Start();
  auto sink = NewSink(base::Logger::NewNop(), Params("s", "r"), Endpoints(fake, fake.server.url() + "/devstoreaccount1"));
  ASSERT_TRUE(sink->Init().ok());
  TempDir dir;
  // The first page did list p/1/a, yet the copy has to fail with the listing's error and not go on
  // with that one name.
  auto st = sink->CopyToLocal(Bg(), "p/1", dir / "out");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "failed to list blobs of container backups with prefix p/1; reason: ListBlobs: RESPONSE 500, ERROR CODE: "
            "InternalError, boom");
  EXPECT_EQ(pages, 4);  // the first page, then the second with its retries
}

// Gives each test a new container on the emulator and an initialised sink over it, while metadata,
// tokens and keys still come from the local fake. `sink` is declared last, so it is destroyed
// before the logger and the fake.
class AzuriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ep = std::getenv("MERROW_TEST_AZURE_BLOB_ENDPOINT");
    // Skipping in SetUp keeps the test body from running, so the bodies can rely on `sink` being
    // set.
    if (ep == nullptr || *ep == '\0') GTEST_SKIP() << "MERROW_TEST_AZURE_BLOB_ENDPOINT is not set";
    endpoint = ep;
    fake.Start();
    // The process id and a counter keep names apart between tests and between processes sharing
    // one emulator, as in "c4242x1" and then "c4242x2".
    static std::atomic<int> n{0};
    container = "c" + std::to_string(::getpid()) + "x" + std::to_string(++n);
    // Create the container, signed with the current date.
    http::Request req;
    req.method = "PUT";
    req.url = endpoint + "/" + container + "?restype=container";
    char buf[64];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // The date is signed and sent as GMT, so it has to be UTC and not local time.
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // The signature has to describe the request exactly as sent: the path with the account first,
    // the query parameter from the URL and a length of 0. The call adds its headers to `req`, so
    // it comes before Do.
    ASSERT_TRUE(azure::SignSharedKey(req.headers, "PUT", kAccount, "/devstoreaccount1/" + container,
                                     {{"restype", "container"}}, 0, kKey, buf)
                    .ok());
    http::Client client{http::ClientOptions{.sleeper = base::RealSleeper()}};
    auto r = client.Do(Bg(), req);
    // 201 means that the container was created; a container left over under this name would not
    // give it.
    ASSERT_TRUE(r.ok() && r->status == 201) << (r.ok() ? r->body : r.error().Text());
    sink = NewSink(log.logger(), Params("s", "r", container), Endpoints(fake, endpoint));
    auto st = sink->Init();
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }

  std::string endpoint, container;
  FakeAzure fake;
  TempDir dir;
  base::LogCapture log;
  std::unique_ptr<AzureSink> sink;
};

// Takes one backup through upload, read, restore and delete, next to a neighbour whose name begins
// with the same characters.
TEST_F(AzuriteTest, RoundTripWithMarkersAndDelete) {
  const std::string src = dir / "node";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  WriteFile(src + "/BACKUP-7.ctl", "ctl");
  // An empty file covers size 0, for which there is no byte range to fetch.
  WriteFile(src + "/empty", "");
  agent_state::Backup b;
  b.Id = 7;
  const std::string target = GetVireloBackupSinkBaseTarget(*sink, b, 1);
  ASSERT_TRUE(sink->CopyFilesToRemoteRecursive(Bg(), src, target).ok());
  // An empty blob whose name ends in "/" serves as the folder marker. The restore has to pass over
  // it, while the delete has to remove it.
  StringReader marker("");
  ASSERT_TRUE(sink->CopyToRemote(Bg(), marker, "p/7/virelo/1/LCP/").ok());
  // "p/70" begins with the text "p/7" but belongs to another backup, so it has to survive the
  // deletes below.
  StringReader other("other");
  ASSERT_TRUE(sink->CopyToRemote(Bg(), other, "p/70/metadata.json").ok());

  EXPECT_EQ(*sink->CatRemoteFile(Bg(), target + "/BACKUP-7.ctl"), "ctl");
  const std::string dst = dir / "restore";
  ASSERT_TRUE(sink->CopyToLocal(Bg(), target, dst).ok());
  EXPECT_EQ(ReadFile(dst + "/BACKUP-7.ctl"), "ctl");
  EXPECT_EQ(ReadFile(dst + "/empty"), "");
  EXPECT_NE(::access((dst + "/LCP").c_str(), F_OK), 0) << "a folder marker is not downloaded";

  auto missing = sink->CatRemoteFile(Bg(), "p/7/nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("BlobNotFound"), std::string::npos) << missing.error().Text();

  ASSERT_TRUE(sink->DeleteRemote(Bg(), GetBackupSinkBaseTarget(*sink, b)).ok());
  // The three are BACKUP-7.ctl, the empty file and the folder marker; p/70/metadata.json is not
  // among them.
  EXPECT_TRUE(log.Contains("Deleted 3 objects from devstoreaccount1/" + container + ":p/7"));
  // An empty prefix is treated differently by the two operations: copying from it is an error,
  // since a restore of nothing helps nobody, while deleting it again succeeds with a count of 0.
  auto st = sink->CopyToLocal(Bg(), "p/7", dir / "again");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "nothing to copy from " + container + " with prefix p/7");
  EXPECT_EQ(*sink->CatRemoteFile(Bg(), "p/70/metadata.json"), "other");
  ASSERT_TRUE(sink->DeleteRemote(Bg(), "p/7").ok());
  EXPECT_TRUE(log.Contains("Deleted 0 objects from devstoreaccount1/" + container + ":p/7"));
  // The captured log covers Init as well, where the key was fetched.
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
}

// Names that need percent-encoding: the request goes to the encoded path,
// and the signature must cover that same path.
TEST_F(AzuriteTest, NamesThatNeedEncodingRoundTrip) {
  testing::ExpectAwkwardNamesRoundTrip(*sink, dir.path());
}

TEST_F(AzuriteTest, LargeFilesMoveInBlocks) {
  // 300 MiB + 1 byte: above the single-request limit, moved in 4 MiB blocks, 3 at a time.
  const int64_t size = 300 * 1024 * 1024 + 1;
  // Starts as all zero bytes, with a few changed below, which is far quicker than filling 300 MiB
  // at random.
  std::string data(static_cast<size_t>(size), '\0');
  std::mt19937 rng(5);
  // One random byte in every 4096 puts 1024 of them into each 4 MiB block, so swapped or repeated
  // blocks would show in the comparison. The fixed seed gives the same data on each run.
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(rng());
  // 300 MiB fill exactly 75 blocks, so this byte is alone in the 76th. Its value differs from the
  // zero filling, which makes a lost last block visible.
  data.back() = 'Z';
  WriteFile(dir / "big", data);
  ASSERT_TRUE(sink->CopyFileToRemote(Bg(), dir / "big", "p/9/big").ok());
  // The source names the blob itself and not a folder above it; the file then lands in the
  // destination under its last name element, as out/big.
  ASSERT_TRUE(sink->CopyToLocal(Bg(), "p/9/big", dir / "out").ok());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print both 300 MiB strings on a
  // mismatch.
  EXPECT_TRUE(ReadFile(dir / "out/big") == data);
}

// The empty target stands for the fixture's own container. A missing container has to be a
// successful call with the value false, not an error.
TEST_F(AzuriteTest, PingTarget) {
  EXPECT_TRUE(*sink->PingTarget(""));
  auto no = sink->PingTarget("missing-container");
  ASSERT_TRUE(no.ok()) << no.error().Text();
  EXPECT_FALSE(*no);
}

// The blob service's refusals carry their status and error code as the
// error's kind, from the reply's XML or, for a reply without a body (HEAD),
// from its x-ms-error-code header.
TEST_F(AzuriteTest, RefusalsCarryTheServiceErrorCode) {
  // Uses the blob client directly, as the sink would hide these replies: PingTarget turns the
  // missing container into false, and DeleteRemote lists first and so sends no delete for a name
  // that does not exist.
  azure::BlobClient client(std::make_shared<http::Client>(http::ClientOptions{.sleeper = base::RealSleeper()}), endpoint, kAccount, kKey, container);
  // Accepts both a Status and a Result, and gives an empty optional when the call succeeded.
  auto failure = [](const auto& r) { return r.ok() ? std::optional<base::Error>() : r.error(); };
  struct Case {
    const char* what;
    std::optional<base::Error> err;
    const char* code;
  };
  // The three requests are sent while this array is being built, before the loop checks any of
  // them.
  const Case cases[] = {
      {"HEAD of a missing container", failure(client.ContainerProperties(Bg(), container + "-missing")),
       "ContainerNotFound"},
      {"HEAD of a missing blob", failure(client.Properties(Bg(), "no/such/blob")), "BlobNotFound"},
      {"DELETE of a missing blob", failure(client.Delete(Bg(), "no/such/blob")), "BlobNotFound"},
  };
  for (const Case& c : cases) {
    // An empty optional here means that the service accepted a request it should have refused.
    ASSERT_TRUE(c.err) << c.what;
    const auto* kind = c.err->As<azure::ServiceError>();
    ASSERT_NE(kind, nullptr) << c.what << ": " << c.err->Text();
    EXPECT_EQ(kind->status, 404) << c.what;
    EXPECT_EQ(kind->code, c.code) << c.what;
  }
}

}  // namespace azure_sink_test
}  // namespace merrow::sinks
