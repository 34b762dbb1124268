#include "sinks/gcs_client.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "sinks/access_token.h"
#include "base/fs.h"
#include "base/path.h"
#include "sinks/s3_signer.h"

namespace merrow::sinks::gcs {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kScope = "https://www.googleapis.com/auth/devstorage.full_control";
constexpr base::Duration kMetadataTimeout = 5s;
constexpr base::Duration kExpiryWindow = 1min;
constexpr std::string_view kSessionMask = "******";

std::optional<std::string> Env(const ClientOptions& o, const std::string& name) {
  if (o.getenv) return o.getenv(name);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// "googleapi: Error <status>: <message>" from a JSON error reply.
base::Error ReplyError(const http::Response& resp) {
  std::string message;
  auto j = json::parse(resp.body, nullptr, false);
  if (!j.is_discarded() && j.is_object() && j.contains("error") && j["error"].is_object() &&
      j["error"].contains("message") && j["error"]["message"].is_string()) {
    message = j["error"]["message"].get<std::string>();
  }
  std::string text = message.empty() ? base::Sprintf("googleapi: got HTTP response code %d", resp.status)
                                     : base::Sprintf("googleapi: Error %d: %s", resp.status, message);
  return base::Error::WithKind(text, ServiceError{resp.status});
}

// Caches a token until shortly before it expires.
class CachedTokens : public TokenSource {
 public:
  CachedTokens(std::shared_ptr<http::Client> client, std::string source)
      : client_(std::move(client)), cache_("a Google access token", std::move(source), kExpiryWindow) {}
  base::Result<std::string> Token(const base::ContextPtr& ctx) override {
    return cache_.Get([&] { return Fetch(ctx); });
  }

 protected:
  virtual base::Result<http::Response> Fetch(const base::ContextPtr& ctx) = 0;
  base::Result<http::Response> PostForm(const base::ContextPtr& ctx, const std::string& url,
                                        const std::vector<std::pair<std::string, std::string>>& form) {
    return http::PostForm(*client_, ctx, url, form);
  }
  std::shared_ptr<http::Client> client_;

 private:
  http::AccessTokenCache cache_;
};

class ServiceAccountTokens : public CachedTokens {
 public:
  ServiceAccountTokens(std::shared_ptr<http::Client> client, std::string email, std::string key_id, std::string pem,
                       std::string token_uri)
      : CachedTokens(std::move(client), "the service account key"),
        email_(std::move(email)),
        key_id_(std::move(key_id)),
        pem_(std::move(pem)),
        token_uri_(std::move(token_uri)) {}

 protected:
  base::Result<http::Response> Fetch(const base::ContextPtr& ctx) override {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    if (!key_id_.empty()) header["kid"] = key_id_;
    json claims = {{"iss", email_}, {"scope", kScope}, {"aud", token_uri_}, {"iat", now}, {"exp", now + 3600}};
    auto signer = http::JwtSigner::FromPem(pem_, "the service account's private key");
    if (!signer.ok()) return signer.error();
    auto assertion = signer->Sign(header.dump(), claims.dump());
    if (!assertion.ok()) return assertion.error();
    return PostForm(ctx, token_uri_,
                    {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *assertion}});
  }

 private:
  std::string email_, key_id_, pem_, token_uri_;
};

class AuthorizedUserTokens : public CachedTokens {
 public:
  AuthorizedUserTokens(std::shared_ptr<http::Client> client, std::string id, std::string secret, std::string refresh,
                       std::string token_uri)
      : CachedTokens(std::move(client), "the authorized user's refresh token"),
        id_(std::move(id)),
        secret_(std::move(secret)),
        refresh_(std::move(refresh)),
        token_uri_(std::move(token_uri)) {}

 protected:
  base::Result<http::Response> Fetch(const base::ContextPtr& ctx) override {
    return PostForm(ctx, token_uri_,
                    {{"grant_type", "refresh_token"},
                     {"client_id", id_},
                     {"client_secret", secret_},
                     {"refresh_token", refresh_}});
  }

