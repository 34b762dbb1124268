#include "raft/transport.h"

namespace merrow::raft {

class LoopbackNetwork::Endpoint : public Transport {
 public:
  explicit Endpoint(std::shared_ptr<LoopbackNetwork> net) : net_(std::move(net)) {}
  ~Endpoint() override { Close(); }

  void Attach(RaftId self_id, const std::string& self_address, Deliver deliver) override {
    std::lock_guard l(mu_);
    address_ = self_address;
    net_->Register(self_address, self_id, std::move(deliver));
  }

  void Send(Message message, Done done) override {
    std::string from;
    {
      std::lock_guard l(mu_);
      if (closed_ || address_.empty()) {
        done(base::Error(kNoConnection));
        return;
      }
      from = address_;
    }
    done(net_->Route(from, std::move(message)));
  }

  void Close() override {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    if (!address_.empty()) net_->Unregister(address_);
  }

 private:
  std::shared_ptr<LoopbackNetwork> net_;
  std::mutex mu_;
  std::string address_;
  bool closed_ = false;
};

std::shared_ptr<Transport> LoopbackNetwork::NewTransport() { return std::make_shared<Endpoint>(shared_from_this()); }

void LoopbackNetwork::Disconnect(const std::string& address) {
  std::lock_guard l(mu_);
  cut_.insert(address);
}

void LoopbackNetwork::Reconnect(const std::string& address) {
  std::lock_guard l(mu_);
  cut_.erase(address);
}

void LoopbackNetwork::Register(const std::string& address, RaftId id, Transport::Deliver deliver) {
  std::lock_guard l(mu_);
  peers_[address] = Peer{id, std::move(deliver)};
}

void LoopbackNetwork::Unregister(const std::string& address) {
  std::lock_guard l(mu_);
  peers_.erase(address);
}

base::Status LoopbackNetwork::Route(const std::string& from, Message message) {
  Transport::Deliver deliver;
  RaftId from_id = 0;
  {
    std::lock_guard l(mu_);
    if (cut_.count(from) || cut_.count(message.server_address)) return base::Error(kNoConnection);
    auto to = peers_.find(message.server_address);
    auto self = peers_.find(from);
    if (to == peers_.end() || self == peers_.end()) return base::Error(kNoConnection);
    deliver = to->second.deliver;
    from_id = self->second.id;
  }
  message.server_id = from_id;
  message.server_address = from;
  deliver(std::move(message));
  return base::Ok();
}

}  // namespace merrow::raft
