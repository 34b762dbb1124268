// GCSSink: the sink over one Google Cloud Storage bucket. Remote paths are
// object names in the bucket; the base target is the backup prefix. Messages
// name a location as "<bucket>:<object name>".
#pragma once

#include <memory>
#include <string>

#include "agent_state/backup_parameters/sink_parameters.h"
#include "sinks/gcs_client.h"
#include "sinks/sink.h"

namespace merrow::sinks {

struct GCSSinkParams {
  std::string projectId;  // carried, not used
  std::string prefix;
  agent_state::backup_parameters::GCSBucketConfiguration bucketConfiguration;
};

class GCSSink : public Sink {
 public:
  // Without a client, Init makes one whose retries pause through `sleeper`,
  // which must outlive the sink.
  GCSSink(base::LoggerPtr log, GCSSinkParams params, std::shared_ptr<gcs::Client> client, base::Sleeper& sleeper)
      : Log(std::move(log)), params_(std::move(params)), client_(std::move(client)), sleeper_(sleeper) {}

  std::string BaseTarget() const override { return params_.prefix; }
  base::Result<std::string> CatRemoteFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Status CopyFileToRemote(const base::ContextPtr& ctx, const std::string& local_file,
                                const std::string& target) override;
  base::Status CopyFilesToRemoteRecursive(const base::ContextPtr& ctx, const std::string& source_directory,
                                          const std::string& target_directory) override;
  base::Status CopyToLocal(const base::ContextPtr& ctx, const std::string& source,
                           const std::string& destination) override;
  base::Status CopyToRemote(const base::ContextPtr& ctx, Reader& content, const std::string& target) override;
  base::Status DeleteRemote(const base::ContextPtr& ctx, const std::string& path) override;
  // Releases the client.
  base::Status Destroy() override;
  // Without a preset client, creates one with the default credentials
  // (180 s limit).
  base::Status Init() override;
  base::Result<bool> PingTarget(const std::string& target) override;

  base::LoggerPtr Log;

 private:
  const std::string& Bucket() const { return params_.bucketConfiguration.Name; }
  std::string Where(const std::string& name) const { return Bucket() + ":" + name; }
  // Names under `path`, without empty names and, with skip_markers, without
  // names ending in "/".
  base::Result<std::vector<std::string>> ListBlobs(const base::ContextPtr& ctx, const std::string& path,
                                                   bool skip_markers);

  GCSSinkParams params_;
  std::shared_ptr<gcs::Client> client_;
  base::Sleeper& sleeper_;
};

class GCSSinkBuilder : public SinkBuilder {
 public:
  GCSSinkBuilder(base::LoggerPtr log, GCSSinkParams params, base::Sleeper& sleeper)
      : log_(std::move(log)), params_(std::move(params)), sleeper_(sleeper) {}
  GCSSinkBuilder& WithParams(GCSSinkParams params) {
    params_ = std::move(params);
    return *this;
  }
  // Presets the client (tests reach a local fake this way).
  GCSSinkBuilder& WithClient(std::shared_ptr<gcs::Client> client) {
    client_ = std::move(client);
    return *this;
  }
  std::unique_ptr<Sink> Build() const override { return std::make_unique<GCSSink>(log_, params_, client_, sleeper_); }

 private:
  base::LoggerPtr log_;
  GCSSinkParams params_;
  std::shared_ptr<gcs::Client> client_;
  base::Sleeper& sleeper_;
};

}  // namespace merrow::sinks
