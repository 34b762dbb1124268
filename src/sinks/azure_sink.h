// AzureSink: the sink over one container of an Azure storage account. Remote
// paths are blob names in the container; the base target is the backup
// prefix. Init fetches the account's shared key through the
// resource-management API with credentials from the environment, asking the
// instance metadata service for the subscription and resource group when the
// parameters leave them empty.
#pragma once

#include <memory>
#include <string>

#include "agent_state/backup_parameters/sink_parameters.h"
#include "sinks/azure_client.h"
#include "sinks/sink.h"

namespace merrow::sinks {

struct AzureSinkParams {
  std::string subscriptionId;
  std::string resourceGroup;
  agent_state::backup_parameters::AzureBucketConfiguration containerConfiguration;
  std::string prefix;
};

// Where an AzureSink connects, and how its HTTP client retries (its sleeper
// must outlive the sink); tests point these at local servers.
struct AzureEndpoints {
  azure::Endpoints endpoints{};
  // "" : https://<account>.blob.core.windows.net
  std::string blob{};
  http::ClientOptions http;
};

class AzureSink : public Sink {
 public:
  AzureSink(base::LoggerPtr log, AzureSinkParams params, AzureEndpoints endpoints)
      : Log(std::move(log)), params_(std::move(params)), endpoints_(std::move(endpoints)) {}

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
  base::Status Destroy() override { return base::Ok(); }
  base::Status Init() override;
  base::Result<bool> PingTarget(const std::string& target) override;

  // The parameters as Init completed them.
  const AzureSinkParams& params() const { return params_; }

  base::LoggerPtr Log;

 private:
  const std::string& Container() const { return params_.containerConfiguration.Name; }
  const std::string& Account() const { return params_.containerConfiguration.GeneralConfiguration.StorageAccount.Name; }
  base::Result<std::vector<std::string>> ListUnder(const base::ContextPtr& ctx, const std::string& path);

  AzureSinkParams params_;
  AzureEndpoints endpoints_;
  std::shared_ptr<azure::BlobClient> az_client_;
};

class AzureSinkBuilder : public SinkBuilder {
 public:
  // The real endpoints, with retries pausing through `sleeper`.
  AzureSinkBuilder(base::LoggerPtr log, AzureSinkParams params, base::Sleeper& sleeper)
      : log_(std::move(log)), params_(std::move(params)), endpoints_{.http = {.sleeper = sleeper}} {}
  AzureSinkBuilder& WithParams(AzureSinkParams params) {
    params_ = std::move(params);
    return *this;
  }
  // Test seam: the metadata, login, management and blob endpoints.
  AzureSinkBuilder& WithEndpoints(AzureEndpoints endpoints) {
    endpoints_ = std::move(endpoints);
    return *this;
  }
  std::unique_ptr<Sink> Build() const override { return std::make_unique<AzureSink>(log_, params_, endpoints_); }

 private:
  base::LoggerPtr log_;
  AzureSinkParams params_;
  AzureEndpoints endpoints_;
};

}  // namespace merrow::sinks
