/*
 * Answers HTTP requests from a small endpoint table plus state that tests may change while the
 * server runs. The constructor registers the routes: endpoint requests go to Serve, which picks
 * one answer through an ordered chain and records the request, and paths no other route takes go
 * to ServeDownload. The control routes call the same public setters an in-process test uses, so
 * both share the state under mu_. DocumentOf, Record and FollowDesiredVms take no lock and rely on
 * their caller holding it. Start binds before it launches the listening thread, and Stop joins
 * that thread.
 */
#include "management_double.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json.h"

namespace merrow::management_double {

namespace {

struct EndpointInfo {
  // get serves two rules: Serve answers 405 when "the method is GET" differs from it, and the
  // control route accepts a new document only where it is true.
  const char* name;
  bool get;
  const char* default_document;
};

constexpr EndpointInfo kEndpoints[] = {
    {"desired_state", true, "null"},
    {"accept_desired_state", false, ""},
    {"decline_desired_state", false, ""},
    {"current_state", false, ""},
    {"desired_vms", false, ""},
    {"current_vms", true, R"({"CurrentState":{"CurrentVms":[]},"ReconciliationState":"AT_DESIRED_STATE"})"},
    {"all_participating_hosts", true, "[]"},
};

// Null for an unknown name, so callers check first; otherwise a pointer into the constant table,
// valid for the whole run.
const EndpointInfo* Find(const std::string& name) {
  for (const auto& e : kEndpoints) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

// Shared by the record file and RequestsJson, which keeps their form the same. The body goes in as
// a JSON string, so a posted JSON document appears escaped, not nested.
void WriteReceived(base::json::Writer& w, const Received& r) {
  w.BeginObject();
  w.Key("Method");
  w.String(r.method);
  w.Key("Endpoint");
  w.String(r.endpoint);
  w.Key("ContentType");
  w.String(r.content_type);
  w.Key("ApiKeyOk");
  w.Bool(r.api_key_ok);
  w.Key("Body");
  w.String(r.body);
  w.Key("Status");
  w.Int(r.answer_status);
  w.EndObject();
}

}  // namespace

bool IsEndpoint(const std::string& name) { return Find(name) != nullptr; }
bool IsGetEndpoint(const std::string& name) {
  const EndpointInfo* e = Find(name);
  return e != nullptr && e->get;
}

std::string RequestsJson(const std::vector<Received>& requests) {
  base::json::Writer w;
  w.BeginArray();
  for (const auto& r : requests) WriteReceived(w, r);
  w.EndArray();
  return w.Take();
}

ManagementDouble::ManagementDouble(std::string api_key)
    : api_key_(std::move(api_key)), server_(std::make_unique<httplib::Server>()) {
  // The first group takes any base path: "/a/b/v2/current_vms" passes "current_vms" to Serve. The
  // name allows letters and underscores only, so "/v2/x.tar" falls through to the download route.
  server_->Get(R"(^(.*)/v2/([A-Za-z_]+)$)", [this](const httplib::Request& req, httplib::Response& res) {
    Serve(req, res, req.matches[2]);
  });
  server_->Post(R"(^(.*)/v2/([A-Za-z_]+)$)", [this](const httplib::Request& req, httplib::Response& res) {
    Serve(req, res, req.matches[2]);
  });
  server_->Get("/control/requests", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(RequestsJson(Requests()), "application/json");
  });
  server_->Put(R"(/control/documents/([A-Za-z_]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!IsGetEndpoint(req.matches[1])) {
      res.status = 404;
      return;
    }
    SetDocument(req.matches[1], req.body);
  });
  server_->Post(R"(/control/answers/([A-Za-z_]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!IsEndpoint(req.matches[1])) {
      res.status = 404;
      return;
    }
    int status = req.has_param("status") ? std::atoi(req.get_param_value("status").c_str()) : 200;
    QueueAnswer(req.matches[1], Answer{status, req.body});
  });
  server_->Post("/control/busy", [this](const httplib::Request& req, httplib::Response&) {
    // Without a count one request answers busy; count=0 clears what is left.
    SetBusy(req.has_param("count") ? std::atoi(req.get_param_value("count").c_str()) : 1);
  });
  server_->Post("/control/fail", [this](const httplib::Request& req, httplib::Response&) {
    // A missing "on" switches failing on; a value other than "true" or "1" switches it off.
    SetFail(!req.has_param("on") || req.get_param_value("on") == "true" || req.get_param_value("on") == "1");
  });
  // Last: whatever no route above takes may be a served file (HEAD comes
  // here too).
  server_->Get(R"(^(/.*)$)", [this](const httplib::Request& req, httplib::Response& res) {
    ServeDownload(req, res, req.matches[1]);
  });
}

