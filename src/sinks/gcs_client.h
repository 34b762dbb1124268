// A small Google Cloud Storage client over the HTTP layer (JSON API):
// application default credentials (a service-account key exchanged through a
// signed RS256 assertion, an authorized user's refresh token, or the metadata
// server), resumable uploads in chunks of 16 MiB, paged listing, object
// metadata, media download, delete and bucket get.
//
// Tokens live in memory only: no error text or log line carries one, nor a
// private key or a refresh token.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "sinks/http.h"
#include "sinks/sink.h"

namespace merrow::sinks::gcs {

struct ClientOptions {
  // Reads an environment variable; null reads the process environment.
  std::function<std::optional<std::string>(const std::string&)> getenv{};
  // Test seams: the storage endpoint and the token endpoint of authorized
  // users. Nothing in a backup's parameters reaches them.
  std::string endpoint = "https://storage.googleapis.com";
  std::string user_token_endpoint = "https://oauth2.googleapis.com/token";
  http::ClientOptions http;
  int64_t chunk_size = 16 * 1024 * 1024;  // a multiple of 256 KiB
};

// The kind of an error answered by the service.
struct ServiceError {
  long status = 0;
};

// Current access tokens; thread-safe.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<std::string> Token(const base::ContextPtr& ctx) = 0;
};

// Application default credentials: GOOGLE_APPLICATION_CREDENTIALS, else
// ~/.config/gcloud/application_default_credentials.json, else the metadata
// server (GCE_METADATA_HOST, else metadata.google.internal). A key file that
// cannot be read or has an unknown type is an error.
base::Result<std::shared_ptr<TokenSource>> DefaultCredentials(const ClientOptions& options,
                                                              std::shared_ptr<http::Client> client);

struct ObjectAttrs {
  std::string name;
  int64_t size = 0;
};

class Client {
 public:
  static base::Result<std::shared_ptr<Client>> New(ClientOptions options);

  // Object names starting with `prefix`, in listing order, page by page.
  base::Result<std::vector<std::string>> List(const base::ContextPtr& ctx, const std::string& bucket,
                                              const std::string& prefix);
  base::Result<ObjectAttrs> Attrs(const base::ContextPtr& ctx, const std::string& bucket, const std::string& name);
  // The whole object into `target`.
  base::Status Read(const base::ContextPtr& ctx, const std::string& bucket, const std::string& name,
                    http::Target* target);
  // A resumable upload of the stream, read to its end; the object exists
  // only once the last chunk is accepted. `at_close`, when given, tells
  // whether a failure came once the stream had been read to its end, while
  // the upload was being completed; the access token is got before the
  // stream is read. The session URI never enters an error.
  base::Status Write(const base::ContextPtr& ctx, const std::string& bucket, const std::string& name,
                     Reader& content, bool* at_close = nullptr);
  base::Status Delete(const base::ContextPtr& ctx, const std::string& bucket, const std::string& name);
  base::Status BucketAttrs(const base::ContextPtr& ctx, const std::string& bucket);

 private:
  Client(ClientOptions options, std::shared_ptr<http::Client> http, std::shared_ptr<TokenSource> tokens)
      : options_(std::move(options)), http_(std::move(http)), tokens_(std::move(tokens)) {}
  base::Result<http::Response> Send(const base::ContextPtr& ctx, http::Request req);
  std::string ObjectUrl(const std::string& bucket, const std::string& name) const;

  ClientOptions options_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<TokenSource> tokens_;
};

}  // namespace merrow::sinks::gcs
