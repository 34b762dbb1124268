// Sink: object storage for backups, with one kind per store (S3, the local
// directory of the test modes; Azure Blob Storage and Google Cloud Storage),
// the SinkFactory through which its users get one (the real factory, GetSink,
// builds and initialises the kind a backup names: sink_factory.h), the path
// functions and the object layout of a backup:
//
//   B/<id>/metadata.json         the leader's backup metadata
//   B/<id>/virelo/<node id>/...  one data node's native backup files
//   B/<id>/sql/schemata.sql      SQL dumps (and users.sql)
//
// where B is the sink's BaseTarget.
//
// A sink serves one piece of work on one task: the factory builds it and runs
// Init once, the caller uses it, and the SinkPtr's deleter runs Destroy on
// every way out. Sinks are never cached or shared; several tasks may each hold
// their own. Operations on the objects "under" a remote path P act on the
// object named exactly P and on every object whose name starts with P + "/"
// (all objects when P is empty), so backup 1 never touches backup 10.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent_state/backup.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"

namespace merrow::sinks {

// A byte stream, read to its end by an upload.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf`; 0 only at the end of the stream.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a text held in memory; `data` must outlive the reader.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Reads an open file descriptor through a buffer of `buffer_size` bytes. The
// descriptor stays owned by the caller.
class FdReader : public Reader {
 public:
  FdReader(int fd, std::string path, size_t buffer_size = 4096);
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  std::string path_;
  std::string buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;

  // The remote path below which all backups of this sink lie.
  virtual std::string BaseTarget() const = 0;
  // The whole object in memory.
  virtual base::Result<std::string> CatRemoteFile(const base::ContextPtr& ctx, const std::string& path) = 0;
  // Uploads a local file as the object `target`, replacing one of that name.
  virtual base::Status CopyFileToRemote(const base::ContextPtr& ctx, const std::string& local_file,
                                        const std::string& target) = 0;
  // Uploads every non-directory entry below `source_directory`, depth-first in
  // lexical order, to `target_directory` joined with its relative path. The
  // first failure ends the walk; files copied before it stay.
  virtual base::Status CopyFilesToRemoteRecursive(const base::ContextPtr& ctx, const std::string& source_directory,
                                                  const std::string& target_directory) = 0;
  // Downloads the objects under `source` into `destination`, each at its name
  // relative to `source` (NormalizeObjectPath). A name that would leave
  // `destination` fails the operation and writes nothing outside it.
  virtual base::Status CopyToLocal(const base::ContextPtr& ctx, const std::string& source,
                                   const std::string& destination) = 0;
  // Uploads the stream, read to its end, as the object `target`.
  virtual base::Status CopyToRemote(const base::ContextPtr& ctx, Reader& content, const std::string& target) = 0;
  // Deletes every object under `path`; nothing under it is success.
  virtual base::Status DeleteRemote(const base::ContextPtr& ctx, const std::string& path) = 0;
  // Releases the store clients. Called once, by the SinkPtr's deleter.
  virtual base::Status Destroy() = 0;
  // Creates the store clients and reads what the kind needs from the environment.
  virtual base::Status Init() = 0;
  // Whether the bucket or container exists: a store answer that it does not
  // is (false, no error); any other failure is an error.
  virtual base::Result<bool> PingTarget(const std::string& target) = 0;
};

// Runs Destroy when the sink goes away, logging a failure.
struct SinkDestroyer {
  base::LoggerPtr log;
  void operator()(Sink* s) const;
};
using SinkPtr = std::unique_ptr<Sink, SinkDestroyer>;

// Builds a new, not yet initialised sink of one kind.
class SinkBuilder {
 public:
  virtual ~SinkBuilder() = default;
  virtual std::unique_ptr<Sink> Build() const = 0;
};

// Hands out the sink of a backup. The agent's composition root builds one
// (BackupSinkFactory, sink_factory.h) and gives it to every part that reads
// or writes backups; tests give those parts a fake (testing/fake_sink.h).
// A factory may be used from any thread at once and must outlive the parts
// it was given to.
class SinkFactory {
 public:
  virtual ~SinkFactory() = default;
  // A new sink, initialised, for the backup's sink type and parameters; the
  // caller owns it, uses it for one piece of work and lets it go (Destroy
  // runs then). An error and no sink when it cannot be built or initialised.
  virtual base::Result<SinkPtr> GetSink(const base::LoggerPtr& log, const agent_state::Backup& backup) = 0;
};

// The local relative name of the listed object `object` below `prefix` (both
// cleaned): "c.txt" for a/b/c.txt under a/b; the object's base name when it
// is the prefix itself. May start with ".." for a name outside the prefix.
std::string NormalizeObjectPath(const std::string& object, const std::string& prefix);

// The sink's BaseTarget joined with the backup id.
std::string GetBackupSinkBaseTarget(const Sink& sink, const agent_state::Backup& backup);
// GetBackupSinkBaseTarget joined with "virelo" and the data node id.
std::string GetVireloBackupSinkBaseTarget(const Sink& sink, const agent_state::Backup& backup, int32_t node_id);

}  // namespace merrow::sinks