// A std::thread destroyed while still joinable terminates the process, so the thread is joined
// here.
ManagementDouble::~ManagementDouble() { Stop(); }

base::Status ManagementDouble::Start(const std::string& host, int port) {
  host_ = host;
  // Binding happens on the caller's thread, so a failure can be returned and port_ is known before
  // serving starts. Both branches leave a value of 0 or less on failure.
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
  } else {
    port_ = server_->bind_to_port(host, port) ? port : -1;
  }
  if (port_ <= 0) return base::Error("management double: cannot listen on " + host + ":" + std::to_string(port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Gives the new thread about two seconds to enter its listening loop, so that a caller can
  // normally connect, or stop the server, right after Start.
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return base::Ok();
}

void ManagementDouble::Stop() {
  // Not joinable before a successful Start or after an earlier Stop, which makes those calls do
  // nothing. The server must be stopped first, or join would wait on the listening loop.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string ManagementDouble::BaseUrl() const { return "http://" + host_ + ":" + std::to_string(port_); }

void ManagementDouble::SetDocument(const std::string& endpoint, std::string json) {
  std::lock_guard<std::mutex> l(mu_);
  // An endpoint has one source, inline text or a file: each setter erases the other, so the latest
  // call wins.
  document_files_.erase(endpoint);
  documents_[endpoint] = std::move(json);
}

void ManagementDouble::SetDocumentFile(const std::string& endpoint, std::string path) {
  std::lock_guard<std::mutex> l(mu_);
  documents_.erase(endpoint);
  document_files_[endpoint] = std::move(path);
}

void ManagementDouble::QueueAnswer(const std::string& endpoint, Answer answer) {
  std::lock_guard<std::mutex> l(mu_);
  queued_[endpoint].push_back(std::move(answer));
}

void ManagementDouble::SetBusy(int n) {
  std::lock_guard<std::mutex> l(mu_);
  busy_ = n;
}

void ManagementDouble::SetFail(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  fail_ = on;
}

void ManagementDouble::SetSpareHosts(std::vector<std::string> addresses, int working_polls) {
  std::lock_guard<std::mutex> l(mu_);
  // Set even for an empty address list; each new host then stays without an address and the
  // document says ERROR_STATE.
  managed_hosts_ = true;
  spare_hosts_ = std::move(addresses);
  working_polls_ = working_polls;
}

void ManagementDouble::ServeFile(const std::string& url_path, std::string path) {
  std::lock_guard<std::mutex> l(mu_);
  files_[url_path] = std::move(path);
}

void ManagementDouble::SetRecordFile(std::string path) {
  std::lock_guard<std::mutex> l(mu_);
  record_file_ = std::move(path);
}

std::vector<Received> ManagementDouble::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

std::vector<std::string> ManagementDouble::BodiesTo(const std::string& endpoint) const {
  std::vector<std::string> out;
  // Requests returns a copy taken under the lock. Refused requests are included, so a body
  // answered with 401 or 503 is in the list too.
  for (const auto& r : Requests()) {
    if (r.endpoint == endpoint) out.push_back(r.body);
  }
  return out;
}

// Called with mu_ held.
std::string ManagementDouble::DocumentOf(const std::string& endpoint) const {
  if (auto it = documents_.find(endpoint); it != documents_.end()) return it->second;
  if (auto it = document_files_.find(endpoint); it != document_files_.end()) {
    std::ifstream in(it->second, std::ios::binary);
    // A file that cannot be opened falls through to the built-in default; an empty file that opens
    // answers an empty body.
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      return s.str();
    }
  }
  const EndpointInfo* e = Find(endpoint);
  return e ? e->default_document : "";
}

// Called with mu_ held.
void ManagementDouble::Record(Received r) {
  if (!record_file_.empty()) {
    base::json::Writer w;
    WriteReceived(w, r);
    // Opened and closed for each request, so the line is written out before the handler returns
    // and the client gets its answer.
    std::ofstream out(record_file_, std::ios::app | std::ios::binary);
    out << w.str() << '\n';
  }
  received_.push_back(std::move(r));
}

namespace {

// The host list of a current-VMs document ("null" when it has none).
std::string HostListOf(const base::json::Node& doc) {
  if (!doc.IsObject()) return "null";
  auto state = doc.Find("CurrentState");
  if (!state || !state->IsObject()) return "null";
  auto vms = state->Find("CurrentVms");
  return vms ? vms->Dump() : "null";
}

// hosts is JSON text inserted unquoted, so it must be a complete value such as "[]" or "null";
// state is inserted between quotes.
std::string CurrentVmsDocument(const std::string& hosts, const char* state) {
  return std::string(R"({"CurrentState":{"CurrentVms":)") + hosts + R"(},"ReconciliationState":")" + state + "\"}";
}

}  // namespace

