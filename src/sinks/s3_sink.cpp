#include "sinks/s3_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "base/path.h"
#include "base/regex.h"
#include "sinks/common.h"
#include "base/os_error.h"

namespace merrow::sinks {

namespace {

using namespace std::chrono_literals;

constexpr int kListPageSize = 100;
constexpr size_t kDeleteBatch = 1000;

const base::Regex& S3UriRegex() {
  static const base::Regex re = base::Regex::MustCompile("^((?P<scheme>[s|S]3):/)?/?(?P<bucket>[^/]*)/?(?P<object>.*)");
  return re;
}


}  // namespace

std::string S3URI::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + "://";
  out += Bucket;
  if (!Object.empty()) out += "/" + Object;
  return out;
}

S3URI ParseS3Path(const std::string& path) {
  auto m = S3UriRegex().FindSubmatch(path);
  if (!m) return {};
  return S3URI{(*m)[2], (*m)[3], (*m)[4]};
}

base::Status S3Sink::Init() {
  if (!client_) {
    s3::ClientOptions options{.credentials = {.clock = clock_}, .http = {.sleeper = sleeper_}};
    options.region = params_.region;
    // The shared settings' endpoint of S3, as the platform's default
    // configuration reads it: AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL.
    for (const char* name : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != '\0') {
        options.endpoint = v;
        break;
      }
    }
    auto c = s3::Client::New(std::move(options));
    if (!c.ok()) return c.error();
    client_ = *c;
  }
  s3_uri_ = ParseS3Path(params_.bucketConfiguration.Name);
  return base::Ok();
}

s3::PutObjectInput S3Sink::PutInput(const std::string& bucket, const std::string& key) const {
  const auto& enc = params_.bucketConfiguration.EncryptionConfiguration;
  s3::PutObjectInput in;
  in.bucket = bucket;
  in.key = key;
  if (enc.IsEncryptionEnabled()) {
    if (enc.IsKMSEnabled()) {
      in.server_side_encryption = "aws:kms";
      in.bucket_key_enabled = enc.BucketKey;
      if (!enc.IsManagedKMS()) in.kms_key_id = enc.UserKeyArn;
    } else {
      in.server_side_encryption = "AES256";
    }
  }
  if (params_.bucketConfiguration.GeneralConfiguration.Acl.BucketOwnerFullControl) in.acl = "bucket-owner-full-control";
  return in;
}

base::Status S3Sink::CopyToRemote(const base::ContextPtr& ctx, Reader& content, const std::string& target) {
  Log->Debugf("Copying to %s", target);
  S3URI uri = ParseS3Path(target);
  auto location = client_->Upload(ctx, PutInput(uri.Bucket, uri.Object), content);
  if (!location.ok()) {
    internal::LogError(Log, "Failed to upload content to S3", location.error());
    return base::Errorf("failed to upload file to S3; reason: %w", location.error());
  }
  Log->Infof("Uploaded content to '%s'", *location);
  return base::Ok();
}

