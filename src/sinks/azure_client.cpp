/*
 * Talks to Azure for the sinks: it obtains bearer tokens, looks up the host's subscription,
 * fetches a storage account's key and moves blobs. The environment decides which token source is
 * built, and such an authorizer serves the management call that returns the first account key. The
 * blob client needs no token: each of its operations fills in a Call, and Send encodes the URL,
 * signs the request with the account key and sends it. Large uploads and downloads are split into
 * parts that run in parallel over the same client. Failed blob replies become errors that carry
 * the status and the service's code.
 */
#include "sinks/azure_client.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>
#include <ctime>

#include "base/format.h"
#include "base/fs.h"
#include "base/parallel.h"
#include "base/scope_guard.h"
#include "base/strconv.h"
#include "sinks/access_token.h"

namespace merrow::sinks::azure {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;
constexpr base::Duration kMetadataLimit = 30s;
// A token is renewed once two minutes or less remain, so one reused from the cache has more than
// that left for the request it is put on.
constexpr base::Duration kExpiryWindow = 2min;
// A client assertion is good for this long after it is made.
constexpr std::chrono::seconds kAssertionLifetime = 10min;

// A getenv function in the endpoints replaces the process environment entirely: when it reports a
// name as unset, std::getenv is not asked.
std::optional<std::string> Env(const Endpoints& e, const std::string& name) {
  if (e.getenv) return e.getenv(name);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Unset and empty come out the same, so a variable set to an empty text does not select a
// credential in NewAuthorizerFromEnvironment.
std::string EnvOr(const Endpoints& e, const std::string& name) { return Env(e, name).value_or(""); }

// A token from a JSON reply with "access_token" and "expires_in" (text or number).
class CachedToken : public Authorizer {
 public:
  CachedToken(std::shared_ptr<http::Client> client, std::string source)
      : client_(std::move(client)), cache_("an Azure token", std::move(source), kExpiryWindow) {}
  // Fetch runs while the cache holds its lock, which limits an authorizer to one token request at
  // a time. An implementation of Fetch must not call Token on the same object.
  base::Result<std::string> Token(const base::ContextPtr& ctx) override {
    return cache_.Get([&] { return Fetch(ctx); });
  }

 protected:
  virtual base::Result<http::Response> Fetch(const base::ContextPtr& ctx) = 0;
  std::shared_ptr<http::Client> client_;

 private:
  http::AccessTokenCache cache_;
};

// Client secret or user name and password, at the tenant's token endpoint.
class AadToken : public CachedToken {
 public:
  AadToken(std::shared_ptr<http::Client> client, std::string url, std::vector<std::pair<std::string, std::string>> form,
           std::string source)
      : CachedToken(std::move(client), std::move(source)), url_(std::move(url)), form_(std::move(form)) {}

 protected:
  base::Result<http::Response> Fetch(const base::ContextPtr& ctx) override {
    return http::PostForm(*client_, ctx, url_, form_);
  }

 private:
  std::string url_;
  std::vector<std::pair<std::string, std::string>> form_;
};

// A service principal's certificate: each token request carries a client
// assertion signed with the certificate's key, naming the certificate by its
// SHA-1 thumbprint.
class CertificateToken : public CachedToken {
 public:
  CertificateToken(std::shared_ptr<http::Client> client, std::string url, std::string client_id, std::string resource,
                   http::JwtSigner signer, std::string thumbprint)
      : CachedToken(std::move(client), "the service principal's certificate"),
        url_(std::move(url)),
        client_id_(std::move(client_id)),
        resource_(std::move(resource)),
        signer_(std::move(signer)),
        thumbprint_(std::move(thumbprint)) {}

 protected:
  base::Result<http::Response> Fetch(const base::ContextPtr& ctx) override {
    // nbf and exp are Unix seconds, so this takes the wall clock, unlike the steady clock of the
    // token cache.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    unsigned char id[16];
    // The 16 random bytes become 32 hex digits for jti, giving each assertion an id of its own.
    // Without randomness no request is sent.
    if (RAND_bytes(id, sizeof id) != 1) return base::Error("no random bytes for the client assertion's id");
    json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"x5t", http::Base64Url(thumbprint_)}};
    // The audience is the token endpoint itself, and issuer and subject are both the client id.
    // With now = 1000 the assertion holds from 1000 to 1600.
    json claims = {{"aud", url_},       {"iss", client_id_},    {"sub", client_id_},
                   {"jti", base::HexEncode(id, sizeof id)}, {"nbf", now}, {"exp", now + kAssertionLifetime.count()}};
    auto assertion = signer_.Sign(header.dump(), claims.dump());
    if (!assertion.ok()) return assertion.error();
    return http::PostForm(*client_, ctx, url_,
                          {{"grant_type", "client_credentials"},
                           {"client_id", client_id_},
                           {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                           {"client_assertion", *assertion},
                           {"resource", resource_}});
  }

 private:
  std::string url_, client_id_, resource_;
  http::JwtSigner signer_;
  std::string thumbprint_;  // SHA-1 of the certificate's DER form
};

// The private key and the certificate of a PKCS#12 file. Neither the password
// nor anything read from the file goes into an error.
struct Certificate {
  http::JwtSigner signer;
  std::string thumbprint;  // SHA-1 of the certificate's DER form
};

// Works from the outside in: reads the file, decodes the PKCS#12 frame, checks the password
// against the MAC, then unpacks key and certificate. The returned signer has its own reference to
// the key, so it stays valid after the owners here release theirs.
base::Result<Certificate> ReadCertificate(const std::string& path, const std::string& password) {
  auto data = base::ReadWholeFile(path);
  if (!data.ok()) return base::Errorf("failed to read the certificate file %s; reason: %w", path, data.error());
  // d2i_PKCS12 moves the pointer it is given, so it gets this separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(data->data());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data->size())),
                                                      PKCS12_free);
  // Empties this thread's OpenSSL error queue on each way out from here, so a failed decode does
  // not show up in a later, unrelated call.
  base::ScopeGuard clear([] { ERR_clear_error(); });
  if (p12 == nullptr) return base::Errorf("the certificate file %s is not a PKCS#12 file", path);
  // Checking the MAC first tells a wrong password apart from a file that cannot be decoded; both
  // would otherwise end as one failed parse. A file without a MAC goes straight to the parse.
  if (PKCS12_mac_present(p12.get()) == 1) {
    const int len = static_cast<int>(password.size());
    // Files without a password come in two forms, one keyed with an empty text and one with no
    // password at all, so an empty password is tried both ways.
    bool ok = PKCS12_verify_mac(p12.get(), password.c_str(), len) == 1 ||
              (password.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1);
    if (!ok) return base::Errorf("the password of the certificate file %s is wrong", path);
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int parsed = PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &chain);
  // Ownership is taken before the result is checked, so the early returns below free whatever was
  // unpacked. The chain plays no part in signing and is freed at once.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_owner(key, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert_owner(cert, X509_free);
  sk_X509_pop_free(chain, X509_free);
  if (parsed != 1) return base::Errorf("the certificate file %s cannot be decoded", path);
  if (key == nullptr) return base::Errorf("the certificate file %s holds no private key", path);
  if (cert == nullptr) return base::Errorf("the certificate file %s holds no certificate for its private key", path);
  // CertificateToken declares its assertions as RS256, which a key of another type could not
  // produce.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return base::Errorf("the private key of the certificate file %s is not an RSA key", path);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  // The x5t header field is defined as the SHA-1 of the DER certificate, so this hash is set by
  // the format. The raw digest is kept, not its hex form.
  if (X509_digest(cert, EVP_sha1(), md, &md_len) != 1) {
    return base::Errorf("the certificate of %s has no thumbprint", path);
  }
  return Certificate{http::JwtSigner(key, "the private key of the certificate file " + path),
                     std::string(reinterpret_cast<const char*>(md), md_len)};
}

