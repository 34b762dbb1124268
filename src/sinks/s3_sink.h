// S3Sink: the sink over S3 buckets. Every remote path names its bucket:
// "s3:/bkt/backups/7" (the base target s3://bkt/backups joined with 7) is
// bucket bkt and key backups/7.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "agent_state/backup_parameters/sink_parameters.h"
#include "sinks/s3_client.h"
#include "sinks/sink.h"

namespace merrow::sinks {

struct S3SinkParams {
  std::string region;
  agent_state::backup_parameters::S3BucketConfiguration bucketConfiguration;
};

// A parsed bucket setting or remote path.
struct S3URI {
  std::string Scheme;
  std::string Bucket;
  std::string Object;
  // Scheme + "://" (when set), Bucket, then "/" + Object (when set).
  std::string String() const;
};

// Splits a path by "^((?P<scheme>[s|S]3):/)?/?(?P<bucket>[^/]*)/?(?P<object>.*)";
// every text matches.
S3URI ParseS3Path(const std::string& path);

class S3Sink : public Sink {
 public:
  // Without a client, Init makes one whose credentials expire by `clock` and
  // whose retries pause through `sleeper`; both must outlive the sink.
  S3Sink(base::LoggerPtr log, S3SinkParams params, std::shared_ptr<s3::Client> client, const base::Clock& clock,
         base::Sleeper& sleeper)
      : Log(std::move(log)), params_(std::move(params)), client_(std::move(client)), clock_(clock), sleeper_(sleeper) {}

  std::string BaseTarget() const override { return s3_uri_.String(); }
  base::Result<std::string> CatRemoteFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Status CopyFileToRemote(const base::ContextPtr& ctx, const std::string& local_file,
                                const std::string& target) override;
  base::Status CopyFilesToRemoteRecursive(const base::ContextPtr& ctx, const std::string& source_directory,
                                          const std::string& target_directory) override;
  base::Status CopyToLocal(const base::ContextPtr& ctx, const std::string& source,
                           const std::string& destination) override;
  base::Status CopyToRemote(const base::ContextPtr& ctx, Reader& content, const std::string& target) override;
  base::Status DeleteRemote(const base::ContextPtr& ctx, const std::string& path) override;
  base::Status Destroy() override { return base::Ok(); }
  // Without a preset client, creates one from the default configuration
  // with the region of the parameters; parses the bucket setting.
  base::Status Init() override;
  base::Result<bool> PingTarget(const std::string& target) override;

  base::LoggerPtr Log;

 private:
  // The keys under `key` in the bucket, in listing order (pages of 100).
  base::Result<std::vector<std::string>> ListUnder(const base::ContextPtr& ctx, const std::string& bucket,
                                                   const std::string& key);
  s3::PutObjectInput PutInput(const std::string& bucket, const std::string& key) const;

  S3SinkParams params_;
  std::shared_ptr<s3::Client> client_;
  const base::Clock& clock_;
  base::Sleeper& sleeper_;
  S3URI s3_uri_;
};

class S3SinkBuilder : public SinkBuilder {
 public:
  S3SinkBuilder(base::LoggerPtr log, S3SinkParams params, const base::Clock& clock, base::Sleeper& sleeper)
      : log_(std::move(log)), params_(std::move(params)), clock_(clock), sleeper_(sleeper) {}
  S3SinkBuilder& WithParams(S3SinkParams params) {
    params_ = std::move(params);
    return *this;
  }
  // Presets the client (tests reach a local S3 server this way).
  S3SinkBuilder& WithClient(std::shared_ptr<s3::Client> client) {
    client_ = std::move(client);
    return *this;
  }
  std::unique_ptr<Sink> Build() const override {
    return std::make_unique<S3Sink>(log_, params_, client_, clock_, sleeper_);
  }

 private:
  base::LoggerPtr log_;
  S3SinkParams params_;
  std::shared_ptr<s3::Client> client_;
  const base::Clock& clock_;
  base::Sleeper& sleeper_;
};

}  // namespace merrow::sinks
