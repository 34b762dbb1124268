/*
 * Chooses one source of AWS credentials from the environment and the shared files, then serves
 * credentials from it through Retrieve. NewDefaultCredentials walks the sources in a fixed order
 * and makes no request while doing so; a source that turns out unusable shows up as an error from
 * Retrieve. Fixed keys are returned as they are. The sources reached over HTTP share a base class
 * that caches the last result under a mutex and calls the derived Fetch when nothing usable is
 * cached. ResolveRegion reads the same shared profile, and ParseRfc3339 turns the expiry texts in
 * replies into the times the cache compares.
 */
#include "sinks/s3_credentials.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/fs.h"
#include "base/strconv.h"

namespace merrow::sinks::s3 {

namespace {

using namespace std::chrono_literals;

// Metadata endpoints answer at once or not at all.
constexpr base::Duration kMetadataTimeout = 5s;
// Credentials are fetched again this long before they expire.
constexpr base::Duration kExpiryWindow = 5min;

// When a getenv hook is set it replaces the process environment entirely: a name the hook does not
// know is unset, with no second look through std::getenv.
std::optional<std::string> Env(const CredentialOptions& o, const std::string& name) {
  if (o.getenv) return o.getenv(name);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Treats an unset variable and one set to an empty string alike, so the callers below need only an
// empty() test to move on to the next source.
std::string EnvOr(const CredentialOptions& o, const std::string& name) { return Env(o, name).value_or(""); }

base::WallTime Now(const CredentialOptions& o) { return o.clock.get().WallNow(); }

// The key = value pairs of one section of an INI-style AWS file.
std::vector<std::pair<std::string, std::string>> ReadSection(const std::string& path, const std::string& section) {
  std::vector<std::pair<std::string, std::string>> out;
  auto text = base::ReadWholeFile(path);
  // An unreadable or missing file gives an empty list, the same as a file without the section, so
  // both shared files stay optional.
  if (!text.ok()) return out;
  std::istringstream in(*text);
  std::string line;
  // Lines before the first header belong to no section and are skipped. If a section appears
  // twice, the pairs of both are collected in file order.
  bool inside = false;
  while (std::getline(in, line)) {
    std::string t(base::Trim(line));
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // One character cannot be both brackets, so t holds at least two here and size() - 2 cannot
    // wrap; "[]" gives an empty name.
    if (t.front() == '[' && t.back() == ']') {
      // "[profile  name]" and "[ name ]" are read with their blanks folded.
      std::string name(base::Trim(std::string_view(t).substr(1, t.size() - 2)));
      if (name.starts_with("profile ")) name = "profile " + std::string(base::Trim(std::string_view(name).substr(8)));
      inside = name == section;
      continue;
    }
    if (!inside) continue;
    // Only the first '=' splits the line, so a value such as "abc==" keeps its trailing signs.
    // Names are lowercased to match the comparisons in LoadSharedProfile; values keep their case.
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(base::Lower(base::Trim(std::string_view(t).substr(0, eq))),
                     std::string(base::Trim(std::string_view(t).substr(eq + 1))));
  }
  return out;
}

std::string HomeDir(const CredentialOptions& o) { return EnvOr(o, "HOME"); }

// Shared by the container and instance metadata sources, which answer with the same field names.
// The session token is called "Token" here, unlike the "SessionToken" element in the STS reply.
base::Result<Credentials> CredentialsFromJson(const std::string& body, const std::string& source) {
  // The body holds secrets: errors name the source only.
  auto j = nlohmann::json::parse(body, nullptr, false);
  // With exceptions turned off, malformed JSON comes back as a discarded value, so bad input ends
  // as an error result rather than a throw.
  if (j.is_discarded() || !j.is_object()) return base::Errorf("%s: the credentials reply is not a JSON object", source);
  // A field that is absent, null or not a string reads as "". The contains test comes first
  // because operator[] on a non-const object would insert the missing key.
  auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  // A reply without a Code is accepted; one whose Code is a string other than "Success" is refused
  // before its keys are looked at.
  if (j.contains("Code") && j["Code"].is_string() && j["Code"] != "Success") {
    return base::Errorf("%s: the credentials reply has the code %q", source, j["Code"].get<std::string>());
  }
  Credentials c;
  c.AccessKeyId = text("AccessKeyId");
  c.SecretAccessKey = text("SecretAccessKey");
  c.SessionToken = text("Token");
  if (c.AccessKeyId.empty() || c.SecretAccessKey.empty()) {
    return base::Errorf("%s: the credentials reply has no access key", source);
  }
  // When the reply has no Expiration, Expires stays unset, which RefreshingProvider takes to mean
  // that the credentials need no renewal.
  if (std::string exp = text("Expiration"); !exp.empty()) c.Expires = ParseRfc3339(exp);
  return c;
}

// Static credentials from the environment or the shared files.
class StaticProvider : public CredentialsProvider {
 public:
  StaticProvider(Credentials c, std::string source) : creds_(std::move(c)), source_(std::move(source)) {}
  // Neither field changes after construction, so concurrent calls need no lock.
  base::Result<Credentials> Retrieve(const base::ContextPtr&) override { return creds_; }
  std::string Source() const override { return source_; }

 private:
  Credentials creds_;
  std::string source_;
};

// Caches what Fetch returns until shortly before it expires.
class RefreshingProvider : public CredentialsProvider {
 public:
  RefreshingProvider(CredentialOptions o, std::shared_ptr<http::Client> client)
      : options_(std::move(o)), client_(std::move(client)) {}

  base::Result<Credentials> Retrieve(const base::ContextPtr& ctx) override {
    // The lock is held across Fetch as well as the cache check. Threads that arrive during a
    // refresh wait for it and then find the new credentials in the cache, instead of each sending
    // its own request.
    base::MutexLock lock(mu_);
    // With an expiry of 12:00:00 and the five-minute window, a call at 11:54:59 still gets the
    // cached copy, while one at 11:55:00 fetches, because the comparison is strict.
    if (cached_ && (!cached_->Expires || Now(options_) + kExpiryWindow < *cached_->Expires)) return *cached_;
    auto c = Fetch(ctx);
    // A failed fetch leaves cached_ as it was and is not remembered, so the next call tries again.
    if (!c.ok()) return base::Errorf("failed to retrieve AWS credentials from %s; reason: %w", Source(), c.error());
    cached_ = *c;
    return *c;
  }

 protected:
  // Runs with mu_ held by Retrieve. Overrides therefore need no locking of their own, but must not
  // call Retrieve on the same object.
  virtual base::Result<Credentials> Fetch(const base::ContextPtr& ctx) = 0;

  // GET or PUT a metadata endpoint directly (no proxy), with a short limit.
  base::Result<http::Response> Metadata(const base::ContextPtr& ctx, const std::string& method, const std::string& url,
                                        http::Request::Headers headers) {
    http::Request req;
    req.method = method;
    req.url = url;
    req.headers = std::move(headers);
    req.idempotent = true;
    // The metadata addresses are link-local and mean something only on this host or its container
    // network; a proxy would look for them from its own side.
    req.bypass_proxy = true;
    req.timeout = kMetadataTimeout;
    return client_->Do(ctx, req);
  }

  CredentialOptions options_;
  std::shared_ptr<http::Client> client_;

 private:
  base::Mutex mu_;
  std::optional<Credentials> cached_ GUARDED_BY(mu_);
};

// Exchanges a token file for temporary keys through STS. The request carries no AWS signature,
// since the token itself proves the identity; that is why this source can work with no keys at
// hand.
class WebIdentityProvider : public RefreshingProvider {
 public:
  WebIdentityProvider(CredentialOptions o, std::shared_ptr<http::Client> client, std::string region,
                      std::string role_arn, std::string token_file, std::string session_name)
      : RefreshingProvider(std::move(o), std::move(client)),
        region_(std::move(region)),
        role_arn_(std::move(role_arn)),
        token_file_(std::move(token_file)),
        session_name_(std::move(session_name)) {}
  std::string Source() const override { return "web identity"; }

 protected:
  base::Result<Credentials> Fetch(const base::ContextPtr& ctx) override {
    // Read again on every fetch, so a token that was rotated on disk since the last refresh is
    // picked up.
    auto token = base::ReadWholeFile(token_file_);
    if (!token.ok()) return base::Errorf("failed to read the web identity token file; reason: %w", token.error());
    std::string endpoint = options_.sts_endpoint;
    if (endpoint.empty()) {
      endpoint = region_.empty() ? "https://sts.amazonaws.com" : "https://sts." + region_ + ".amazonaws.com";
    }
    std::string session = session_name_;
    // Without a configured name, each fetch makes a new one from the clock's nanoseconds. That is
    // "merrow-" plus 19 digits for present-day times, 26 characters and within the 64 that STS
    // allows.
    if (session.empty()) {
      session = "merrow-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                Now(options_).time_since_epoch()).count());
    }
    const std::string form = CanonicalQuery({{"Action", "AssumeRoleWithWebIdentity"},
                                             {"Version", "2011-06-15"},
                                             {"RoleArn", role_arn_},
                                             {"RoleSessionName", session},
                                             {"WebIdentityToken", std::string(base::Trim(*token))}});
    // The request only points at body, so body and the form it is built from must both outlive the
    // Do call.
    http::MemoryBody body(form);
    http::Request req;
    req.method = "POST";
    req.url = endpoint + "/";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = &body;
    req.idempotent = true;
    auto resp = client_->Do(ctx, req);
    if (!resp.ok()) return resp.error();
    pugi::xml_document doc;
    // The parse result is not needed: after a failed parse the lookups below find no nodes, and
    // pugixml reads those as empty strings. A good status with an unreadable body thus ends in the
    // "without credentials" error.
    doc.load_buffer(resp->body.data(), resp->body.size());
    if (!resp->Ok()) {
      std::string code = doc.select_node("//Error/Code") ? doc.select_node("//Error/Code").node().text().get() : "";
      // Only the status and the error code are reported; the body is left out of the message.
      return base::Errorf("AssumeRoleWithWebIdentity answered %d %s", resp->status, code);
    }
    auto creds = doc.select_node("//AssumeRoleWithWebIdentityResult/Credentials").node();
    Credentials c;
    c.AccessKeyId = creds.child("AccessKeyId").text().get();
    c.SecretAccessKey = creds.child("SecretAccessKey").text().get();
    c.SessionToken = creds.child("SessionToken").text().get();
    c.Expires = ParseRfc3339(creds.child("Expiration").text().get());
    if (c.AccessKeyId.empty() || c.SecretAccessKey.empty()) {
      return base::Error("AssumeRoleWithWebIdentity answered without credentials");
    }
    return c;
  }

 private:
  std::string region_, role_arn_, token_file_, session_name_;
};

class ContainerProvider : public RefreshingProvider {
 public:
  ContainerProvider(CredentialOptions o, std::shared_ptr<http::Client> client, std::string url)
      : RefreshingProvider(std::move(o), std::move(client)), url_(std::move(url)) {}
  std::string Source() const override { return "container credentials"; }

 protected:
  base::Result<Credentials> Fetch(const base::ContextPtr& ctx) override {
    http::Request::Headers headers;
    std::string token;
    // The token file takes precedence over the inline variable and is read on each fetch. If the
    // file is named but cannot be read, the fetch fails rather than trying the inline token.
    if (std::string file = EnvOr(options_, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
      auto t = base::ReadWholeFile(file);
      if (!t.ok()) return base::Errorf("failed to read the container authorization token file; reason: %w", t.error());
      token = std::string(base::Trim(*t));
    } else {
      token = EnvOr(options_, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
    }
    // With no token the request goes out without an Authorization header. The token is sent as it
    // stands, so any scheme prefix has to be part of it.
    if (!token.empty()) headers.emplace_back("Authorization", token);
    auto resp = Metadata(ctx, "GET", url_, std::move(headers));
    if (!resp.ok()) return resp.error();
    if (!resp->Ok()) return base::Errorf("the container credentials endpoint answered %d", resp->status);
    return CredentialsFromJson(resp->body, Source());
  }

 private:
  std::string url_;
};

class InstanceMetadataProvider : public RefreshingProvider {
 public:
  using RefreshingProvider::RefreshingProvider;
  std::string Source() const override { return "instance metadata"; }

 protected:
  base::Result<Credentials> Fetch(const base::ContextPtr& ctx) override {
    const std::string base = options_.imds_endpoint;
    // The exchange takes three steps: a PUT for a session token, a GET for the role's name, and a
    // GET for that role's keys. Both GETs carry the token. A new token is requested on each fetch,
    // so its lifetime of 21600 seconds (six hours) only has to cover the two requests that follow.
    auto tok = Metadata(ctx, "PUT", base + "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}});
    if (!tok.ok()) return tok.error();
    if (!tok->Ok()) return base::Errorf("the instance metadata service answered %d to the token request", tok->status);
    const std::string token(base::Trim(tok->body));
    const http::Request::Headers auth = {{"X-aws-ec2-metadata-token", token}};
    auto role = Metadata(ctx, "GET", base + "/latest/meta-data/iam/security-credentials/", auth);
    if (!role.ok()) return role.error();
    if (!role->Ok()) return base::Errorf("the instance metadata service answered %d to the role request", role->status);
    // Takes the first line of the listing. Without a newline, find gives npos and substr returns
    // the whole body.
    std::string name(base::Trim(role->body.substr(0, role->body.find('\n'))));
    if (name.empty()) return base::Error("the instance has no IAM role");
    auto creds = Metadata(ctx, "GET", base + "/latest/meta-data/iam/security-credentials/" + http::UriEncode(name, false),
                          auth);
    if (!creds.ok()) return creds.error();
    if (!creds->Ok()) {
      return base::Errorf("the instance metadata service answered %d to the credentials request", creds->status);
    }
    return CredentialsFromJson(creds->body, Source());
  }
};

// Stands in for a source whose settings are incomplete, so that building the chain still succeeds
// and the explanation reaches whoever first asks for credentials.
class MissingProvider : public CredentialsProvider {
 public:
  explicit MissingProvider(std::string why) : why_(std::move(why)) {}
  base::Result<Credentials> Retrieve(const base::ContextPtr&) override { return base::Error(why_); }
  std::string Source() const override { return "nowhere"; }

 private:
  std::string why_;
};

}  // namespace

SharedProfile LoadSharedProfile(const CredentialOptions& o) {
  SharedProfile p;
  p.name = EnvOr(o, "AWS_PROFILE");
  if (p.name.empty()) p.name = EnvOr(o, "AWS_DEFAULT_PROFILE");
  if (p.name.empty()) p.name = "default";
  std::string config = EnvOr(o, "AWS_CONFIG_FILE");
  if (config.empty()) config = base::path::Join(HomeDir(o), ".aws", "config");
  std::string creds = EnvOr(o, "AWS_SHARED_CREDENTIALS_FILE");
  if (creds.empty()) creds = base::path::Join(HomeDir(o), ".aws", "credentials");

  // Fields missing from kv keep their earlier value, so the second call overrides the first field
  // by field. Within one list, the last of several equal names wins.
  auto apply = [&](const std::vector<std::pair<std::string, std::string>>& kv) {
    for (const auto& [k, v] : kv) {
      if (k == "region") p.region = v;
      if (k == "aws_access_key_id") p.access_key_id = v;
      if (k == "aws_secret_access_key") p.secret_access_key = v;
      if (k == "aws_session_token") p.session_token = v;
      if (k == "role_arn") p.role_arn = v;
      if (k == "web_identity_token_file") p.web_identity_token_file = v;
      if (k == "role_session_name") p.role_session_name = v;
    }
  };
  // The two files name their sections differently: for the profile "dev" this reads "[profile
  // dev]" from the config file and "[dev]" from the credentials file. Only "default" goes without
  // the prefix in both. The order of the calls is what lets the credentials file win.
  apply(ReadSection(config, p.name == "default" ? "default" : "profile " + p.name));
  apply(ReadSection(creds, p.name));
  return p;
}

std::string ResolveRegion(const CredentialOptions& o, const std::string& explicit_region) {
  if (!explicit_region.empty()) return explicit_region;
  if (std::string r = EnvOr(o, "AWS_REGION"); !r.empty()) return r;
  if (std::string r = EnvOr(o, "AWS_DEFAULT_REGION"); !r.empty()) return r;
  return LoadSharedProfile(o).region;
}

std::shared_ptr<CredentialsProvider> NewDefaultCredentials(CredentialOptions o, const std::string& region,
                                                           std::shared_ptr<http::Client> client) {
  // 1. Keys in the environment.
  std::string id = EnvOr(o, "AWS_ACCESS_KEY_ID");
  if (id.empty()) id = EnvOr(o, "AWS_ACCESS_KEY");
  std::string secret = EnvOr(o, "AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = EnvOr(o, "AWS_SECRET_KEY");
  // Both halves are required; an id without a secret, or the reverse, is passed over and the
  // search goes on.
  if (!id.empty() && !secret.empty()) {
    return std::make_shared<StaticProvider>(Credentials{id, secret, EnvOr(o, "AWS_SESSION_TOKEN"), std::nullopt},
                                            "environment");
  }
  // 2. Web identity named by the environment.
  if (std::string file = EnvOr(o, "AWS_WEB_IDENTITY_TOKEN_FILE"); !file.empty()) {
    std::string role = EnvOr(o, "AWS_ROLE_ARN");
    // Once the token file variable is set the search stops here. A missing role becomes an error
    // at Retrieve, not a silent move to another identity further down.
    if (role.empty()) return std::make_shared<MissingProvider>("AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not");
    return std::make_shared<WebIdentityProvider>(o, client, region, role, file, EnvOr(o, "AWS_ROLE_SESSION_NAME"));
  }
  // 3. The shared files' profile: keys, or web identity.
  SharedProfile p = LoadSharedProfile(o);
  if (!p.access_key_id.empty() && !p.secret_access_key.empty()) {
    return std::make_shared<StaticProvider>(Credentials{p.access_key_id, p.secret_access_key, p.session_token, std::nullopt},
                                            "shared files");
  }
  // Unlike the environment's case above, a profile with only one of the two settings is skipped
  // and the search continues.
  if (!p.web_identity_token_file.empty() && !p.role_arn.empty()) {
    return std::make_shared<WebIdentityProvider>(o, client, region, p.role_arn, p.web_identity_token_file,
                                                 p.role_session_name);
  }
  // 4. Container credentials.
  if (std::string rel = EnvOr(o, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    return std::make_shared<ContainerProvider>(o, client, o.container_endpoint + rel);
  }
  if (std::string full = EnvOr(o, "AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
    return std::make_shared<ContainerProvider>(o, client, full);
  }
  // 5. The instance metadata service.
  return std::make_shared<InstanceMetadataProvider>(o, client);
}

std::optional<base::WallTime> ParseRfc3339(const std::string& text) {
  std::tm tm{};
  // On success strptime returns the first character it did not consume, so rest holds the fraction
  // and zone. Empty or malformed text gives null and thus no time.
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  std::string rest = end;
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
    // Drops the fraction, rounding down to whole seconds: ".123Z" becomes "Z".
    rest = rest.substr(i);
  }
  long offset = 0;
  if (rest == "Z" || rest == "z" || rest.empty()) {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    // For "+02:00" this is (2 * 60 + 0) * 60 = 7200 seconds.
    offset = (std::stol(rest.substr(1, 2)) * 60 + std::stol(rest.substr(4, 2))) * 60;
    if (rest[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // timegm reads the fields as UTC whatever the host's time zone, where mktime would apply the
  // local one. Subtracting the offset gives the real instant: 07:00:00+02:00 becomes 05:00:00 UTC.
  std::time_t t = timegm(&tm) - offset;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace merrow::sinks::s3