// Called with mu_ held.
Answer ManagementDouble::FollowDesiredVms(const std::string& body) {
  // The whole list is checked before any state changes, so a 400 leaves the document and the
  // working polls as they were.
  auto posted = base::json::Document::Parse(body);
  if (!posted.ok()) return {400, "the desired VMs are no JSON: " + posted.error().Text()};
  std::optional<base::json::Node> list;
  if (posted->Root().IsObject()) list = posted->Root().Find("desiredVms");
  // A null list counts as an empty one and drops every reported host.
  if (!list || !(list->IsArray() || list->IsNull())) return {400, "no desiredVms list"};
  std::vector<base::json::Node> wanted;
  for (size_t i = 0; list->IsArray() && i < list->Size(); ++i) {
    base::json::Node vm = list->At(i);
    auto alias = vm.IsObject() ? vm.Find("VmAlias") : std::nullopt;
    // The loops below dereference VmAlias without a check and depend on this test.
    if (!alias || !alias->IsString()) return {400, "a desired VM without VmAlias"};
    wanted.push_back(vm);
  }

  // The hosts reported now, by alias.
  const std::string current_text = DocumentOf("current_vms");
  // Read from the stored document, not from what a working poll would answer. If it does not
  // parse, no host is known and every posted one counts as new.
  auto current = base::json::Document::Parse(current_text);
  std::map<std::string, std::string> address_of;
  std::string hosts_before = "null";
  if (current.ok()) {
    hosts_before = HostListOf(current->Root());
    auto state = current->Root().IsObject() ? current->Root().Find("CurrentState") : std::nullopt;
    auto vms = state && state->IsObject() ? state->Find("CurrentVms") : std::nullopt;
    for (size_t i = 0; vms && vms->IsArray() && i < vms->Size(); ++i) {
      base::json::Node vm = vms->At(i);
      if (!vm.IsObject()) continue;
      auto alias = vm.Find("VmAlias");
      auto ip = vm.Find("Ip");
      // A reported host without a usable Ip is left out here, so it gets a spare address if it is
      // posted again.
      if (alias && alias->IsString() && ip && ip->IsString() && !ip->GetString().empty()) {
        address_of[alias->GetString()] = ip->GetString();
      }
    }
  }

  // Hosts that stay keep their addresses; those are taken before new hosts
  // get theirs.
  std::set<std::string> in_use;
  // Example: B holds a1, the spares are a1,a2 and the list is C,B. Marking a1 first makes C skip
  // it and take a2; otherwise C would get the address B keeps.
  for (const auto& vm : wanted) {
    auto it = address_of.find(vm.Find("VmAlias")->GetString());
    if (it != address_of.end()) in_use.insert(it->second);
  }
  size_t next_spare = 0;
  bool all_made = true;
  base::json::Writer w;
  w.BeginArray();
  for (const auto& vm : wanted) {
    std::string ip;
    if (auto it = address_of.find(vm.Find("VmAlias")->GetString()); it != address_of.end()) {
      ip = it->second;
    } else {
      while (next_spare < spare_hosts_.size() && in_use.contains(spare_hosts_[next_spare])) ++next_spare;
      if (next_spare == spare_hosts_.size()) {
        all_made = false;
        // Goes on instead of stopping, because later hosts in the list may already have an address
        // to keep.
        continue;
      }
      ip = spare_hosts_[next_spare++];
      // Keeps an address that appears twice among the spares from being given out twice.
      in_use.insert(ip);
    }
    w.BeginObject();
    vm.ForEachMember([&](const std::string& key, const base::json::Node& value) {
      // A posted Ip is dropped so that the object carries one Ip, the address chosen here.
      if (key == "Ip") return;
      w.Key(key);
      w.Raw(value.Dump());
    });
    w.Key("Ip");
    w.String(ip);
    w.EndObject();
  }
  w.EndArray();
  const std::string document = CurrentVmsDocument(w.str(), all_made ? "AT_DESIRED_STATE" : "ERROR_STATE");

  if (auto f = document_files_.find("current_vms"); f != document_files_.end()) {
    // Written beside the target and renamed over it, so a script reading the file finds the old or
    // the new document, not half of one. The inner block closes the stream before the rename.
    const std::string tmp = f->second + ".new";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << document << '\n';
    }
    std::rename(tmp.c_str(), f->second.c_str());
  } else {
    documents_["current_vms"] = document;
  }
  hosts_before_post_ = hosts_before;
  // Restarts the count instead of adding to it. With 2, the next two normal current_vms answers
  // report the earlier hosts and the third reports the new document.
  working_left_ = working_polls_;
  return {200, ""};
}