// Needs no secret from the environment: the host's metadata endpoint issues the token for the
// identity assigned to the machine.
class ManagedIdentityToken : public CachedToken {
 public:
  ManagedIdentityToken(std::shared_ptr<http::Client> client, std::string url)
      : CachedToken(std::move(client), "the managed identity"), url_(std::move(url)) {}

 protected:
  base::Result<http::Response> Fetch(const base::ContextPtr& ctx) override {
    http::Request req;
    req.url = url_;
    // The metadata service refuses requests without this header.
    req.headers = {{"Metadata", "true"}};
    req.idempotent = true;
    req.bypass_proxy = true;
    req.timeout = kMetadataLimit;
    return client_->Do(ctx, req);
  }

 private:
  std::string url_;
};

std::string JsonText(const json& v) {
  // Values are turned into text in their plain form (a text without quotes).
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return v.dump();
}

}  // namespace

// Picks the number of parallel transfers from the size alone. Upper bounds are inclusive: 100 MiB
// gives 1, one byte more gives 2, and anything above 200 GiB gives 10.
uint16_t GetUploadDownloadParallelism(int64_t size) {
  struct Step {
    int64_t upto;
    uint16_t parallelism;
  };
  static const Step steps[] = {{100 * kMiB, 1}, {300 * kMiB, 2}, {1 * kGiB, 3},   {4 * kGiB, 4},   {10 * kGiB, 5},
                               {30 * kGiB, 6},  {60 * kGiB, 7},  {120 * kGiB, 8}, {200 * kGiB, 9}};
  // The first bound that fits wins, so the steps must stay in rising order.
  for (const auto& s : steps) {
    if (size <= s.upto) return s.parallelism;
  }
  return 10;
}