 private:
  std::string id_, secret_, refresh_, token_uri_;
};

class MetadataTokens : public CachedTokens {
 public:
  MetadataTokens(std::shared_ptr<http::Client> client, std::string host)
      : CachedTokens(std::move(client), "the metadata server"), host_(std::move(host)) {}

 protected:
  base::Result<http::Response> Fetch(const base::ContextPtr& ctx) override {
    http::Request req;
    req.url = "http://" + host_ + "/computeMetadata/v1/instance/service-accounts/default/token";
    req.headers = {{"Metadata-Flavor", "Google"}};
    req.idempotent = true;
    req.bypass_proxy = true;
    req.timeout = kMetadataTimeout;
    return client_->Do(ctx, req);
  }

 private:
  std::string host_;
};

}  // namespace

base::Result<std::shared_ptr<TokenSource>> DefaultCredentials(const ClientOptions& options,
                                                              std::shared_ptr<http::Client> client) {
  std::string file = Env(options, "GOOGLE_APPLICATION_CREDENTIALS").value_or("");
  if (file.empty()) {
    std::string well_known =
        base::path::Join(Env(options, "HOME").value_or(""), ".config", "gcloud", "application_default_credentials.json");
    auto exists = base::Exists(well_known);
    if (exists.ok() && *exists) file = well_known;
  }
  if (file.empty()) {
    std::string host = Env(options, "GCE_METADATA_HOST").value_or("");
    if (host.empty()) host = "metadata.google.internal";
    return std::shared_ptr<TokenSource>(std::make_shared<MetadataTokens>(client, host));
  }
  auto text = base::ReadWholeFile(file);
  if (!text.ok()) return base::Errorf("failed to read the Google credentials file; reason: %w", text.error());
  auto j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Errorf("the Google credentials file %s is not a JSON object", file);
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  const std::string type = str("type");
  if (type == "service_account") {
    std::string token_uri = str("token_uri");
    if (token_uri.empty()) token_uri = "https://oauth2.googleapis.com/token";
    if (str("client_email").empty() || str("private_key").empty()) {
      return base::Errorf("the service account key %s lacks client_email or private_key", file);
    }
    return std::shared_ptr<TokenSource>(std::make_shared<ServiceAccountTokens>(
        client, str("client_email"), str("private_key_id"), str("private_key"), token_uri));
  }
  if (type == "authorized_user") {
    if (str("refresh_token").empty()) return base::Errorf("the authorized user credentials %s lack a refresh_token", file);
    return std::shared_ptr<TokenSource>(std::make_shared<AuthorizedUserTokens>(
        client, str("client_id"), str("client_secret"), str("refresh_token"), options.user_token_endpoint));
  }
  return base::Errorf("unknown credential type %q in %s", type, file);
}

base::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto http = std::make_shared<http::Client>(options.http);
  auto tokens = DefaultCredentials(options, http);
  if (!tokens.ok()) return tokens.error();
  while (!options.endpoint.empty() && options.endpoint.back() == '/') options.endpoint.pop_back();
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(http), *tokens));
}

std::string Client::ObjectUrl(const std::string& bucket, const std::string& name) const {
  // "/" inside a name is part of the name: it travels as %2F.
  return options_.endpoint + "/storage/v1/b/" + http::UriEncode(bucket, false) + "/o/" + http::UriEncode(name, false);
}

base::Result<http::Response> Client::Send(const base::ContextPtr& ctx, http::Request req) {
  auto token = tokens_->Token(ctx);
  if (!token.ok()) return token.error();
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  return http_->Do(ctx, req);
}

