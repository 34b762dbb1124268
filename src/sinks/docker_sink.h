// DockerSink: the sink over a directory of this host's file system, for the
// test modes only (the factory refuses it otherwise). Remote paths are
// absolute local paths; the base target is "/home/sink". No operation looks
// at the caller's context.
//
// CopyFilesToRemoteRecursive and CopyToLocal walk their source tree without
// following links and copy only the regular files below its root; named
// pipes, links, sockets and devices are skipped with a warning. Every file
// is opened as a regular file only (base::OpenRegularFile), so no copy blocks
// on a pipe or is led elsewhere by a link.
#pragma once

#include <optional>
#include <string>

#include "sinks/sink.h"

namespace merrow::sinks {

struct DockerSinkParams {
  std::string testParameter;  // must not be empty; not used otherwise
};

class DockerSink : public Sink {
 public:
  DockerSink(base::LoggerPtr log, DockerSinkParams params) : Log(std::move(log)), params_(std::move(params)) {}

  std::string BaseTarget() const override;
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
  base::Status Init() override { return base::Ok(); }
  base::Result<bool> PingTarget(const std::string&) override { return true; }

  // CopyFilesToRemoteRecursive without a caller context.
  base::Status CopyFilesToRemote(const std::string& source_directory, const std::string& target_directory);

  base::LoggerPtr Log;

 private:
  DockerSinkParams params_;
};

class DockerSinkBuilder : public SinkBuilder {
 public:
  DockerSinkBuilder(base::LoggerPtr log, DockerSinkParams params) : log_(std::move(log)), params_(std::move(params)) {}
  DockerSinkBuilder& WithParams(DockerSinkParams params) {
    params_ = std::move(params);
    return *this;
  }
  std::unique_ptr<Sink> Build() const override { return std::make_unique<DockerSink>(log_, params_); }

 private:
  base::LoggerPtr log_;
  DockerSinkParams params_;
};

// Replaces the base target "/home/sink" for every DockerSink of the process
// (tests put it in a temporary directory); nullopt restores it.
void SetDockerSinkBaseTargetForTesting(std::optional<std::string> base);

}  // namespace merrow::sinks