// The first choice that is set wins: client secret, certificate, user name with password, then
// managed identity. No token is requested here, so a credential that the service rejects shows up
// at the first Token call.
base::Result<std::shared_ptr<Authorizer>> NewAuthorizerFromEnvironment(const Endpoints& e,
                                                                       std::shared_ptr<http::Client> client) {
  const std::string resource = e.management + "/";
  const std::string tenant = EnvOr(e, "AZURE_TENANT_ID");
  const std::string id = EnvOr(e, "AZURE_CLIENT_ID");
  if (!EnvOr(e, "AZURE_CLIENT_SECRET").empty()) {
    // A half-configured service principal is an error rather than a reason to try the next source,
    // which could log in as a different identity.
    if (tenant.empty() || id.empty()) return base::Error("AZURE_CLIENT_SECRET is set but AZURE_TENANT_ID or AZURE_CLIENT_ID is not");
    return std::shared_ptr<Authorizer>(std::make_shared<AadToken>(
        client, e.login + "/" + http::UriEncode(tenant, false) + "/oauth2/token",
        std::vector<std::pair<std::string, std::string>>{{"grant_type", "client_credentials"},
                                                         {"client_id", id},
                                                         {"client_secret", EnvOr(e, "AZURE_CLIENT_SECRET")},
                                                         {"resource", resource}},
        "the service principal's client secret"));
  }
  if (const std::string path = EnvOr(e, "AZURE_CERTIFICATE_PATH"); !path.empty()) {
    if (tenant.empty() || id.empty()) {
      return base::Error("AZURE_CERTIFICATE_PATH is set but AZURE_TENANT_ID or AZURE_CLIENT_ID is not");
    }
    // The file is read once, here; a certificate replaced on disk takes effect when a new
    // authorizer is built.
    auto cert = ReadCertificate(path, EnvOr(e, "AZURE_CERTIFICATE_PASSWORD"));
    if (!cert.ok()) return cert.error();
    return std::shared_ptr<Authorizer>(std::make_shared<CertificateToken>(
        client, e.login + "/" + http::UriEncode(tenant, false) + "/oauth2/token", id, resource,
        std::move(cert->signer), std::move(cert->thumbprint)));
  }
  // A user name without a password is no error, unlike the incomplete settings above: the
  // condition fails and the managed identity is used. A missing tenant is allowed too and becomes
  // "common".
  if (!EnvOr(e, "AZURE_USERNAME").empty() && !EnvOr(e, "AZURE_PASSWORD").empty()) {
    if (id.empty()) return base::Error("AZURE_USERNAME is set but AZURE_CLIENT_ID is not");
    return std::shared_ptr<Authorizer>(std::make_shared<AadToken>(
        client, e.login + "/" + http::UriEncode(tenant.empty() ? "common" : tenant, false) + "/oauth2/token",
        std::vector<std::pair<std::string, std::string>>{{"grant_type", "password"},
                                                         {"client_id", id},
                                                         {"username", EnvOr(e, "AZURE_USERNAME")},
                                                         {"password", EnvOr(e, "AZURE_PASSWORD")},
                                                         {"resource", resource}},
        "the user's credentials"));
  }
  std::string url = e.imds + "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=" +
                    http::UriEncode(resource, false);
  // A client id picks one identity on a machine that has several assigned.
  if (!id.empty()) url += "&client_id=" + http::UriEncode(id, false);
  return std::shared_ptr<Authorizer>(std::make_shared<ManagedIdentityToken>(client, url));
}

