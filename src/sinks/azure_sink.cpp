/*
 * Moves backup files between local storage and one blob container. Init has to succeed first: it
 * turns the parameters and the environment's credentials into an account key and leaves the blob
 * client in az_client_, which is null until then and which the transfers, deletes and pings work
 * through. Uploads pass a body of known size to the client. Downloads and deletes first list names
 * through ListUnder, then handle one blob at a time, so an error midway leaves the earlier blobs
 * done.
 */
#include "sinks/azure_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// Subscription and resource group are settled before the key is requested, because both are part
// of the listKeys path. What discovery finds is written back to params_, where params() shows it.
// One HTTP client serves the authoriser, discovery, listKeys and the blob client.
base::Status AzureSink::Init() {
  auto http = std::make_shared<http::Client>(endpoints_.http);
  auto auth = azure::NewAuthorizerFromEnvironment(endpoints_.endpoints, http);
  if (!auth.ok()) return auth.error();
  std::string discovered_group;
  if (params_.subscriptionId.empty()) {
    auto found = azure::DiscoverAzureAccountMetadata(*http, endpoints_.endpoints.imds);
    if (!found.ok()) {
      return base::Errorf(
          "azure subscription id was not provided with the parameters and we failed to discover it from the metadata "
          "server; reason: %w",
          found.error());
    }
    params_.subscriptionId = found->first;
    // The reply holds both values, so the group is kept for the step below. With an empty
    // subscription and the group "rg-0" given, only the subscription is taken from the reply.
    discovered_group = found->second;
  }
  if (params_.resourceGroup.empty()) {
    // Reusing the first reply makes one metadata request enough when both parameters are empty. A
    // request goes out from here when the subscription was given, or when the first reply named an
    // empty group.
    if (!discovered_group.empty()) {
      params_.resourceGroup = discovered_group;
    } else {
      auto found = azure::DiscoverAzureAccountMetadata(*http, endpoints_.endpoints.imds);
      if (!found.ok()) {
        return base::Errorf(
            "azure resource group was not provided with the parameters and we failed to discover it from the metadata "
            "server; reason: %w",
            found.error());
      }
      params_.resourceGroup = found->second;
    }
  }
  // Init receives no context, so this one sets the time limit for fetching the key.
  auto key = azure::ListFirstAccountKey(base::Context::WithTimeout(base::Context::Background(), 60s), *http, **auth,
                                        endpoints_.endpoints.management, params_.subscriptionId, params_.resourceGroup,
                                        Account());
  if (!key.ok()) return key.error();
  std::string endpoint = endpoints_.blob.empty() ? "https://" + Account() + ".blob.core.windows.net" : endpoints_.blob;
  az_client_ = std::make_shared<azure::BlobClient>(http, endpoint, Account(), *key, Container());
  return base::Ok();
}

// The listing matches the prefix as plain text, so "p/7" also brings back "p/70/metadata.json".
// UnderPath drops such neighbours; without it a delete of backup 7 would reach into backup 70.
base::Result<std::vector<std::string>> AzureSink::ListUnder(const base::ContextPtr& ctx, const std::string& path) {
  auto names = az_client_->List(ctx, path);
  if (!names.ok()) return names.error();
  std::vector<std::string> out;
  for (auto& n : *names) {
    if (internal::UnderPath(n, path)) out.push_back(std::move(n));
  }
  return out;
}

