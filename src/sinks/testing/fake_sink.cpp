#include "sinks/testing/fake_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "base/os_error.h"
#include "base/path.h"
#include "sinks/common.h"

namespace merrow::sinks::testing {

struct FakeSinkFactory::State {
  std::mutex mu;
  std::condition_variable cv;  // a held operation is let go
  std::set<std::string> held;
  std::map<std::string, std::string> objects;
  std::map<std::string, base::Error> failures;
  std::optional<base::Error> get_sink_failure;
  std::vector<uint32_t> requests;
  int built = 0;
  int destroyed = 0;
};

namespace {

using State = FakeSinkFactory::State;

class FakeSink final : public Sink {
 public:
  FakeSink(std::shared_ptr<State> state, std::string base_target)
      : state_(std::move(state)), base_target_(std::move(base_target)) {}

  std::string BaseTarget() const override { return base_target_; }

  base::Result<std::string> CatRemoteFile(const base::ContextPtr& ctx, const std::string& path) override {
    MERROW_RETURN_IF_ERROR(Enter("CatRemoteFile", ctx));
    std::lock_guard l(state_->mu);
    auto it = state_->objects.find(path);
    if (it == state_->objects.end()) return base::Errorf("no object %q in the fake sink", path);
    return it->second;
  }

  base::Status CopyFileToRemote(const base::ContextPtr& ctx, const std::string& local_file,
                                const std::string& target) override {
    MERROW_RETURN_IF_ERROR(Enter("CopyFileToRemote", ctx));
    return Upload(local_file, target);
  }

  base::Status CopyFilesToRemoteRecursive(const base::ContextPtr& ctx, const std::string& source_directory,
                                          const std::string& target_directory) override {
    MERROW_RETURN_IF_ERROR(Enter("CopyFilesToRemoteRecursive", ctx));
    return internal::WalkFiles(source_directory, [&](const std::string& local, const std::string& rel) {
      return Upload(local, base::path::Join(target_directory, rel));
    });
  }

  base::Status CopyToLocal(const base::ContextPtr& ctx, const std::string& source,
                           const std::string& destination) override {
    MERROW_RETURN_IF_ERROR(Enter("CopyToLocal", ctx));
    std::map<std::string, std::string> under;
    {
      std::lock_guard l(state_->mu);
      for (const auto& [name, content] : state_->objects) {
        if (internal::UnderPath(name, source)) under.emplace(name, content);
      }
    }
    for (const auto& [name, content] : under) {
      auto local = internal::LocalPathFor(destination, name, source);
      if (!local.ok()) return local.error();
      auto fd = internal::CreateLocalFile(*local, 0755);
      if (!fd.ok()) return fd.error();
      for (size_t done = 0; done < content.size();) {
        ssize_t w = ::write(fd->get(), content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return base::PathError("write", *local, errno);
        done += static_cast<size_t>(w);
      }
      MERROW_RETURN_IF_ERROR(internal::Close(*fd, *local));
    }
    return base::Ok();
  }

  base::Status CopyToRemote(const base::ContextPtr& ctx, Reader& content, const std::string& target) override {
    MERROW_RETURN_IF_ERROR(Enter("CopyToRemote", ctx));
    std::string data;
    char buf[4096];
    for (;;) {
      auto n = content.Read(buf, sizeof buf);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      data.append(buf, *n);
    }
    std::lock_guard l(state_->mu);
    state_->objects[target] = std::move(data);
    return base::Ok();
  }

  base::Status DeleteRemote(const base::ContextPtr& ctx, const std::string& path) override {
    MERROW_RETURN_IF_ERROR(Enter("DeleteRemote", ctx));
    std::lock_guard l(state_->mu);
    std::erase_if(state_->objects, [&](const auto& entry) { return internal::UnderPath(entry.first, path); });
    return base::Ok();
  }

  base::Status Destroy() override {
    std::lock_guard l(state_->mu);
    ++state_->destroyed;
    auto it = state_->failures.find("Destroy");
    if (it != state_->failures.end()) return it->second;
    return base::Ok();
  }

  base::Status Init() override { return base::Ok(); }

  base::Result<bool> PingTarget(const std::string&) override {
    MERROW_RETURN_IF_ERROR(Enter("PingTarget", nullptr));
    return true;
  }

 private:
  base::Status Enter(const char* operation, const base::ContextPtr& ctx) {
    if (ctx) {
      if (auto e = ctx->Err()) return *e;
    }
    std::unique_lock l(state_->mu);
    while (state_->held.count(operation) != 0) {
      state_->cv.wait_for(l, std::chrono::milliseconds(10));
      if (ctx) {
        if (auto e = ctx->Err()) return *e;
      }
    }
    auto it = state_->failures.find(operation);
    if (it != state_->failures.end()) return it->second;
    return base::Ok();
  }

  base::Status Upload(const std::string& local, const std::string& target) {
    auto data = base::ReadWholeFile(local);
    if (!data.ok()) return data.error();
    std::lock_guard l(state_->mu);
    state_->objects[target] = std::move(*data);
    return base::Ok();
  }

  std::shared_ptr<State> state_;
  const std::string base_target_;
};

}  // namespace

FakeSinkFactory::FakeSinkFactory(std::string base_target)
    : base_target_(std::move(base_target)), state_(std::make_shared<State>()) {}

base::Result<SinkPtr> FakeSinkFactory::GetSink(const base::LoggerPtr& log, const agent_state::Backup& backup) {
  std::lock_guard l(state_->mu);
  state_->requests.push_back(backup.Id);
  if (state_->get_sink_failure) return *state_->get_sink_failure;
  ++state_->built;
  return SinkPtr(new FakeSink(state_, base_target_), SinkDestroyer{log});
}

void FakeSinkFactory::FailGetSink(std::optional<base::Error> error) {
  std::lock_guard l(state_->mu);
  state_->get_sink_failure = std::move(error);
}

void FakeSinkFactory::Fail(const std::string& operation, std::optional<base::Error> error) {
  std::lock_guard l(state_->mu);
  if (error) {
    state_->failures.insert_or_assign(operation, std::move(*error));
  } else {
    state_->failures.erase(operation);
  }
}

void FakeSinkFactory::Hold(const std::string& operation, bool on) {
  {
    std::lock_guard l(state_->mu);
    if (on) {
      state_->held.insert(operation);
    } else {
      state_->held.erase(operation);
    }
  }
  state_->cv.notify_all();
}

void FakeSinkFactory::Put(const std::string& name, std::string content) {
  std::lock_guard l(state_->mu);
  state_->objects[name] = std::move(content);
}

std::map<std::string, std::string> FakeSinkFactory::Objects() const {
  std::lock_guard l(state_->mu);
  return state_->objects;
}

std::vector<uint32_t> FakeSinkFactory::Requests() const {
  std::lock_guard l(state_->mu);
  return state_->requests;
}

int FakeSinkFactory::Built() const {
  std::lock_guard l(state_->mu);
  return state_->built;
}

int FakeSinkFactory::Destroyed() const {
  std::lock_guard l(state_->mu);
  return state_->destroyed;
}

}  // namespace merrow::sinks::testing