// Returns the subscription id first and the resource group second; both are strings, so the
// compiler does not catch a swap.
base::Result<std::pair<std::string, std::string>> DiscoverAzureAccountMetadata(http::Client& client,
                                                                              const std::string& imds_endpoint) {
  http::Request req;
  req.url = imds_endpoint + "/metadata/instance?api-version=2021-02-01";
  req.headers = {{"Metadata", "true"}};
  req.bypass_proxy = true;
  req.timeout = kMetadataLimit;
  req.idempotent = true;
  // No caller context reaches this request, so nothing outside can cancel it and the timeout set
  // above is its limit.
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    return base::Errorf("failed to do HTTP request to discover Subscription ID; reason: %s", resp->body);
  }
  auto j = json::parse(resp->body, nullptr, false);
  if (j.is_discarded()) return base::Error("the instance metadata reply is not JSON");
  if (!j.is_object()) return base::Error("the instance metadata reply is not a JSON object");
  if (!j.contains("compute") || !j["compute"].is_object()) {
    return base::Error("the instance metadata reply has no \"compute\" object");
  }
  const json& compute = j["compute"];
  if (!compute.contains("subscriptionId")) return base::Error("could not find subscription id from metadata server");
  if (!compute.contains("resourceGroupName")) {
    return base::Error("could not find resource group name from metadata server");
  }
  return std::make_pair(JsonText(compute["subscriptionId"]), JsonText(compute["resourceGroupName"]));
}

base::Result<std::string> ListFirstAccountKey(const base::ContextPtr& ctx, http::Client& client, Authorizer& auth,
                                              const std::string& management_endpoint, const std::string& subscription,
                                              const std::string& resource_group, const std::string& account) {
  auto token = auth.Token(ctx);
  if (!token.ok()) return token.error();
  http::Request req;
  req.method = "POST";
  req.url = management_endpoint + "/subscriptions/" + http::UriEncode(subscription, false) + "/resourceGroups/" +
            http::UriEncode(resource_group, false) + "/providers/Microsoft.Storage/storageAccounts/" +
            http::UriEncode(account, false) + "/listKeys?api-version=2017-10-01";
  req.headers = {{"Authorization", "Bearer " + *token}};
  // listKeys is a POST but changes nothing, so it can be repeated.
  req.idempotent = true;
  auto resp = client.Do(ctx, req);
  if (!resp.ok()) return resp.error();
  // Parsed before the status is looked at, because an error reply is JSON too and supplies Code
  // and Message. If it is not JSON, both stay empty and the status is still reported.
  auto j = json::parse(resp->body, nullptr, false);
  if (!resp->Ok()) {
    std::string code, message;
    if (!j.is_discarded() && j.is_object() && j.contains("error") && j["error"].is_object()) {
      code = JsonText(j["error"].value("code", json("")));
      message = JsonText(j["error"].value("message", json("")));
    }
    return base::Errorf("storage.AccountsClient#ListKeys: Failure responding to request: StatusCode=%d Code=%q Message=%q",
                        resp->status, code, message);
  }
  if (j.is_discarded() || !j.is_object() || !j.contains("keys") || !j["keys"].is_array() || j["keys"].empty()) {
    return base::Errorf("the storage account %s has no keys", account);
  }
  const json& first = j["keys"][0];
  std::string value = first.is_object() && first.contains("value") && first["value"].is_string()
                          ? first["value"].get<std::string>()
                          : "";
  // An empty key would only fail later, with a 403 on every request.
  if (value.empty()) return base::Errorf("the first key of the storage account %s is empty", account);
  return value;
}

