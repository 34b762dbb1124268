// A small S3 client over the HTTP layer: the requests the S3 sink makes,
// signed with Signature Version 4 by the default credential chain, and the
// transfer manager's upload (one request, or a multipart upload of 5 MiB
// parts, 5 at a time, aborted on failure) and download (ranged requests of
// 5 MiB, 5 at a time, written at their offsets).
//
// Thread-safe: the parts of one transfer run on several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "sinks/http.h"
#include "sinks/s3_credentials.h"
#include "sinks/s3_signer.h"
#include "sinks/sink.h"

namespace merrow::sinks::s3 {

struct ClientOptions {
  // "" resolves the region from the environment and the shared files.
  std::string region{};
  // Test seam: the base URL of a local S3 server ("http://127.0.0.1:5000"),
  // addressed path-style. Empty: AWS's regional endpoint. Nothing in a
  // backup's parameters reaches it.
  std::string endpoint{};
  CredentialOptions credentials;
  http::ClientOptions http;
  int64_t part_size = 5 * 1024 * 1024;
  int concurrency = 5;
};

// The kind of an error answered by S3 (status and error code).
struct ServiceError {
  long status = 0;
  std::string code;
};

struct PutObjectInput {
  std::string bucket;
  std::string key;
  // "", "AES256" or "aws:kms".
  std::string server_side_encryption;
  std::string kms_key_id;
  std::optional<bool> bucket_key_enabled;
  std::string acl;  // canned ACL, "" for none
};

struct ListPage {
  std::vector<std::string> keys;
  bool truncated = false;
  std::string next_token;
};

struct DeleteResult {
  std::vector<std::string> deleted;
  struct Failure {
    std::string key, code, message;
  };
  std::vector<Failure> errors;
};

class Client {
 public:
  // Resolves the region (an error when none is found) and sets up the
  // default credential chain; no request is made.
  static base::Result<std::shared_ptr<Client>> New(ClientOptions options);

  const std::string& region() const { return options_.region; }

  // One signed request. `key` may be empty (a bucket request); `body` and
  // `target` as for http::Request. The reply is returned whatever its status.
  struct Call {
    std::string method = "GET";
    std::string bucket;
    std::string key;
    Query query;
    Headers headers;
    const http::Body* body = nullptr;
    std::string payload_hash;  // "" computes it from the body
    http::Target* target = nullptr;
    bool idempotent = true;
    base::Duration timeout{0};
  };
  base::Result<http::Response> Send(const base::ContextPtr& ctx, const Call& call);
  // The error for a reply that is not 2xx: "<operation> <bucket>/<key>: <status> <Code>: <Message>",
  // carrying ServiceError.
  static base::Error ReplyError(std::string_view operation, const Call& call, const http::Response& resp);

  // The URL of an object as the uploads report it.
  std::string ObjectUrl(const std::string& bucket, const std::string& key) const;

  // Uploads the stream, read to its end; returns the object's location.
  base::Result<std::string> Upload(const base::ContextPtr& ctx, const PutObjectInput& in, Reader& content);
  // Downloads the whole object; `open_target` is called once the size is
  // known and gives the target the parts are written into (at their offsets).
  base::Status Download(const base::ContextPtr& ctx, const std::string& bucket, const std::string& key,
                        const std::function<base::Result<http::Target*>(int64_t size)>& open_target);

  // ListObjectsV2: one page of at most `max_keys` keys; the prefix is sent only when not empty.
  base::Result<ListPage> ListObjectsV2(const base::ContextPtr& ctx, const std::string& bucket,
                                       const std::string& prefix, int max_keys, const std::string& token);
  // DeleteObjects of up to 1000 keys (with Content-MD5).
  base::Result<DeleteResult> DeleteObjects(const base::ContextPtr& ctx, const std::string& bucket,
                                           const std::vector<std::string>& keys);
  // GetBucketLocation: the bucket's region constraint ("" for us-east-1).
  base::Result<std::string> GetBucketLocation(const base::ContextPtr& ctx, const std::string& bucket,
                                              base::Duration timeout);

 private:
  Client(ClientOptions options, std::shared_ptr<http::Client> http, std::shared_ptr<CredentialsProvider> creds)
      : options_(std::move(options)), http_(std::move(http)), creds_(std::move(creds)) {}

  base::Result<std::string> PutObject(const base::ContextPtr& ctx, const PutObjectInput& in, std::string_view data);
  base::Result<std::string> MultipartUpload(const base::ContextPtr& ctx, const PutObjectInput& in, Reader& content,
                                            std::string first);

  ClientOptions options_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<CredentialsProvider> creds_;
};

}  // namespace merrow::sinks::s3