void ManagementDouble::ServeDownload(const httplib::Request& req, httplib::Response& res, const std::string& url_path) {
  Received r;
  r.method = req.method;
  r.endpoint = url_path;
  // Only recorded: the key does not affect the answer, and neither do the fail and busy settings.
  r.api_key_ok = req.has_header("x-api-key") && req.get_header_value("x-api-key") == api_key_;
  std::string path;
  {
    // Only the path lookup holds the lock; the file is read outside it, so a large download does
    // not hold up other requests.
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = files_.find(url_path); it != files_.end()) path = it->second;
  }
  std::string content;
  bool found = false;
  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      content = s.str();
      found = true;
    }
  }
  r.answer_status = found ? 200 : 404;
  {
    std::lock_guard<std::mutex> l(mu_);
    Record(std::move(r));
  }
  if (!found) {
    res.status = 404;
    res.set_content("no such file", "text/plain");
    return;
  }
  res.status = 200;
  res.set_content(std::move(content), "application/octet-stream");
}

void ManagementDouble::Serve(const httplib::Request& req, httplib::Response& res, const std::string& endpoint) {
  Received r;
  r.method = req.method;
  r.endpoint = endpoint;
  r.content_type = req.get_header_value("Content-Type");
  r.api_key_ok = req.has_header("x-api-key") && req.get_header_value("x-api-key") == api_key_;
  r.body = req.body;

  Answer answer;
  // Held to the end, so counters, queues and the record change as one step per request. The public
  // setters and Requests lock mu_ too and would deadlock if called from here.
  std::lock_guard<std::mutex> l(mu_);
  const EndpointInfo* e = Find(endpoint);
  // The order matters: a refused request uses up no busy count or queued answer, and failing
  // leaves both untouched for later.
  if (!r.api_key_ok) {
    answer = {401, "unauthorized"};
  } else if (e == nullptr) {
    answer = {404, "no such endpoint"};
  } else if ((req.method == "GET") != e->get) {
    answer = {405, "method not allowed"};
  } else if (fail_) {
    answer = {500, "fail"};
  } else if (busy_ > 0) {
    --busy_;
    answer = {503, "busy"};
  } else if (auto q = queued_.find(endpoint); q != queued_.end() && !q->second.empty()) {
    // A queued answer replaces the normal one entirely: for desired_vms the hosts do not change,
    // and for current_vms no working poll is used up.
    answer = std::move(q->second.front());
    q->second.pop_front();
  } else if (endpoint == "current_vms" && working_left_ > 0) {
    --working_left_;
    answer = {200, CurrentVmsDocument(hosts_before_post_, "WORKING_TOWARDS_DESIRED_STATE")};
  } else if (endpoint == "desired_vms" && managed_hosts_) {
    answer = FollowDesiredVms(req.body);
  } else {
    // e is not null here, since unknown names were answered above.
    answer = {200, e->get ? DocumentOf(endpoint) : ""};
  }
  r.answer_status = answer.status;
  Record(std::move(r));
  res.status = answer.status;
  res.set_content(answer.body, "application/json");
}

}  // namespace merrow::management_double