// Implements the Shared Key scheme: appends the date and version headers, builds the text to sign
// from method, headers and resource, and appends the Authorization header. Headers to be signed
// must already be in the list. The query pairs are passed plain, while resource_path is passed
// encoded as it is sent.
base::Status SignSharedKey(std::vector<std::pair<std::string, std::string>>& headers, std::string_view method,
                           const std::string& account, const std::string& resource_path,
                           const std::vector<std::pair<std::string, std::string>>& query, int64_t content_length,
                           const std::string& key, const std::string& date) {
  // Both are appended before the x-ms- headers are collected, because the service checks the
  // signature over those as well.
  headers.emplace_back("x-ms-date", date);
  headers.emplace_back("x-ms-version", "2020-10-02");
  // Names in the list are lowered for the comparison but the argument is not, so it has to be
  // lower case. A missing header gives an empty text, which keeps its line in the signed text.
  auto header = [&](const std::string& name) {
    for (const auto& [k, v] : headers) {
      if (base::Lower(k) == name) return v;
    }
    return std::string();
  };
  std::map<std::string, std::string> ms;
  for (const auto& [k, v] : headers) {
    std::string n = base::Lower(k);
    if (n.starts_with("x-ms-")) ms[n] = v;
  }
  std::string canonical_headers;
  for (const auto& [k, v] : ms) canonical_headers += k + ":" + v + "\n";
  // Names are lowered and sorted, and the values of a repeated name are sorted and joined with
  // commas. For restype=container and comp=list the resource gains a line comp:list, then a line
  // restype:container.
  std::map<std::string, std::vector<std::string>> q;
  for (const auto& [k, v] : query) q[base::Lower(k)].push_back(v);
  std::string canonical_resource = "/" + account + resource_path;
  for (auto& [k, vs] : q) {
    std::sort(vs.begin(), vs.end());
    std::string joined;
    for (const auto& v : vs) joined += (joined.empty() ? "" : ",") + v;
    canonical_resource += "\n" + k + ":" + joined;
  }
  // The order and number of lines are fixed by the scheme. A length of zero is written as empty,
  // and the empty line after content-type is the Date slot, left blank since x-ms-date carries the
  // time.
  const std::string to_sign = std::string(method) + "\n" + header("content-encoding") + "\n" +
                              header("content-language") + "\n" +
                              (content_length > 0 ? std::to_string(content_length) : "") + "\n" + header("content-md5") +
                              "\n" + header("content-type") + "\n" + "\n" + header("if-modified-since") + "\n" +
                              header("if-match") + "\n" + header("if-none-match") + "\n" +
                              header("if-unmodified-since") + "\n" + header("range") + "\n" + canonical_headers +
                              canonical_resource;
  std::string raw(key.size(), '\0');
  // Decoding gives three bytes for four characters and counts padding as zero bytes, which the
  // resize cuts off: a key of 88 characters ending in == decodes to 66 bytes, of which 64 remain.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()), reinterpret_cast<const unsigned char*>(key.data()),
                          static_cast<int>(key.size()));
  if (n < 0) return base::Error("the storage account key is not base64");
  raw.resize(static_cast<size_t>(n) - (key.ends_with("==") ? 2 : key.ends_with("=") ? 1 : 0));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), raw.data(), static_cast<int>(raw.size()), reinterpret_cast<const unsigned char*>(to_sign.data()),
       to_sign.size(), mac, &len);
  std::string sig(4 * ((len + 2) / 3) + 1, '\0');
  int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(sig.data()), mac, static_cast<int>(len));
  sig.resize(static_cast<size_t>(m));
  headers.emplace_back("Authorization", "SharedKey " + account + ":" + sig);
  return base::Ok();
}

