// Membership changes and removal from the group. Changes run one at a time
// on the loop, in the order callers made them: each is taken step by step
// (an added server first joins without a vote, then is made a voter) until
// the server is as wanted, retrying while the library finishes a change of
// its own.
#include <algorithm>
#include <memory>
#include <string>
#include <variant>

#include "base/format.h"
#include "base/mutex.h"
#include "raft/node_impl.h"
#include "raft/raft_node.h"

namespace merrow::raft {

namespace {

// The term a message carries.
uint64_t TermOf(const Message& m) {
  return std::visit([](const auto& b) -> uint64_t { return b.term; }, m.body);
}

// Messages through which a leader of a newer term makes itself known.
bool FromLeaderOrCandidate(const Message& m) {
  return std::holds_alternative<msg::AppendEntries>(m.body) || std::holds_alternative<msg::InstallSnapshot>(m.body) ||
         std::holds_alternative<msg::TimeoutNow>(m.body);
}

}  // namespace

base::Status RaftNode::AddVoter(const std::string& id, const std::string& address, uint64_t prev_index,
                                base::Duration timeout) {
  if (id.empty()) return base::Error("a server id must not be empty");
  // Server ids are read back from addresses (GetConfiguration).
  if (ServerIdFromAddress(address) != id || address.size() <= id.size()) {
    return base::Errorf("the address %q does not belong to server %q", address, id);
  }
  auto op = std::make_shared<Impl::ChangeOp>();
  op->kind = Impl::ChangeKind::AddVoter;
  op->id = id;
  op->address = address;
  op->prev_index = prev_index;
  return impl_->Change(op, timeout);
}

base::Status RaftNode::DemoteVoter(const std::string& id, uint64_t prev_index, base::Duration timeout) {
  if (id.empty()) return base::Error("a server id must not be empty");
  auto op = std::make_shared<Impl::ChangeOp>();
  op->kind = Impl::ChangeKind::Demote;
  op->id = id;
  op->prev_index = prev_index;
  return impl_->Change(op, timeout);
}

base::Status RaftNode::RemoveServer(const std::string& id, uint64_t prev_index, base::Duration timeout) {
  if (id.empty()) return base::Error("a server id must not be empty");
  auto op = std::make_shared<Impl::ChangeOp>();
  op->kind = Impl::ChangeKind::Remove;
  op->id = id;
  op->prev_index = prev_index;
  return impl_->Change(op, timeout);
}

void RaftNode::NoteRemoved() {
  Impl* self = impl_.get();
  self->removal_noted = true;
  if (self->loop->InLoop()) {
    self->BecomeRemoved("the leader confirmed its removal");
    return;
  }
  bool posted = self->loop->Post([self] { self->BecomeRemoved("the leader confirmed its removal"); });
  // A node that has stopped already only records it (see ShutdownNode).
  if (!posted) self->RunOnRemoved();
}

bool RaftNode::Removed() { return impl_->removed || impl_->removal_noted; }

const raft_server* RaftNode::Impl::FindServer(RaftId id) const {
  for (unsigned i = 0; i < r.configuration.n; ++i) {
    if (r.configuration.servers[i].id == id) return &r.configuration.servers[i];
  }
  return nullptr;
}

uint64_t RaftNode::Impl::LatestConfigurationIndex() const {
  return std::max<uint64_t>(r.configuration_index, r.configuration_uncommitted_index);
}

void RaftNode::Impl::SchedulePump() {
  loop->Post([this] { PumpChanges(); });
}

void RaftNode::Impl::PumpChanges() {
  while (!change_current && !change_queue.empty()) {
    std::shared_ptr<ChangeOp> op = std::move(change_queue.front());
    change_queue.pop_front();
    {
      base::MutexLock l(ops_mu);
      if (op->abandoned) continue;
      op->accepted = true;
    }
    op->cv.notify_all();
    change_current = op;
    StepChange();
  }
}

void RaftNode::Impl::FinishChange(std::optional<base::Error> error) {
  std::shared_ptr<ChangeOp> op = std::move(change_current);
  change_current.reset();
  if (op) Complete(op, std::move(error), {});
  SchedulePump();
}

void RaftNode::Impl::StepChange() {
  std::shared_ptr<ChangeOp> op = change_current;
  op->retry = false;
  if (!started || shutting_down) return FinishChange(ShutdownError());
  if (raft_state(&r) != RAFT_LEADER) return FinishChange(NodeError(RAFT_NOTLEADER));
  if (!op->prev_checked) {
    uint64_t latest = LatestConfigurationIndex();
    if (op->prev_index != 0 && op->prev_index != latest) {
      return FinishChange(base::Errorf("configuration changed since %d (latest is %d)", op->prev_index, latest));
    }
    op->prev_checked = true;
  }
  RaftId id = NumericIdOf(op->id);
  const raft_server* server = FindServer(id);
  auto* cr = new ChangeReq;
  cr->impl = this;
  cr->op = op;
  cr->req.data = cr;
  int rv = 0;
  switch (op->kind) {
    case ChangeKind::AddVoter:
      if (server == nullptr) {
        log->Infof("RAFT: adding server %s at %s", op->id, op->address);
        cr->adding = true;
        rv = raft_add(&r, &cr->req, id, op->address.c_str(), &Impl::OnChange);
      } else if (op->address != server->address) {
        delete cr;
        return FinishChange(base::Errorf("server %q is in the configuration with address %q, not %q", op->id,
                                         server->address, op->address));
      } else if (server->role == RAFT_VOTER) {
        delete cr;
        return FinishChange(std::nullopt);
      } else {
        log->Infof("RAFT: making server %s a voter", op->id);
        rv = raft_assign(&r, &cr->req, id, RAFT_VOTER, &Impl::OnChange);
      }
      break;
    case ChangeKind::Demote:
      if (server == nullptr || server->role != RAFT_VOTER) {
        delete cr;
        return FinishChange(std::nullopt);
      }
      log->Infof("RAFT: making server %s a non-voter", op->id);
      rv = raft_assign(&r, &cr->req, id, RAFT_STANDBY, &Impl::OnChange);
      break;
    case ChangeKind::Remove:
      if (server == nullptr) {
        delete cr;
        return FinishChange(std::nullopt);
      }
      log->Infof("RAFT: removing server %s", op->id);
      rv = raft_remove(&r, &cr->req, id, &Impl::OnChange);
      break;
  }
  if (rv == RAFT_CANTCHANGE) {
    // A change of the library's own (one a new leader found uncommitted)
    // is still under way: try again shortly.
    delete cr;
    op->retry = true;
    op->retry_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    return;
  }
  if (rv != 0) {
    delete cr;
    return FinishChange(NodeError(rv));
  }
}

void RaftNode::Impl::OnChange(struct raft_change* req, int status) {
  auto* cr = static_cast<ChangeReq*>(req->data);
  Impl* self = cr->impl;
  std::shared_ptr<ChangeOp> op = std::move(cr->op);
  bool adding = cr->adding;
  delete cr;
  if (self->change_current != op) {  // cannot happen: one change at a time
    self->Complete(op, status != 0 ? self->FailureOf(status) : std::nullopt, {});
    return;
  }
  if (status != 0) return self->FinishChange(self->FailureOf(status));
  if (adding) {
    // Added without a vote; the promotion is the next step.
    self->loop->Post([self, op] {
      if (self->change_current == op) self->StepChange();
    });
    return;
  }
  bool removed_self = op->kind == ChangeKind::Remove && NumericIdOf(op->id) == self->self_id;
  self->FinishChange(std::nullopt);
  if (removed_self) self->BecomeRemoved("it removed itself");
}

base::Status RaftNode::Impl::Change(const std::shared_ptr<ChangeOp>& op, base::Duration timeout) {
  if (shutting_down) return ShutdownError();
  if (loop->InLoop()) return base::Error("a Raft membership change cannot be made from the raft loop");
  bool posted = loop->Post([this, op] {
    change_queue.push_back(op);
    PumpChanges();
  });
  if (!posted) return ShutdownError();
  base::MutexLock l(ops_mu);
  WaitingOp registered(this, op.get());
  op->cv.wait_until(l, std::chrono::steady_clock::now() + timeout, [&]() REQUIRES(ops_mu) { return op->done || stopped; });
  if (op->done) {
    if (op->error) return *op->error;
    return base::Ok();
  }
  if (stopped) return ShutdownError();
  op->abandoned = true;
  if (!op->accepted) return base::Error::WithKind(kEnqueueTimeout, RaftError{RaftErrorKind::EnqueueTimeout});
  return base::Error("timed out waiting for the configuration change");
}

// ---- Removal from the group ----

void RaftNode::Impl::RunOnRemoved() {
  std::call_once(on_removed_once, [this] {
    if (opts.on_removed) opts.on_removed();
  });
}

void RaftNode::Impl::BecomeRemoved(const std::string& how) {
  if (removed_loop) return;
  removed_loop = true;
  std::vector<ConfigServer> conf = FromRaftConfiguration(r.configuration);
  std::erase_if(conf, [&](const ConfigServer& s) { return s.id == self_id; });
  {
    base::MutexLock l(removed_mu);
    removed_config = std::move(conf);
  }
  removed = true;
  log->Warnf("RAFT: this server has been removed from the group (%s); shutting down", how);
  removal_thread = std::thread([this] {
    (void)ShutdownNode();
    RunOnRemoved();
  });
}

bool RaftNode::Impl::OnReceive(const Message& m) {
  if (removed_loop) return true;
  if (const auto* notice = std::get_if<msg::Removed>(&m.body)) {
    // Only the group may tell a server that it left: the leader this node
    // knows or a member of its configuration, and only about this node.
    raft_id leader_id = 0;
    const char* leader_address = nullptr;
    raft_leader(&r, &leader_id, &leader_address);
    bool trusted = (leader_id != 0 && leader_id == m.server_id) || FindServer(m.server_id) != nullptr;
    if (!trusted || notice->server_id != self_id) {
      log->Warnf("RAFT: ignoring a removal notice from %s, which %s", m.server_address,
                 !trusted ? "is neither the leader nor a member" : "names another server");
      return true;
    }
    uint64_t latest = LatestConfigurationIndex();
    if (notice->configuration_index >= latest) {
      BecomeRemoved(base::Sprintf("told by %s, whose configuration at index %d does not list it", m.server_address,
                                  notice->configuration_index));
    } else {
      log->Infof("RAFT: %s says this server is not in its configuration at index %d, but it knows index %d",
                 m.server_address, notice->configuration_index, latest);
    }
    return true;
  }
  // Only a leader with a committed configuration answers for the group.
  if (raft_state(&r) != RAFT_LEADER || r.configuration_uncommitted_index != 0) return false;
  if (FindServer(m.server_id) != nullptr) return false;
  // A newer leader or candidate is the library's to deal with.
  if (FromLeaderOrCandidate(m) && TermOf(m) > r.current_term) return false;
  if (told_removed.insert(m.server_address).second) {
    log->Infof("RAFT: %s is not in the configuration; telling it so", m.server_address);
  }
  io->SendNotice(Message{m.server_id, m.server_address, msg::Removed{r.current_term, r.configuration_index, m.server_id}});
  return true;
}

}  // namespace merrow::raft