base::Result<std::vector<std::string>> Client::List(const base::ContextPtr& ctx, const std::string& bucket,
                                                    const std::string& prefix) {
  std::vector<std::string> names;
  std::string token;
  do {
    std::string url = options_.endpoint + "/storage/v1/b/" + http::UriEncode(bucket, false) + "/o?fields=" +
                      http::UriEncode("items(name),nextPageToken", false);
    if (!prefix.empty()) url += "&prefix=" + http::UriEncode(prefix, false);
    if (!token.empty()) url += "&pageToken=" + http::UriEncode(token, false);
    http::Request req;
    req.url = url;
    req.idempotent = true;
    auto resp = Send(ctx, req);
    if (!resp.ok()) return resp.error();
    if (!resp->Ok()) return ReplyError(*resp);
    auto j = json::parse(resp->body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return base::Error("googleapi: the listing reply is not a JSON object");
    if (j.contains("items") && j["items"].is_array()) {
      for (const auto& it : j["items"]) {
        names.push_back(it.contains("name") && it["name"].is_string() ? it["name"].get<std::string>() : "");
      }
    }
    token = j.contains("nextPageToken") && j["nextPageToken"].is_string() ? j["nextPageToken"].get<std::string>() : "";
  } while (!token.empty());
  return names;
}

base::Result<ObjectAttrs> Client::Attrs(const base::ContextPtr& ctx, const std::string& bucket,
                                        const std::string& name) {
  http::Request req;
  req.url = ObjectUrl(bucket, name);
  req.idempotent = true;
  auto resp = Send(ctx, req);
  if (!resp.ok()) return resp.error();
  if (!resp->Ok()) {
    if (resp->status == 404) return base::Error::WithKind("storage: object doesn't exist", ServiceError{404});
    return ReplyError(*resp);
  }
  auto j = json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Error("googleapi: the metadata reply is not a JSON object");
  ObjectAttrs a;
  a.name = j.contains("name") && j["name"].is_string() ? j["name"].get<std::string>() : name;
  // The JSON API writes 64-bit numbers as text.
  if (j.contains("size")) {
    if (j["size"].is_string()) {
      a.size = std::strtoll(j["size"].get<std::string>().c_str(), nullptr, 10);
    } else if (j["size"].is_number_integer()) {
      a.size = j["size"].get<int64_t>();
    }
  }
  return a;
}

base::Status Client::Read(const base::ContextPtr& ctx, const std::string& bucket, const std::string& name,
                          http::Target* target) {
  http::Request req;
  req.url = ObjectUrl(bucket, name) + "?alt=media";
  req.target = target;
  req.idempotent = true;
  auto resp = Send(ctx, req);
  if (!resp.ok()) return resp.error();
  if (!resp->Ok()) {
    if (resp->status == 404) return base::Error::WithKind("storage: object doesn't exist", ServiceError{404});
    return ReplyError(*resp);
  }
  return base::Ok();
}

namespace {

// The session URI of a resumable upload lets anyone holding it write into
// the upload, so error texts show it without its query.
base::Error WithoutSession(const base::Error& err, const std::string& session) {
  std::string text = err.Text();
  const size_t query = session.find('?');
  const std::string shown =
      query == std::string::npos ? std::string(kSessionMask) : session.substr(0, query + 1) + std::string(kSessionMask);
  bool found = false;
  for (size_t pos = text.find(session); pos != std::string::npos; pos = text.find(session, pos + shown.size())) {
    text.replace(pos, session.size(), shown);
    found = true;
  }
  if (!found) return err;
  return err.Cause() != nullptr ? base::Error::WithCause(text, *err.Cause()) : base::Error(text);
}

}  // namespace

base::Status Client::Write(const base::ContextPtr& ctx, const std::string& bucket, const std::string& name,
                           Reader& content, bool* at_close) {
  if (at_close != nullptr) *at_close = false;
  // The access token first: without one nothing can be sent, and a small
  // object's session would otherwise start only once the stream is read,
  // where the failure would look like one to complete the upload.
  if (auto token = tokens_->Token(ctx); !token.ok()) return token.error();
  auto fill = [&](std::string& buf) -> base::Result<size_t> {
    size_t have = 0;
    while (have < buf.size()) {
      auto n = content.Read(buf.data() + have, buf.size() - have);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      have += *n;
    }
    buf.resize(have);
    return have;
  };
  const size_t chunk = static_cast<size_t>(options_.chunk_size);
  std::string cur(chunk, '\0');
  std::string next;
  // Read ahead: a chunk is the last one when nothing follows it. Once the
  // stream has been read to its end, what is left completes the upload.
  auto read_ahead = [&]() -> base::Status {
    next.clear();
    if (cur.size() == chunk) {
      next.assign(chunk, '\0');
      auto more = fill(next);
      if (!more.ok()) return more.error();
    }
    if (at_close != nullptr) *at_close = next.empty();
    return base::Ok();
  };
  auto got = fill(cur);
  if (!got.ok()) return got.error();
  MERROW_RETURN_IF_ERROR(read_ahead());

  // Start the session.
  const std::string meta = json{{"name", name}}.dump();
  http::MemoryBody meta_body(meta);
  http::Request start;
  start.method = "POST";
  start.url = options_.endpoint + "/upload/storage/v1/b/" + http::UriEncode(bucket, false) +
              "/o?uploadType=resumable&name=" + http::UriEncode(name, false);
  start.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
  start.body = &meta_body;
  start.idempotent = true;
  auto started = Send(ctx, start);
  if (!started.ok()) return started.error();
  if (!started->Ok()) return ReplyError(*started);
  const std::string session = started->Header("location");
  if (session.empty()) return base::Error("googleapi: the resumable upload was started without a session URI");

  int64_t offset = 0;
  for (;;) {
    const bool last = next.empty();
    size_t sent = 0;  // bytes of `cur` the service holds
    while (sent < cur.size() || (last && cur.empty() && sent == 0)) {
      const int64_t first = offset + static_cast<int64_t>(sent);
      const int64_t end = offset + static_cast<int64_t>(cur.size());  // exclusive
      const std::string total = last ? std::to_string(end) : "*";
      std::string range = end > first ? base::Sprintf("bytes %d-%d/%s", first, end - 1, total) : "bytes */" + total;
      http::MemoryBody body(std::string_view(cur).substr(sent));
      http::Request put;
      put.method = "PUT";
      put.url = session;
      put.headers = {{"Content-Range", range}};
      put.body = &body;
      put.idempotent = true;
      auto resp = Send(ctx, put);
      if (!resp.ok()) return WithoutSession(resp.error(), session);
      if (resp->status == 308) {
        // "Range: bytes=0-N": the service holds N+1 bytes.
        std::string r = resp->Header("range");
        int64_t held = 0;
        if (size_t dash = r.find('-'); dash != std::string::npos) held = std::strtoll(r.c_str() + dash + 1, nullptr, 10) + 1;
        if (held < first || held > end) return base::Errorf("googleapi: unexpected Range %q in a resumable upload", r);
        if (last && held == end) return base::Error("googleapi: the last chunk was not accepted");
        sent = static_cast<size_t>(held - offset);
        continue;
      }
      if (!resp->Ok()) return ReplyError(*resp);
      if (!last) return base::Error("googleapi: the upload was completed before its last chunk");
      return base::Ok();
    }
    offset += static_cast<int64_t>(cur.size());
    cur = std::move(next);
    MERROW_RETURN_IF_ERROR(read_ahead());
  }
}

base::Status Client::Delete(const base::ContextPtr& ctx, const std::string& bucket, const std::string& name) {
  http::Request req;
  req.method = "DELETE";
  req.url = ObjectUrl(bucket, name);
  req.idempotent = true;
  auto resp = Send(ctx, req);
  if (!resp.ok()) return resp.error();
  if (!resp->Ok()) return ReplyError(*resp);
  return base::Ok();
}

base::Status Client::BucketAttrs(const base::ContextPtr& ctx, const std::string& bucket) {
  http::Request req;
  req.url = options_.endpoint + "/storage/v1/b/" + http::UriEncode(bucket, false);
  req.idempotent = true;
  auto resp = Send(ctx, req);
  if (!resp.ok()) return resp.error();
  if (!resp->Ok()) {
    if (resp->status == 404) return base::Error::WithKind("storage: bucket doesn't exist", ServiceError{404});
    return ReplyError(*resp);
  }
  return base::Ok();
}

}  // namespace merrow::sinks::gcs
