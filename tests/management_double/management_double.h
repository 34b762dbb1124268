// ManagementDouble: a stand-in for the platform's management service, for
// tests and local runs. It serves the seven endpoints of the management-
// service interface below any base path (".../v2/<name>"), checks the
// x-api-key header of every request, answers from scripted documents,
// records every request it receives, and can be told to answer busy or fail.
//
// Endpoints and their normal answers (status 200):
//   GET  desired_state            the desired-state document ("null" unless set)
//   GET  current_vms              the current-VMs document (default
//                                 {"CurrentState":{"CurrentVms":[]},"ReconciliationState":"AT_DESIRED_STATE"})
//   GET  all_participating_hosts  the host-list document ("[]" unless set)
//   POST accept_desired_state, decline_desired_state, current_state, desired_vms
//                                 an empty body
// A request without the right x-api-key gets 401 "unauthorized"; a request
// with the wrong method gets 405; an unknown endpoint 404. Then, in this
// order: while failing, 500 "fail"; while busy answers are left, 503 "busy";
// then the next queued answer of the endpoint, if any; then the normal answer.
// Every request is recorded (also refused ones), with whether its key matched;
// the key itself is never recorded.
//
// Control endpoints (no key; for scripts and tests driving a separate process):
//   GET  /control/requests                 the recorded requests as a JSON list
//   PUT  /control/documents/<endpoint>     body: the new document of a GET endpoint
//   POST /control/answers/<endpoint>?status=<code>   body: queue one answer
//   POST /control/busy?count=<n>           the next n requests answer busy
//   POST /control/fail?on=<true|false>     every request fails while on
// POST and PUT requests must carry a Content-Length (curl: -d '' for an empty body).
//
// Managed hosts (once spare addresses are given, SetSpareHosts): a posted
// desired_vms list ({"desiredVms":[...]}) that is answered normally makes the
// current-VMs document follow it, as the service creates and removes hosts: a
// host of the list that the document already reports (same VmAlias) keeps
// its address, a new one gets the next spare address that no reported host
// uses, and a reported host that the list leaves out is dropped (its address
// is free again). Every host keeps the fields it was posted with and gains
// "Ip". When the spare addresses run out, the hosts left without one are not
// reported and the document says ERROR_STATE. The first `working_polls`
// current_vms answers after a post report the hosts as they were, with
// WORKING_TOWARDS_DESIRED_STATE. A document read from a file is written back
// to that file.
//
// Downloads (ServeFile): a file served at a path of its own, to GET and HEAD,
// without a key (a download link carries none); recorded with the path as the
// endpoint.
//
// Threads: the server runs on its own threads; every method may be called
// from any thread.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace merrow::management_double {

// One request as received.
struct Received {
  std::string method;        // "GET", "POST", ...
  std::string endpoint;      // the name after "/v2/", e.g. "current_state"
  std::string content_type;  // the Content-Type header ("" when absent)
  bool api_key_ok = false;   // x-api-key was present and right
  std::string body;
  int answer_status = 0;     // the status it was answered with
};

// One scripted answer.
struct Answer {
  int status = 200;
  std::string body;
};

class ManagementDouble {
 public:
  explicit ManagementDouble(std::string api_key);
  ~ManagementDouble();
  ManagementDouble(const ManagementDouble&) = delete;
  ManagementDouble& operator=(const ManagementDouble&) = delete;

  // Listens on host:port (port 0: a free one) and serves on its own threads.
  base::Status Start(const std::string& host = "127.0.0.1", int port = 0);
  // Stops serving; idempotent.
  void Stop();
  int port() const { return port_; }
  // "http://<host>:<port>": the value for leader.cloud-base-endpoint.
  std::string BaseUrl() const;

  // The document a GET endpoint answers with.
  void SetDocument(const std::string& endpoint, std::string json);
  // The document is read from `path` at every request (a missing file
  // answers the built-in default), so a script may replace it at any time.
  void SetDocumentFile(const std::string& endpoint, std::string path);
  // Answers served once each, in order, before the endpoint's normal answer.
  void QueueAnswer(const std::string& endpoint, Answer answer);
  // The next `n` requests (any endpoint) answer 503 "busy".
  void SetBusy(int n);
  // While on, every request answers 500 "fail".
  void SetFail(bool on);
  // Managed hosts answer posted desired_vms lists (see above); `addresses`
  // are handed out in order.
  void SetSpareHosts(std::vector<std::string> addresses, int working_polls = 0);
  // Serves the file at `path` (read at every request) at `url_path`
  // ("/downloads/x.tar.gz") to GET and HEAD; a missing file answers 404.
  void ServeFile(const std::string& url_path, std::string path);
  // BaseUrl() + url_path: a download link for ServeFile's file.
  std::string FileUrl(const std::string& url_path) const { return BaseUrl() + url_path; }
  // Appends one JSON line per received request to `path`:
  // {"Method":..,"Endpoint":..,"ContentType":..,"ApiKeyOk":..,"Body":..,"Status":..}
  void SetRecordFile(std::string path);

  std::vector<Received> Requests() const;
  // The bodies of the requests to one endpoint, in order.
  std::vector<std::string> BodiesTo(const std::string& endpoint) const;

 private:
  void Serve(const httplib::Request& req, httplib::Response& res, const std::string& endpoint);
  std::string DocumentOf(const std::string& endpoint) const;
  void Record(Received r);
  // Makes the current-VMs document follow a posted list; the status and
  // text of the answer when the list cannot be read.
  Answer FollowDesiredVms(const std::string& body);
  void ServeDownload(const httplib::Request& req, httplib::Response& res, const std::string& url_path);

  std::string api_key_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, std::string> documents_;
  std::map<std::string, std::string> document_files_;
  std::map<std::string, std::deque<Answer>> queued_;
  int busy_ = 0;
  bool fail_ = false;
  std::string record_file_;
  std::vector<Received> received_;
  bool managed_hosts_ = false;
  std::vector<std::string> spare_hosts_;
  int working_polls_ = 0;
  int working_left_ = 0;           // current_vms answers still to report WORKING_TOWARDS_DESIRED_STATE
  std::string hosts_before_post_;  // the host list those answers report
  std::map<std::string, std::string> files_;  // url path -> local path
};

// The seven endpoint names and whether each is a GET.
bool IsEndpoint(const std::string& name);
bool IsGetEndpoint(const std::string& name);

// The JSON list text of `requests` (the form of GET /control/requests).
std::string RequestsJson(const std::vector<Received>& requests);

}  // namespace merrow::management_double
