/*
 * Calls the methods of a running server over an insecure channel, without generated stubs. Service
 * names come from the server itself and method names from the descriptors linked into the binary;
 * each pair becomes a "/service/method" path for one generic call. The calls run one after
 * another, each with its own context and completion queue.
 */
#include "grpctools/testing/walk.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <chrono>

namespace merrow::grpctools::testing {

namespace {

// Waits for the one outstanding operation on `cq`; returns its ok flag.
bool Await(grpc::CompletionQueue& cq) {
  // Next blocks until an event arrives; the call's deadline is what bounds the wait. False means
  // the operation failed or the queue is shut down.
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok)) return false;
  return ok;
}

// One call of `method` as a stream: start, one empty message, half-close,
// read until the end, then the status. This serves every call kind.
MethodCall CallOnce(grpc::GenericStub& stub, const std::string& method) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  grpc::CompletionQueue cq;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call = stub.PrepareCall(&ctx, method, &cq);
  // One tag value serves all operations, because each is awaited before the next starts.
  void* const tag = reinterpret_cast<void*>(1);
  call->StartCall(tag);
  if (Await(cq)) {
    // Zero bytes are the protobuf encoding of a message with no field set.
    grpc::Slice empty;
    grpc::ByteBuffer request(&empty, 1);
    call->Write(request, tag);
    if (Await(cq)) {
      call->WritesDone(tag);
      Await(cq);
    }
    grpc::ByteBuffer reply;
    for (;;) {
      call->Read(&reply, tag);
      if (!Await(cq)) break;
    }
  }
  grpc::Status status;
  // Finish runs even when the start or the write failed, since only it delivers the server's
  // status, such as a refusal.
  call->Finish(&status, tag);
  Await(cq);
  // A completion queue must be shut down and drained before it is destroyed.
  cq.Shutdown();
  void* ignored_tag;
  bool ignored_ok;
  while (cq.Next(&ignored_tag, &ignored_ok)) {
  }
  return MethodCall{method, status.error_code(), status.error_message()};
}

}  // namespace

std::vector<MethodCall> WalkEveryMethod(const GrpcServer& server, const std::string& target) {
  std::vector<MethodCall> results;
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const std::string& name : server.ServiceNames()) {
    const google::protobuf::ServiceDescriptor* service = pool->FindServiceByName(name);
    if (service == nullptr) {
      results.push_back(MethodCall{"/" + name + "/?", grpc::StatusCode::NOT_FOUND, "no descriptor linked"});
      continue;
    }
    for (int i = 0; i < service->method_count(); ++i) {
      results.push_back(CallOnce(stub, "/" + service->full_name() + "/" + service->method(i)->name()));
    }
  }
  return results;
}

}  // namespace merrow::grpctools::testing