// ---- blob service ----

namespace {

// Inclusive: a body of exactly this size still goes up in one PUT.
constexpr int64_t kSinglePutLimit = 256 * kMiB;
constexpr int64_t kBlockSize = 4 * kMiB;
constexpr int64_t kMaxBlocks = 50000;

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A window of another body.
class SliceBody : public http::Body {
 public:
  // Keeps a reference, so the body must outlive the slice. Upload reads slices of one body in
  // parallel and so relies on its ReadAt allowing concurrent calls.
  SliceBody(const http::Body& b, int64_t offset, int64_t length) : b_(b), offset_(offset), length_(length) {}
  int64_t Size() const override { return length_; }
  base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const override {
    if (offset >= length_) return size_t{0};
    // Cuts the read at the slice's end: with offset 8 and length 10, a read of 100 bytes at 6 asks
    // the body for 4 bytes at 14.
    return b_.ReadAt(offset_ + offset, buf, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length_ - offset)));
  }

 private:
  const http::Body& b_;
  int64_t offset_, length_;
};

}  // namespace

BlobClient::BlobClient(std::shared_ptr<http::Client> client, std::string endpoint, std::string account,
                       std::string key, std::string container)
    : client_(std::move(client)),
      endpoint_(std::move(endpoint)),
      account_(std::move(account)),
      key_(std::move(key)),
      container_(std::move(container)) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  // The search starts behind "://" so that its slashes do not count. A host followed by /name
  // gives the prefix /name, and a bare host leaves it empty.
  size_t scheme = endpoint_.find("://");
  size_t slash = endpoint_.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash != std::string::npos) path_prefix_ = endpoint_.substr(slash);
}

// Turns a Call into a signed request. A reply with an error status is handed back as a reply, so
// callers test Ok() on it as well as ok() on the result.
base::Result<http::Response> BlobClient::Send(const base::ContextPtr& ctx, const Call& call) {
  // The signature covers the path as it is sent, percent-encoded.
  std::string encoded = "/" + http::UriEncode(call.container, false);
  if (!call.blob.empty()) encoded += "/" + http::UriEncode(call.blob, true);
  // The signed path needs the endpoint's own prefix added, whereas endpoint_ already contains it
  // for the URL.
  const std::string path = path_prefix_ + encoded;
  const std::string url = endpoint_ + encoded;
  std::string query;
  // The URL gets the encoded pairs; signing gets the plain ones from call.query.
  for (const auto& [k, v] : call.query) query += (query.empty() ? "?" : "&") + http::UriEncode(k, false) + "=" + http::UriEncode(v, false);
  http::Request req;
  req.method = call.method;
  req.url = url + query;
  req.headers = call.headers;
  // Signing comes after the caller's headers are copied in. An x-ms- header added or changed later
  // would no longer match the signature.
  MERROW_RETURN_IF_ERROR(SignSharedKey(req.headers, call.method, account_, path, call.query,
                                       call.body ? call.body->Size() : 0, key_, HttpDate()));
  req.body = call.body;
  req.target = call.target;
  req.idempotent = true;
  req.timeout = call.timeout;
  return client_->Do(ctx, req);
}

