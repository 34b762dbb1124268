#include "grpctools/server.h"

#include <grpc/grpc.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/format.h"
#include "base/mutex.h"

namespace merrow::grpctools {

namespace {

constexpr auto kGracefulStopTime = std::chrono::seconds(4);
// After the forced stop, how long cancelled handlers get to return before
// Stop gives up waiting for them.
constexpr auto kAfterForcedStop = std::chrono::seconds(1);

using NameList = std::shared_ptr<std::vector<std::string>>;

// Reads the list of services from gRPC once the server is built.
class ServiceListPlugin : public grpc::ServerBuilderPlugin {
 public:
  explicit ServiceListPlugin(NameList out) : out_(std::move(out)) {}
  std::string name() override { return "merrow_service_list"; }
  void InitServer(grpc::ServerInitializer* /*si*/) override {}
  void Finish(grpc::ServerInitializer* si) override {
    if (const std::vector<std::string>* list = si->GetServiceList()) *out_ = *list;
  }
  void ChangeArguments(const std::string& /*name*/, void* /*value*/) override {}

 private:
  NameList out_;
};

class ServiceListOption : public grpc::ServerBuilderOption {
 public:
  explicit ServiceListOption(NameList out) : out_(std::move(out)) {}
  void UpdateArguments(grpc::ChannelArguments* /*args*/) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ServiceListPlugin>(out_));
  }

 private:
  NameList out_;
};

// A one-shot signal.
class Done {
 public:
  void Set() {
    base::MutexLock lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  template <class TimePoint>
  bool WaitUntil(TimePoint deadline) {
    base::MutexLock lock(mu_);
    return cv_.wait_until(lock, deadline, [&]() REQUIRES(mu_) { return done_; });
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
};

}  // namespace

struct GrpcServer::State {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::shared_ptr<grpc::Service>> services GUARDED_BY(mu);
  std::vector<std::function<void()>> stop_hooks GUARDED_BY(mu);
  NameList names GUARDED_BY(mu) = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<grpc::Server> server GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
};

GrpcServer::GrpcServer(base::LoggerPtr log, CallGuard guard)
    : log_(std::move(log)), guard_(std::move(guard)), state_(std::make_shared<State>()) {}

GrpcServer::~GrpcServer() {
  bool started;
  {
    base::MutexLock lock(state_->mu);
    started = state_->started;
  }
  // Also when another thread is stopping it: Stop then waits for that stop,
  // which still uses this object, to finish.
  if (started) Stop();
}

base::Status GrpcServer::RegisterService(std::shared_ptr<grpc::Service> service) {
  base::MutexLock lock(state_->mu);
  if (state_->started || state_->stopping) {
    return base::Error("cannot register a gRPC service on a server that has started");
  }
  state_->services.push_back(std::move(service));
  return base::Ok();
}

base::Status GrpcServer::Start(TcpListener& listener) {
  base::MutexLock lock(state_->mu);
  if (state_->started) return base::Error("gRPC server has already started");
  if (state_->stopping) return base::Error("gRPC server has been stopped");

  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Nothing reads gRPC's own introspection records; kept, every accepted
  // connection would be registered in a process-wide registry and every call
  // counted.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 0);
  int selected_port = 0;
  listener.Release();
  builder.AddListeningPort(listener.GrpcAddress(), grpc::InsecureServerCredentials(), &selected_port);
  for (const auto& service : state_->services) builder.RegisterService(service.get());
  builder.SetOption(std::make_unique<ServiceListOption>(state_->names));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || selected_port == 0) {
    return base::Errorf("failed to serve gRPC at '%s': the address cannot be bound", listener.Addr());
  }
  state_->server = std::move(server);
  state_->started = true;
  return base::Ok();
}

namespace {

// Waits on the state itself, which outlives the server object when its last
// owner drops it during the stop.
void WaitStopped(GrpcServer::State& st) {
  base::MutexLock lock(st.mu);
  st.cv.wait(lock, [&]() REQUIRES(st.mu) { return st.stopped; });
}

}  // namespace

void GrpcServer::Wait() {
  std::shared_ptr<State> st = state_;
  WaitStopped(*st);
}

base::Status GrpcServer::Serve(TcpListener& listener) {
  std::shared_ptr<State> st = state_;
  MERROW_RETURN_IF_ERROR(Start(listener));
  WaitStopped(*st);
  return base::Ok();
}

void GrpcServer::OnStop(std::function<void()> hook) {
  base::MutexLock lock(state_->mu);
  state_->stop_hooks.push_back(std::move(hook));
}

void GrpcServer::Stop() {
  std::shared_ptr<State> st = state_;
  // Taken under the lock: OnStop may add a hook meanwhile, and no Start
  // sets the server once the stop has begun.
  std::vector<std::function<void()>> hooks;
  grpc::Server* server = nullptr;
  {
    base::MutexLock lock(st->mu);
    if (st->stopping) {
      st->cv.wait(lock, [&]() REQUIRES(st->mu) { return st->stopped; });
      return;
    }
    st->stopping = true;
    hooks = st->stop_hooks;
    server = st->server.get();
  }
  for (const auto& hook : hooks) hook();
  auto finish = [&] {
    base::MutexLock lock(st->mu);
    st->stopped = true;
    st->cv.notify_all();
  };

  log_->Infof("Trying to stop gRPC server gracefully");
  if (server == nullptr) {  // never started: nothing to stop
    log_->Infof("Successfully stopped gRPC server gracefully");
    finish();
    return;
  }

  // gRPC's Shutdown stops taking calls, waits for the running ones until the
  // deadline, then cancels them, and finally waits for every handler to
  // return. It runs on a helper thread that owns the server state, so that a
  // handler that never returns cannot hold up this thread.
  const auto deadline = std::chrono::system_clock::now() + kGracefulStopTime;
  auto done = std::make_shared<Done>();
  std::thread helper([st, server, done, deadline] {  // st owns the server
    server->Shutdown(deadline);
    done->Set();
  });

  if (done->WaitUntil(deadline)) {
    helper.join();
    log_->Infof("Successfully stopped gRPC server gracefully");
  } else {
    if (done->WaitUntil(std::chrono::system_clock::now() + kAfterForcedStop)) {
      helper.join();
    } else {
      helper.detach();  // a handler ignores the cancellation; the process ends around it
    }
    log_->Infof("Forcefully stopped gRPC server due to timeout");
  }
  finish();
}

std::vector<std::string> GrpcServer::ServiceNames() const {
  base::MutexLock lock(state_->mu);
  return *state_->names;
}

base::Result<GrpcServerPtr> newGrpcServer(const base::LoggerPtr& log, LeaderViewPtr raft, bool with_auth,
                                          const ServiceRegistrar& register_services) {
  auto server = std::make_shared<GrpcServer>(log, CallGuard(log, std::move(raft), with_auth));
  if (register_services) MERROW_RETURN_IF_ERROR(register_services(log, *server));
  return server;
}

base::Result<GrpcServerPtr> NewRequiredAuthGrpcServer(const base::LoggerPtr& log, LeaderViewPtr raft,
                                                      const ServiceRegistrar& register_services) {
  return newGrpcServer(log, std::move(raft), true, register_services);
}

}  // namespace merrow::grpctools
