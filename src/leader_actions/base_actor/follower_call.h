// The one way an actor calls followers: dial the host (recording whether it
// answered), make the typed client of the service, call under a limit derived
// from the caller's context, log the reply, and fan the same step out over
// many hosts with one status for all of them. An actor spells its own steps
// (requests, messages, what a reply means) and leaves the plumbing here.
//
// Limits are always derived from the context the caller hands in (for an
// actor: the walk's, BaseActor::Walk), never from a root of their own. A
// call's limit starts when its dial has ended, so the dial's own 3 s come on
// top of it.
//
// Only actor sources that make follower calls include this header: it brings
// the follower protocol's types along.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "follower_actions/fa_v1/client.h"
#include "leader_actions/base_actor/base_actor.h"

namespace merrow::base_actor {

// The typed client of follower service C (fa_v1::NdbdClient, ...) over `conn`.
template <class C>
std::unique_ptr<C> NewFollowerClient(const GrpcConn& conn);

#define MERROW_BASE_ACTOR_CLIENT_OF(S, METHODS)                                      \
  template <>                                                                        \
  inline std::unique_ptr<fa_v1::S##Client> NewFollowerClient(const GrpcConn& conn) { \
    return fa_v1::New##S##Client(conn);                                              \
  }
MERROW_FA_V1_SERVICES(MERROW_BASE_ACTOR_CLIENT_OF)
#undef MERROW_BASE_ACTOR_CLIENT_OF

// The limit of one call: `timeout` from now within `ctx`, or `ctx` itself
// when there is no timeout.
base::ContextPtr CallLimit(const base::ContextPtr& ctx, std::optional<base::Duration> timeout);

// The text a reply carries: its message, or its nested reply's message.
template <class Reply>
const std::string& ReplyText(const Reply& reply) {
  if constexpr (requires { reply.message().message(); }) {
    return reply.message().message();
  } else {
    return reply.message();
  }
}

// How a reply's text is logged.
enum class ReplyLog {
  kInfo,            // at info, always
  kInfoIfNotEmpty,  // at info, unless the text is empty
  kDebug,           // at debug, always
};

// Logs "Received message from host '%s': %s" with the host and the text, as
// if written at `loc`.
void LogFollowerReply(const BaseActor& base, const std::string& ip, const std::string& text, ReplyLog how,
                      std::source_location loc = std::source_location::current());

// Dials `ip` only to learn whether it answers, records that, and drops the
// connection: the dial's error, or success.
base::Status ReachFollower(BaseActor& base, const std::string& ip);

// One follower call: dials `ip`, makes the client of service C and returns
// `call(client, limit)`, where the limit is CallLimit(ctx, timeout) taken
// after the dial. A failed dial is returned unchanged and nothing is called.
template <class C, class Call>
auto CallFollower(BaseActor& base, const std::string& ip, const base::ContextPtr& ctx,
                  std::optional<base::Duration> timeout, Call&& call)
    -> decltype(call(std::declval<C&>(), ctx)) {
  base::Result<GrpcConn> conn = base.CreateAuthenticatedGrpcConnSetState(ip);
  if (!conn.ok()) return conn.error();
  std::unique_ptr<C> client = NewFollowerClient<C>(*conn);
  return call(*client, CallLimit(ctx, timeout));
}

// CallFollower whose reply only tells success: the reply's text is logged
// (`how`) and the reply's error, if any, returned.
template <class C, class Call>
base::Status AskFollower(BaseActor& base, const std::string& ip, const base::ContextPtr& ctx,
                         std::optional<base::Duration> timeout, Call&& call, ReplyLog how = ReplyLog::kInfo,
                         std::source_location loc = std::source_location::current()) {
  auto reply = CallFollower<C>(base, ip, ctx, timeout, std::forward<Call>(call));
  if (!reply.ok()) return reply.error();
  LogFollowerReply(base, ip, ReplyText(*reply), how, loc);
  return base::Ok();
}

// One host's step of a fan-out: its outcome. It runs on a task that may
// outlive the fan-out, so it must own what it captures; the actor object is
// handed in, kept alive by the fan-out.
using HostStep = std::function<base::Status(BaseActor& base, const std::string& ip)>;
// The same, also given the fan-out's limit to make its calls under.
using LimitedHostStep =
    std::function<base::Status(BaseActor& base, const std::string& ip, const base::ContextPtr& limit)>;

// Runs `step` on every entry of `hosts` at once and waits for all of them,
// the first failure ("error executing parallel func on ip %s; reason: %w") or
// the end of `limit` (its own error), whichever comes first. A host still
// running when the fan-out returns runs on to its own end; `limit` is left
// as it is.
base::Status FanOut(BaseActor& base, const std::vector<std::string>& hosts, const base::ContextPtr& limit,
                    HostStep step);
// FanOut under a limit of `timeout` within `ctx` that is also the steps'
// limit, and that ends when the fan-out returns: a host still running then
// has its calls cancelled.
base::Status FanOutWithin(BaseActor& base, const std::vector<std::string>& hosts, const base::ContextPtr& ctx,
                          base::Duration timeout, LimitedHostStep step);

}  // namespace merrow::base_actor