base::Error BlobClient::ReplyError(std::string_view operation, const http::Response& resp) const {
  pugi::xml_document doc;
  // The result is not checked: on an empty or non-XML body the lookups find nothing and give empty
  // texts.
  doc.load_buffer(resp.body.data(), resp.body.size());
  std::string code = doc.child("Error").child("Code").text().get();
  // A reply without a body (HEAD) names its error only in this header.
  if (code.empty()) code = resp.Header("x-ms-error-code");
  std::string message = doc.child("Error").child("Message").text().get();
  std::string text = base::Sprintf("%s: RESPONSE %d, ERROR CODE: %s", operation, resp.status, code.empty() ? "(none)" : code);
  // The service puts the request id and time on further lines of its message, so the text is cut
  // at the first line break.
  if (!message.empty()) text += ", " + message.substr(0, message.find('\n'));
  return base::Error::WithKind(text, ServiceError{resp.status, code});
}

// Follows the pages until a reply has no NextMarker. An error on a later page drops the names
// gathered so far.
base::Result<std::vector<std::string>> BlobClient::List(const base::ContextPtr& ctx, const std::string& prefix) {
  std::vector<std::string> names;
  std::string marker;
  do {
    Call call;
    call.container = container_;
    call.query = {{"restype", "container"}, {"comp", "list"}};
    if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
    if (!marker.empty()) call.query.emplace_back("marker", marker);
    auto resp = Send(ctx, call);
    if (!resp.ok()) return resp.error();
    if (!resp->Ok()) return ReplyError("ListBlobs", *resp);
    pugi::xml_document doc;
    if (!doc.load_buffer(resp->body.data(), resp->body.size())) return base::Error("ListBlobs: the reply is not XML");
    auto root = doc.child("EnumerationResults");
    for (auto b : root.child("Blobs").children("Blob")) names.emplace_back(b.child("Name").text().get());
    marker = root.child("NextMarker").text().get();
  } while (!marker.empty());
  return names;
}

// Returns the blob's size, taken from the Content-Length of a HEAD reply; a reply without that
// header counts as 0.
base::Result<int64_t> BlobClient::Properties(const base::ContextPtr& ctx, const std::string& name) {
  Call call;
  call.method = "HEAD";
  call.container = container_;
  call.blob = name;
  auto resp = Send(ctx, call);
  if (!resp.ok()) return resp.error();
  if (!resp->Ok()) return ReplyError("GetProperties", *resp);
  std::string len = resp->Header("content-length");
  return len.empty() ? int64_t{0} : std::strtoll(len.c_str(), nullptr, 10);
}

// Stores a small body in one PUT; a larger one is staged as blocks in parallel and then committed
// with a list. Staged blocks do not become the blob's content until the commit, so a failure while
// staging leaves an existing blob as it was.
base::Status BlobClient::Upload(const base::ContextPtr& ctx, const std::string& name, const http::Body& body,
                                uint16_t parallelism) {
  const int64_t size = body.Size();
  if (size <= kSinglePutLimit) {
    Call call;
    call.method = "PUT";
    call.container = container_;
    call.blob = name;
    call.headers = {{"x-ms-blob-type", "BlockBlob"}};
    call.body = &body;
    auto resp = Send(ctx, call);
    if (!resp.ok()) return resp.error();
    if (!resp->Ok()) return ReplyError("Upload", *resp);
    return base::Ok();
  }
  int64_t block = kBlockSize;
  // Blocks of 4 MiB reach 209,715,200,000 bytes at the limit of 50,000 blocks. Beyond that the
  // size is divided and rounded up: 1 TiB gives blocks of 21,990,233 bytes, and 50,000 of them.
  if (size > block * kMaxBlocks) block = (size + kMaxBlocks - 1) / kMaxBlocks;
  const int64_t blocks = (size + block - 1) / block;
  std::vector<std::string> ids(static_cast<size_t>(blocks));
  // The service wants block ids of equal length within a blob, which the eight padded digits
  // provide.
  for (int64_t i = 0; i < blocks; ++i) ids[static_cast<size_t>(i)] = Base64(base::Sprintf("block-%08d", i));
  MERROW_RETURN_IF_ERROR(base::ParallelFor(ctx, 0, blocks, parallelism, [&](const base::ContextPtr& c, int64_t i) -> base::Status {
    // The last block takes what is left: 257 MiB makes 65 blocks, the last of 1 MiB.
    SliceBody part(body, i * block, std::min(block, size - i * block));
    Call call;
    call.method = "PUT";
    call.container = container_;
    call.blob = name;
    call.query = {{"comp", "block"}, {"blockid", ids[static_cast<size_t>(i)]}};
    call.body = &part;
    auto resp = Send(c, call);
    if (!resp.ok()) return resp.error();
    if (!resp->Ok()) return ReplyError("StageBlock", *resp);
    return base::Ok();
  }));
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  // The order of this list sets the order of the content, whichever block arrived first.
  for (const auto& id : ids) xml += "<Latest>" + id + "</Latest>";
  xml += "</BlockList>";
  http::MemoryBody list(xml);
  Call call;
  call.method = "PUT";
  call.container = container_;
  call.blob = name;
  call.query = {{"comp", "blocklist"}};
  call.headers = {{"Content-Type", "application/xml"}};
  call.body = &list;
  auto resp = Send(ctx, call);
  if (!resp.ok()) return resp.error();
  if (!resp->Ok()) return ReplyError("CommitBlockList", *resp);
  return base::Ok();
}

