// management_double: a stand-in for the management service (see
// management_double.h for the endpoints, answers and control endpoints).
//
// Usage:
//   management_double --api-key KEY [--host 127.0.0.1] [--port N] [--port-file FILE]
//                     [--desired-state FILE] [--current-vms FILE]
//                     [--participating-hosts FILE | --hosts h1,h2,...]
//                     [--record FILE] [--busy N] [--fail]
//                     [--spare-hosts a1,a2,... [--working-polls N]] [--serve /PATH=FILE]...
//
//   --api-key KEY         the key every request must carry as x-api-key (required)
//   --host H              address to listen on (default 127.0.0.1)
//   --port N              port to listen on (default 0: a free port)
//   --port-file FILE      write the chosen port to FILE once listening
//   --desired-state FILE  the desired-state document, read at every request
//                         (missing file: null); replace the file to offer a new one
//   --current-vms FILE    the current-VMs document, read at every request
//   --participating-hosts FILE  the host-list document, read at every request
//   --hosts h1,h2,...     the host list given inline instead
//   --record FILE         append one JSON line per received request
//   --busy N              the first N requests answer 503 "busy"
//   --fail                every request answers 500 "fail" (until POST /control/fail?on=false)
//   --spare-hosts a1,...  posted desired_vms lists make the current VMs follow them, new
//                         hosts getting these addresses in turn (management_double.h)
//   --working-polls N     after each such post, the first N current_vms answers report
//                         WORKING_TOWARDS_DESIRED_STATE (default 0)
//   --serve /PATH=FILE    serves FILE at /PATH to GET and HEAD (a download link); repeatable
//
// Prints "listening on <host>:<port>" to standard output and serves until
// SIGINT or SIGTERM. Exit codes: 0 after a signal, 2 on a bad command line,
// 1 when it cannot listen.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "management_double.h"

namespace {

int Usage(const char* why) {
  std::cerr << "management_double: " << why << "\n"
            << "usage: management_double --api-key KEY [--host H] [--port N] [--port-file FILE]\n"
            << "         [--desired-state FILE] [--current-vms FILE] [--participating-hosts FILE | --hosts h1,h2]\n"
            << "         [--record FILE] [--busy N] [--fail]\n"
            << "         [--spare-hosts a1,a2 [--working-polls N]] [--serve /PATH=FILE]...\n";
  return 2;
}

std::vector<std::string> SplitCommas(const std::string& csv) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= csv.size() && !csv.empty()) {
    size_t comma = csv.find(',', start);
    std::string item = csv.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string HostListJson(const std::string& csv) {
  merrow::base::json::Writer w;
  w.BeginArray();
  for (const auto& host : SplitCommas(csv)) w.String(host);
  w.EndArray();
  return w.Take();
}

}  // namespace

int main(int argc, char** argv) {
  std::string api_key, host = "127.0.0.1", port_file, desired_state, current_vms, hosts_file, hosts, record;
  std::string spare_hosts;
  std::vector<std::pair<std::string, std::string>> served;
  int port = 0, busy = 0, working_polls = 0;
  bool fail = false, hosts_given = false, spares_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--api-key") { if (!value(api_key)) return Usage("--api-key needs a value"); }
    else if (a == "--host") { if (!value(host)) return Usage("--host needs a value"); }
    else if (a == "--port") { if (!value(v)) return Usage("--port needs a value"); port = std::atoi(v.c_str()); }
    else if (a == "--port-file") { if (!value(port_file)) return Usage("--port-file needs a value"); }
    else if (a == "--desired-state") { if (!value(desired_state)) return Usage("--desired-state needs a value"); }
    else if (a == "--current-vms") { if (!value(current_vms)) return Usage("--current-vms needs a value"); }
    else if (a == "--participating-hosts") { if (!value(hosts_file)) return Usage("--participating-hosts needs a value"); }
    else if (a == "--hosts") { if (!value(hosts)) return Usage("--hosts needs a value"); hosts_given = true; }
    else if (a == "--record") { if (!value(record)) return Usage("--record needs a value"); }
    else if (a == "--busy") { if (!value(v)) return Usage("--busy needs a value"); busy = std::atoi(v.c_str()); }
    else if (a == "--fail") { fail = true; }
    else if (a == "--spare-hosts") { if (!value(spare_hosts)) return Usage("--spare-hosts needs a value"); spares_given = true; }
    else if (a == "--working-polls") { if (!value(v)) return Usage("--working-polls needs a value"); working_polls = std::atoi(v.c_str()); }
    else if (a == "--serve") {
      if (!value(v)) return Usage("--serve needs a value");
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || v[0] != '/' || eq + 1 == v.size()) return Usage("--serve takes /PATH=FILE");
      served.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    }
    else return Usage(("unknown argument " + a).c_str());
  }
  if (api_key.empty()) return Usage("--api-key is required");

  // Signals are taken by sigwait below, on this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  merrow::management_double::ManagementDouble d(api_key);
  if (!desired_state.empty()) d.SetDocumentFile("desired_state", desired_state);
  if (!current_vms.empty()) d.SetDocumentFile("current_vms", current_vms);
  if (!hosts_file.empty()) d.SetDocumentFile("all_participating_hosts", hosts_file);
  if (hosts_given) d.SetDocument("all_participating_hosts", HostListJson(hosts));
  if (!record.empty()) d.SetRecordFile(record);
  if (spares_given) d.SetSpareHosts(SplitCommas(spare_hosts), working_polls);
  for (const auto& [url_path, file] : served) d.ServeFile(url_path, file);
  d.SetBusy(busy);
  d.SetFail(fail);
  auto st = d.Start(host, port);
  if (!st.ok()) {
    std::cerr << st.error().Text() << "\n";
    return 1;
  }
  if (!port_file.empty()) {
    std::ofstream(port_file) << d.port() << "\n";
  }
  std::cout << "listening on " << host << ":" << d.port() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  d.Stop();
  return 0;
}
