// Azure pieces of the Azure Blob Storage sink over the HTTP layer: the
// resource-management authoriser from the environment (a service principal's
// client secret or certificate, or a user's name and password, else the
// machine's managed identity), the instance-metadata discovery of
// subscription and resource group, the management plane's listKeys, and
// Shared Key signing of blob requests.
//
// Tokens, keys and signatures stay in memory: no error text or log line
// carries one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "sinks/http.h"

namespace merrow::sinks::azure {

struct Endpoints {
  // Reads an environment variable; null reads the process environment.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Test seams; nothing in a backup's parameters reaches them.
  std::string imds = "http://169.254.169.254";
  std::string login = "https://login.microsoftonline.com";
  std::string management = "https://management.azure.com";
};

// Blocks moved at a time for an object of `size` bytes: 1 up to 100 MiB, then
// 2 (300 MiB), 3 (1 GiB), 4 (4 GiB), 5 (10 GiB), 6 (30 GiB), 7 (60 GiB),
// 8 (120 GiB), 9 (200 GiB), 10 above; bounds inclusive, sizes of 0 or below 1.
uint16_t GetUploadDownloadParallelism(int64_t size);

// Bearer tokens for the resource-management API; thread-safe.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual base::Result<std::string> Token(const base::ContextPtr& ctx) = 0;
};

// By the environment: AZURE_TENANT_ID + AZURE_CLIENT_ID + AZURE_CLIENT_SECRET,
// else AZURE_TENANT_ID + AZURE_CLIENT_ID + AZURE_CERTIFICATE_PATH (a PKCS#12
// file with an RSA key, opened with AZURE_CERTIFICATE_PASSWORD; read here, so
// a bad file fails at once), else AZURE_USERNAME + AZURE_PASSWORD (with
// AZURE_CLIENT_ID), else the managed identity through the instance metadata
// service (AZURE_CLIENT_ID chooses a user-assigned one).
base::Result<std::shared_ptr<Authorizer>> NewAuthorizerFromEnvironment(const Endpoints& endpoints,
                                                                       std::shared_ptr<http::Client> client);

// Asks the instance metadata service for the subscription id and resource
// group of this machine: no proxy, a limit of 30 s.
base::Result<std::pair<std::string, std::string>> DiscoverAzureAccountMetadata(http::Client& client,
                                                                              const std::string& imds_endpoint);

// The value of the first key of the storage account (api-version
// 2017-10-01); a reply without keys, or whose first key is empty, is an error.
base::Result<std::string> ListFirstAccountKey(const base::ContextPtr& ctx, http::Client& client, Authorizer& auth,
                                              const std::string& management_endpoint, const std::string& subscription,
                                              const std::string& resource_group, const std::string& account);

// Shared Key: adds x-ms-date, x-ms-version and Authorization to `headers`.
// `resource_path` is the URL path as sent (with the account as first element
// on path-style endpoints), `query` the decoded query parameters,
// `content_length` the body size. `key` is the account key as the service
// gives it (base64).
base::Status SignSharedKey(std::vector<std::pair<std::string, std::string>>& headers, std::string_view method,
                           const std::string& account, const std::string& resource_path,
                           const std::vector<std::pair<std::string, std::string>>& query, int64_t content_length,
                           const std::string& key, const std::string& date);

// The kind of an error answered by the blob service: status and error code
// (x-ms-error-code, also for replies without a body).
struct ServiceError {
  long status = 0;
  std::string code;
};

// A blob service client for one account and container, authorised with the
// account's shared key. Thread-safe.
class BlobClient {
 public:
  // `endpoint`: "https://<account>.blob.core.windows.net", or a path-style
  // emulator URL ending in the account ("http://127.0.0.1:10000/devstoreaccount1").
  BlobClient(std::shared_ptr<http::Client> client, std::string endpoint, std::string account, std::string key,
             std::string container);

  // Blob names starting with `prefix`, page by page (a failed page fails the listing).
  base::Result<std::vector<std::string>> List(const base::ContextPtr& ctx, const std::string& prefix);
  // The content length of the blob.
  base::Result<int64_t> Properties(const base::ContextPtr& ctx, const std::string& name);
  // Uploads `size` bytes read through `body` as a block blob: one Put Blob up
  // to 256 MiB, else blocks of 4 MiB (more when 50,000 would not hold the
  // size), `parallelism` at a time, then Put Block List.
  base::Status Upload(const base::ContextPtr& ctx, const std::string& name, const http::Body& body,
                      uint16_t parallelism);
  // Downloads `size` bytes of the blob in ranges of 4 MiB, `parallelism` at a time.
  base::Status Download(const base::ContextPtr& ctx, const std::string& name, int64_t size, http::Target* target,
                        uint16_t parallelism);
  // Deletes the blob with its snapshots.
  base::Status Delete(const base::ContextPtr& ctx, const std::string& name);
  base::Status ContainerProperties(const base::ContextPtr& ctx, const std::string& container);

  const std::string& account() const { return account_; }
  const std::string& container() const { return container_; }

 private:
  struct Call {
    std::string method = "GET";
    std::string container;
    std::string blob;  // "" for a container request
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;
    const http::Body* body = nullptr;
    http::Target* target = nullptr;
    base::Duration timeout{0};
  };
  base::Result<http::Response> Send(const base::ContextPtr& ctx, const Call& call);
  base::Error ReplyError(std::string_view operation, const http::Response& resp) const;

  std::shared_ptr<http::Client> client_;
  std::string endpoint_, account_, key_, container_;
  std::string path_prefix_;  // the endpoint's path ("/devstoreaccount1" on an emulator)
};

}  // namespace merrow::sinks::azure