// Needs the blob's size beforehand, as Properties returns it, and fetches ranges of 4 MiB as
// separate requests.
base::Status BlobClient::Download(const base::ContextPtr& ctx, const std::string& name, int64_t size,
                                  http::Target* target, uint16_t parallelism) {
  // An empty blob has no valid byte range, so no request is made and the target is not touched.
  if (size <= 0) return base::Ok();
  const int64_t parts = (size + kBlockSize - 1) / kBlockSize;
  return base::ParallelFor(ctx, 0, parts, parallelism, [&](const base::ContextPtr& c, int64_t i) -> base::Status {
    const int64_t start = i * kBlockSize;
    // The end of a range is inclusive: 10 MiB gives 0-4194303, 4194304-8388607 and
    // 8388608-10485759.
    const int64_t end = std::min(size, start + kBlockSize) - 1;
    // The parts share one target, and the shift by start places each at its own position in it.
    http::ShiftedTarget shifted(target, start);
    Call call;
    call.container = container_;
    call.blob = name;
    // x-ms-range is signed among the x-ms- headers, so the range line of the signed text stays
    // empty.
    call.headers = {{"x-ms-range", base::Sprintf("bytes=%d-%d", start, end)}};
    call.target = &shifted;
    auto resp = Send(c, call);
    if (!resp.ok()) return resp.error();
    if (!resp->Ok()) return ReplyError("DownloadStream", *resp);
    return base::Ok();
  });
}

base::Status BlobClient::Delete(const base::ContextPtr& ctx, const std::string& name) {
  Call call;
  call.method = "DELETE";
  call.container = container_;
  call.blob = name;
  // Without this the service refuses to delete a blob that has snapshots.
  call.headers = {{"x-ms-delete-snapshots", "include"}};
  auto resp = Send(ctx, call);
  if (!resp.ok()) return resp.error();
  if (!resp->Ok()) return ReplyError("Delete", *resp);
  return base::Ok();
}

// Asks about the container passed in, not container_. The reply's headers are not returned;
// success means that the container exists and the key gives access to it.
base::Status BlobClient::ContainerProperties(const base::ContextPtr& ctx, const std::string& container) {
  Call call;
  call.method = "HEAD";
  call.container = container;
  // Without restype the service would take the path for a blob in the root container.
  call.query = {{"restype", "container"}};
  auto resp = Send(ctx, call);
  if (!resp.ok()) return resp.error();
  if (!resp->Ok()) return ReplyError("GetProperties", *resp);
  return base::Ok();
}

}  // namespace merrow::sinks::azure