base::Status S3Sink::CopyFileToRemote(const base::ContextPtr& ctx, const std::string& local_file,
                                      const std::string& target) {
  base::UniqueFd in(::open(local_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    return base::Errorf("failed to upload file %s to %s; reason: %w", local_file, target,
                        base::PathError("open", local_file, errno));
  }
  FdReader reader(in.get(), local_file, 4096);
  return CopyToRemote(ctx, reader, target);
}

base::Status S3Sink::CopyFilesToRemoteRecursive(const base::ContextPtr& ctx, const std::string& source_directory,
                                                const std::string& target_directory) {
  Log->Debugf("Starting copying recursively from %s", source_directory);
  MERROW_RETURN_IF_ERROR(internal::UploadTree(*this, ctx, source_directory, target_directory,
                                              [&](const std::string& local, const std::string& target) {
                                                Log->Infof("Finished copying %s to %s", local, target);
                                              }));
  Log->Infof("Finished copying all files from %s to %s", source_directory, target_directory);
  return base::Ok();
}

base::Result<std::vector<std::string>> S3Sink::ListUnder(const base::ContextPtr& ctx, const std::string& bucket,
                                                         const std::string& key) {
  std::vector<std::string> keys;
  std::string token;
  do {
    auto page = client_->ListObjectsV2(ctx, bucket, key, kListPageSize, token);
    if (!page.ok()) return page.error();
    for (auto& k : page->keys) {
      if (internal::UnderPath(k, key)) keys.push_back(std::move(k));
    }
    token = page->truncated ? page->next_token : "";
  } while (!token.empty());
  return keys;
}

base::Status S3Sink::CopyToLocal(const base::ContextPtr& ctx, const std::string& source,
                                 const std::string& destination) {
  Log->Infof("Downloading from %s to %s\n", source, destination);
  S3URI uri = ParseS3Path(source);
  auto listed = ListUnder(ctx, uri.Bucket, uri.Object);
  if (!listed.ok()) return base::Errorf("failed to list bucket %s objects; reason: %w", uri.Bucket, listed.error());
  // A key ending in "/" is a folder marker, not a file: written as an empty
  // file it would stand where a restore needs a directory of that name.
  std::vector<std::string> keys;
  for (auto& k : *listed) {
    if (!k.ends_with("/")) keys.push_back(std::move(k));
  }
  if (keys.empty()) return base::Errorf("nothing to copy from %s", source);
  for (const auto& key : keys) {
    auto local = internal::LocalPathFor(destination, key, uri.Object);
    if (!local.ok()) return local.error();
    auto fd = internal::CreateLocalFile(*local, 0750);
    if (!fd.ok()) return fd.error();
    base::UniqueFd file = std::move(*fd);
    http::FileTarget target(file.get(), 0, *local);
    auto st = client_->Download(ctx, uri.Bucket, key, [&](int64_t) -> base::Result<http::Target*> { return &target; });
    if (!st.ok()) return base::Errorf("failed to download object %s to %s; reason: %w", key, *local, st.error());
    if (auto closed = internal::Close(file, *local); !closed.ok()) {
      return base::Errorf("failed to download object %s to %s; reason: %w", key, *local, closed.error());
    }
  }
  return base::Ok();
}

base::Result<std::string> S3Sink::CatRemoteFile(const base::ContextPtr& ctx, const std::string& path) {
  S3URI uri = ParseS3Path(path);
  http::BufferTarget::Buffer buffer;
  http::BufferTarget target(&buffer, 0);
  auto st = client_->Download(ctx, uri.Bucket, uri.Object, [&](int64_t size) -> base::Result<http::Target*> {
    buffer.data.reserve(static_cast<size_t>(size));
    return &target;
  });
  if (!st.ok()) return base::Errorf("failed to cat remote file: %w", st.error());
  return std::move(buffer.data);
}

base::Status S3Sink::DeleteRemote(const base::ContextPtr& ctx, const std::string& path) {
  S3URI uri = ParseS3Path(path);
  auto keys = ListUnder(ctx, uri.Bucket, uri.Object);
  if (!keys.ok()) return keys.error();
  if (keys->empty()) return base::Ok();
  size_t deleted = 0;
  for (size_t start = 0; start < keys->size(); start += kDeleteBatch) {
    std::vector<std::string> batch(keys->begin() + static_cast<std::ptrdiff_t>(start),
                                   keys->begin() + static_cast<std::ptrdiff_t>(std::min(keys->size(), start + kDeleteBatch)));
    auto result = client_->DeleteObjects(ctx, uri.Bucket, batch);
    if (!result.ok()) return result.error();
    deleted += result->deleted.size();
    Log->Infof("Deleted %d/%d objects from %s", deleted, keys->size(), path);
    // Keys refused inside a successful reply still exist: the backup is not gone.
    if (!result->errors.empty()) {
      const auto& first = result->errors.front();
      return base::Errorf("failed to delete %d of %d objects from %s; first: %s: %s: %s", result->errors.size(),
                          batch.size(), path, first.key, first.code, first.message);
    }
  }
  return base::Ok();
}

base::Result<bool> S3Sink::PingTarget(const std::string& target) {
  S3URI uri = ParseS3Path(target);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  auto location = client_->GetBucketLocation(ctx, uri.Bucket, base::Duration{0});
  if (location.ok()) return true;
  if (const auto* e = location.error().As<s3::ServiceError>(); e != nullptr && e->code == "NoSuchBucket") return false;
  return location.error();
}

}  // namespace merrow::sinks
