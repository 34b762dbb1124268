#include "leader_actions/base_actor/follower_call.h"

#include "base/format.h"
#include "base/logger.h"
#include "leader_actions/base_actor/parallel.h"

namespace merrow::base_actor {

base::ContextPtr CallLimit(const base::ContextPtr& ctx, std::optional<base::Duration> timeout) {
  return timeout ? base::Context::WithTimeout(ctx, *timeout) : ctx;
}

base::Status ReachFollower(BaseActor& base, const std::string& ip) {
  base::Result<GrpcConn> conn = base.CreateAuthenticatedGrpcConnSetState(ip);
  if (!conn.ok()) return conn.error();
  return base::Ok();
}

void LogFollowerReply(const BaseActor& base, const std::string& ip, const std::string& text, ReplyLog how,
                      std::source_location loc) {
  if (how == ReplyLog::kInfoIfNotEmpty && text.empty()) return;
  const base::LogLevel level = how == ReplyLog::kDebug ? base::LogLevel::Debug : base::LogLevel::Info;
  base.Log->Logf(level, base::LogFormat("Received message from host '%s': %s", loc), ip, text);
}

base::Status FanOut(BaseActor& base, const std::vector<std::string>& hosts, const base::ContextPtr& limit,
                    HostStep step) {
  std::shared_ptr<BaseActor> self = base.shared_from_this();
  auto perHost = [self, step = std::move(step)](const std::string& ip,
                                                const std::shared_ptr<ParallelFuncResults>& results) {
    base::Status st = step(*self, ip);
    results->Put({ip, st.ok() ? std::nullopt : std::optional<base::Error>(st.error())});
  };
  return ParallelFunc(base.Log, hosts, perHost, limit);
}

base::Status FanOutWithin(BaseActor& base, const std::vector<std::string>& hosts, const base::ContextPtr& ctx,
                          base::Duration timeout, LimitedHostStep step) {
  base::ContextPtr limit = base::Context::WithTimeout(ctx, timeout);
  base::Status st = FanOut(base, hosts, limit, [limit, step = std::move(step)](BaseActor& self, const std::string& ip) {
    return step(self, ip, limit);
  });
  limit->Cancel();
  return st;
}

}  // namespace merrow::base_actor
