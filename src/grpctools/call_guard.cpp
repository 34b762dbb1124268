#include "grpctools/call_guard.h"

#include <string>

#include "base/format.h"
#include "configuration/configuration.h"

namespace merrow::grpctools {

namespace {

constexpr std::string_view kAuthorizationKey = "authorization";
constexpr std::string_view kRaftIdKey = "raft-id";

// The first value of `key`, or nullptr when the key is absent.
const grpc::string_ref* FirstValue(const IncomingMetadata& md, std::string_view key) {
  auto it = md.find(grpc::string_ref(key.data(), key.size()));
  return it == md.end() ? nullptr : &it->second;
}

std::string_view View(const grpc::string_ref& s) { return {s.data(), s.size()}; }

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Walk all of `a`; compare each byte with `b` repeated (or zero bytes when
  // `b` is empty), so no branch depends on the contents.
  unsigned char diff = a.size() != b.size() ? 1 : 0;
  const size_t nb = b.size();
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char want = nb == 0 ? 0 : static_cast<unsigned char>(b[i % nb]);
    diff |= static_cast<unsigned char>(a[i]) ^ want;
  }
  // Keep the compiler from ending the loop early on a known difference.
  volatile unsigned char result = diff;
  return result == 0;
}

grpc::Status authorize(const IncomingMetadata& md) {
  const grpc::string_ref* token = FirstValue(md, kAuthorizationKey);
  if (token == nullptr) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::string(kTokenNotSupplied));
  }
  const std::string key = configuration::GetString(configuration::API_KEY);
  if (key.empty()) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, std::string(kReceiverKeyMissing));
  }
  if (!ConstantTimeEquals(View(*token), key)) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::string(kTokenMismatch));
  }
  return grpc::Status::OK;
}

grpc::Status checkLeader(base::Logger& log, const IncomingMetadata& md, const LeaderView& raft) {
  const grpc::string_ref* sender_ref = FirstValue(md, kRaftIdKey);
  if (sender_ref == nullptr) return grpc::Status::OK;
  const std::string sender(View(*sender_ref));
  const std::string leader = raft.LeaderId();
  if (leader.empty()) {
    std::string msg = base::Sprintf(
        "We received a gRPC call from a node whilst we don't have a leader. We won't accept. Sending node: %s", sender);
    log.Warnf("%s", msg);
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, msg);
  }
  if (sender != leader) {
    std::string msg =
        base::Sprintf("We received a gRPC call from a node which is not leader. Sending node: %s; leader: %s", sender,
                      leader);
    log.Warnf("%s", msg);
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, msg);
  }
  return grpc::Status::OK;
}

grpc::Status CallGuard::Check(const grpc::ServerContextBase& ctx) const {
  const IncomingMetadata& md = ctx.client_metadata();
  if (with_auth_) {
    grpc::Status s = authorize(md);
    if (!s.ok()) return s;
  }
  if (raft_) {
    grpc::Status s = checkLeader(*log_, md, *raft_);
    if (!s.ok()) return s;
  }
  return grpc::Status::OK;
}

}  // namespace merrow::grpctools