base::Status AzureSink::CopyFileToRemote(const base::ContextPtr& ctx, const std::string& local_file,
                                         const std::string& target) {
  Log->Infof("Copying file %s to %s", local_file, target);
  // `in` has to outlive the Upload call, since the body reads through its descriptor.
  base::UniqueFd in(::open(local_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::PathError("open", local_file, errno);
  struct stat st {};
  int64_t size = ::fstat(in.get(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  http::FileRegionBody body(in.get(), 0, size, local_file);
  MERROW_RETURN_IF_ERROR(az_client_->Upload(ctx, target, body, azure::GetUploadDownloadParallelism(size)));
  Log->Infof("Finished copying file %s to %s", local_file, target);
  return base::Ok();
}

// Upload needs the size in advance and a Reader cannot tell it, so the whole content is gathered
// in memory first. That suits metadata and markers; large files go through CopyFileToRemote. An
// empty reader still creates a blob, of zero bytes.
base::Status AzureSink::CopyToRemote(const base::ContextPtr& ctx, Reader& content, const std::string& target) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    auto n = content.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    data.append(buf, *n);
  }
  Log->Infof("Copying %d bytes to %s", data.size(), target);
  http::MemoryBody body(data);
  MERROW_RETURN_IF_ERROR(
      az_client_->Upload(ctx, target, body, azure::GetUploadDownloadParallelism(static_cast<int64_t>(data.size()))));
  Log->Infof("Finished copying %d bytes to %s", data.size(), target);
  return base::Ok();
}

// UploadTree receives this sink along with both directories; the callback only logs. An error from
// the tree returns before the closing log line.
base::Status AzureSink::CopyFilesToRemoteRecursive(const base::ContextPtr& ctx, const std::string& source_directory,
                                                   const std::string& target_directory) {
  Log->Debugf("Start copying recursively from %s to %s", source_directory, target_directory);
  MERROW_RETURN_IF_ERROR(internal::UploadTree(*this, ctx, source_directory, target_directory,
                                              [&](const std::string& local, const std::string& target) {
                                                Log->Infof("Copied %s to %s", local, target);
                                              }));
  Log->Infof("Finished copying all files from %s to %s", source_directory, target_directory);
  return base::Ok();
}

// All names are listed before the first local file is created, so a failed listing leaves the
// destination untouched. Blobs are fetched in sequence, and the parallelism applies to the ranges
// within one blob.
base::Status AzureSink::CopyToLocal(const base::ContextPtr& ctx, const std::string& source,
                                    const std::string& destination) {
  Log->Infof("Downloading from %s to %s", source, destination);
  auto listed = ListUnder(ctx, source);
  if (!listed.ok()) {
    return base::Errorf("failed to list blobs of container %s with prefix %s; reason: %s", Container(), source,
                        listed.error().Text());
  }
  // A name ending in "/" is a folder marker, not a file: written as an empty
  // file it would stand where a restore needs a directory of that name.
  std::vector<std::string> names;
  for (auto& n : *listed) {
    if (!n.ends_with("/")) names.push_back(std::move(n));
  }
  // A prefix holding only folder markers ends here too, just like one with no blobs.
  if (names.empty()) return base::Errorf("nothing to copy from %s with prefix %s", Container(), source);
  for (const auto& name : names) {
    // The listing yields names alone, while Download needs the size to split the blob into ranges.
    auto size = az_client_->Properties(ctx, name);
    if (!size.ok()) return size.error();
    auto local = internal::LocalPathFor(destination, name, source);
    if (!local.ok()) return local.error();
    auto fd = internal::CreateLocalFile(*local, 0750);
    if (!fd.ok()) return fd.error();
    base::UniqueFd file = std::move(*fd);
    http::FileTarget target(file.get(), 0, *local);
    auto st = az_client_->Download(ctx, name, *size, &target, azure::GetUploadDownloadParallelism(*size));
    // The close counts as part of the download, because a write error may surface only there.
    // After a failed download it is skipped, keeping the first error, and `file` closes the
    // descriptor when it leaves scope.
    if (st.ok()) st = internal::Close(file, *local);
    if (!st.ok()) return base::Errorf("failed to download blob %s to %s; reason: %s", name, *local, st.error().Text());
  }
  return base::Ok();
}

base::Result<std::string> AzureSink::CatRemoteFile(const base::ContextPtr& ctx, const std::string& path) {
  Log->Debugf("Getting properties of %s", path);
  auto size = az_client_->Properties(ctx, path);
  if (!size.ok()) return size.error();
  http::BufferTarget::Buffer buffer;
  // The buffer gets its full length before any range arrives. The max keeps a negative size from
  // becoming a huge size_t.
  buffer.data.resize(static_cast<size_t>(std::max<int64_t>(*size, 0)));
  http::BufferTarget target(&buffer, 0);
  Log->Infof("Reading file %s", path);
  MERROW_RETURN_IF_ERROR(az_client_->Download(ctx, path, *size, &target, azure::GetUploadDownloadParallelism(*size)));
  Log->Infof("Finished reading file %s", path);
  // A member of a local is not moved implicitly on return, so without std::move the whole blob
  // would be copied.
  return std::move(buffer.data);
}

// Folder markers are deleted as well, since ListUnder keeps them. Finding nothing is a success
// that logs 0 objects, so repeating a delete does no harm. The first failure stops the loop with
// earlier blobs already gone.
base::Status AzureSink::DeleteRemote(const base::ContextPtr& ctx, const std::string& path) {
  auto names = ListUnder(ctx, path);
  if (!names.ok()) return names.error();
  for (const auto& name : *names) {
    auto st = az_client_->Delete(ctx, name);
    if (!st.ok()) return base::Errorf("failed to delete %s/%s:%s Reason: %w", Account(), Container(), name, st.error());
  }
  Log->Infof("Deleted %d objects from %s/%s:%s", names->size(), Account(), Container(), path);
  return base::Ok();
}

// An empty target means the sink's own container. The answer is false only when the service says
// ContainerNotFound; a refused key or a network failure comes back as an error, so callers can
// tell a missing container from one that could not be checked.
base::Result<bool> AzureSink::PingTarget(const std::string& target) {
  const std::string container = target.empty() ? Container() : target;
  auto st = az_client_->ContainerProperties(base::Context::WithTimeout(base::Context::Background(), 10s), container);
  if (st.ok()) return true;
  if (const auto* e = st.error().As<azure::ServiceError>(); e != nullptr && e->code == "ContainerNotFound") return false;
  return st.error();
}

}  // namespace merrow::sinks
