#include "sinks/gcs_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/os_error.h"
#include "base/path.h"
#include "sinks/common.h"

namespace merrow::sinks {

namespace {
using namespace std::chrono_literals;
}  // namespace

base::Status GCSSink::Init() {
  if (client_) return base::Ok();
  // Making the client reads only files and the environment (tokens are
  // fetched by the first request), so it needs no time limit.
  auto c = gcs::Client::New(gcs::ClientOptions{.http = {.sleeper = sleeper_}});
  if (!c.ok()) {
    internal::LogError(Log, "Failed to initialize GCS client", c.error());
    return c.error();
  }
  client_ = *c;
  Log->Infof("Created GCS client");
  return base::Ok();
}

base::Status GCSSink::Destroy() {
  client_.reset();
  return base::Ok();
}

base::Result<std::vector<std::string>> GCSSink::ListBlobs(const base::ContextPtr& ctx, const std::string& path,
                                                          bool skip_markers) {
  auto names = client_->List(ctx, Bucket(), path);
  if (!names.ok()) return names.error();
  std::vector<std::string> out;
  for (auto& n : *names) {
    Log->Debugf("Object Name: %s", n);
    if (n.empty() || (skip_markers && n.ends_with("/"))) continue;
    if (internal::UnderPath(n, path)) out.push_back(std::move(n));
  }
  return out;
}

base::Status GCSSink::CopyToRemote(const base::ContextPtr& ctx, Reader& content, const std::string& target) {
  Log->Infof("Copying blob to '%s'", Where(target));
  // The object is committed when the upload is closed, after the stream's
  // last byte; failures from then on are failures to close it.
  bool at_close = false;
  auto st = client_->Write(ctx, Bucket(), target, content, &at_close);
  if (!st.ok() && at_close) return base::Errorf("error closing remote blob; reason: %w", st.error());
  if (!st.ok()) return base::Errorf("error uploading blob; reason: %w", st.error());
  Log->Infof("Successfully finished uploading blob to '%s'", target);
  return base::Ok();
}

base::Status GCSSink::CopyFileToRemote(const base::ContextPtr& ctx, const std::string& local_file,
                                       const std::string& target) {
  Log->Infof("Copying file %s to %s", local_file, Where(target));
  base::UniqueFd in(::open(local_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::PathError("open", local_file, errno);
  FdReader reader(in.get(), local_file, 4096);
  MERROW_RETURN_IF_ERROR(CopyToRemote(ctx, reader, target));
  Log->Infof("Finished uploading %s to %s", local_file, Where(target));
  return base::Ok();
}

base::Status GCSSink::CopyFilesToRemoteRecursive(const base::ContextPtr& ctx, const std::string& source_directory,
                                                 const std::string& target_directory) {
  Log->Infof("Copying directory %s to %s", source_directory, Where(target_directory));
  MERROW_RETURN_IF_ERROR(internal::UploadTree(*this, ctx, source_directory, target_directory,
                                              [&](const std::string& local, const std::string& target) {
                                                Log->Infof("Copied %s to %s", local, Where(target));
                                              }));
  Log->Infof("Finished copying all files from %s to %s", source_directory, Where(target_directory));
  return base::Ok();
}

base::Status GCSSink::CopyToLocal(const base::ContextPtr& ctx, const std::string& source,
                                  const std::string& destination) {
  Log->Infof("Downloading %s to %s", Where(source), destination);
  auto names = ListBlobs(ctx, source, true);
  if (!names.ok()) {
    return base::Errorf("failed to list blobs in bucket %s with prefix %s; reason: %w", Bucket(), source, names.error());
  }
  if (names->empty()) return base::Errorf("nothing to copy from bucket %s with prefix %s", Bucket(), source);
  size_t done = 0;
  for (const auto& name : *names) {
    auto local = internal::LocalPathFor(destination, name, source);
    if (!local.ok()) return local.error();
    MERROW_RETURN_IF_ERROR(base::MkdirP(base::path::Dir(*local), 0750));
    Log->Debugf("Downloading %s to %s", Where(name), *local);
    auto fd = internal::CreateLocalFile(*local, 0750);
    base::Status st = fd.ok() ? base::Ok() : base::Status(fd.error());
    if (st.ok()) {
      base::UniqueFd file = std::move(*fd);
      http::FileTarget target(file.get(), 0, *local);
      st = client_->Read(ctx, Bucket(), name, &target);
      // The service refusing the read (the object gone since the listing)
      // fails the reader's opening and comes back as it is; a failure while
      // the bytes move is a failed copy.
      if (!st.ok()) {
        if (st.error().As<gcs::ServiceError>() == nullptr) {
          st = base::Errorf("failed to copy %s to %s; reason: %w", Where(name), *local, st.error());
        }
      } else if (auto closed = internal::Close(file, *local); !closed.ok()) {
        st = base::Errorf("failed to close file %s; reason: %w", *local, closed.error());
      }
    }
    if (!st.ok()) {
      internal::LogError(Log, base::Sprintf("Failed to materialize blob %s to %s", Where(name), *local), st.error());
      return st;
    }
    Log->Infof("Downloaded %d/%d blobs", ++done, names->size());
  }
  Log->Infof("Downloaded %s to %s", Where(source), destination);
  return base::Ok();
}

base::Result<std::string> GCSSink::CatRemoteFile(const base::ContextPtr& ctx, const std::string& path) {
  Log->Infof("Reading remote file %s", Where(path));
  auto attrs = client_->Attrs(ctx, Bucket(), path);
  if (!attrs.ok()) return attrs.error();
  http::BufferTarget::Buffer buffer;
  buffer.data.reserve(attrs->size > 0 ? static_cast<size_t>(attrs->size) : 4096);
  http::BufferTarget target(&buffer, 0);
  MERROW_RETURN_IF_ERROR(client_->Read(ctx, Bucket(), path, &target));
  return std::move(buffer.data);
}

base::Status GCSSink::DeleteRemote(const base::ContextPtr& ctx, const std::string& path) {
  Log->Infof("Deleting %s", Where(path));
  auto names = ListBlobs(ctx, path, false);
  if (!names.ok()) return base::Errorf("failed to delete %s Could not list blobs %w", Where(path), names.error());
  for (const auto& name : *names) {
    auto st = client_->Delete(ctx, Bucket(), name);
    if (!st.ok()) return base::Errorf("failed to delete %s; reason: %w", Where(path), st.error());
  }
  Log->Infof("Deleted %s", Where(path));
  return base::Ok();
}

base::Result<bool> GCSSink::PingTarget(const std::string& target) {
  const std::string bucket = target.empty() ? Bucket() : target;
  auto st = client_->BucketAttrs(base::Context::WithTimeout(base::Context::Background(), 30s), bucket);
  if (st.ok()) return true;
  if (const auto* e = st.error().As<gcs::ServiceError>(); e != nullptr && e->status == 404) return false;
  return st.error();
}

}  // namespace merrow::sinks
