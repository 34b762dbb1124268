#include "follower_actions/fa_v1/mgmds/node_status.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/regex.h"

namespace merrow::mgmds {

namespace {

constexpr std::string_view kAddressPattern =
    R"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)){3})";

// The number of submatches (the whole match included) of the leftmost match,
// 0 without a match; each is logged at debug with `label`.
size_t Submatches(const base::LoggerPtr& log, const base::Regex& re, std::string_view text, std::string_view label,
                  std::vector<std::string>& groups) {
  std::optional<std::vector<std::string>> m = re.FindSubmatch(text);
  groups = m ? std::move(*m) : std::vector<std::string>{};
  for (const std::string& g : groups) log->Debugf("%s: %v", label, g);
  return groups.size();
}

fa_v1::SlotLiveInfo Info(fa_v1::SlotStatus status, std::string version = {}) {
  fa_v1::SlotLiveInfo info;
  info.set_status(status);
  info.set_runningvireloversion(std::move(version));
  return info;
}

}  // namespace

base::Result<std::map<int32_t, fa_v1::SlotLiveInfo>> ParseNodeStatuses(const base::LoggerPtr& log,
                                                                       std::string_view output) {
  const base::Regex nodeLine = base::Regex::MustCompile(R"((.*)(id=)(\d+)(\s+)(.*))");
  const base::Regex notConnected = base::Regex::MustCompile(R"(\(not connected,)");
  // A data node in its start phases: "(Virelo-21.04.9, starting, Nodegroup: 0)".
  const base::Regex starting = base::Regex::MustCompile(R"(,\s*starting\s*[,)])");
  const base::Regex started =
      base::Regex::MustCompile(base::Sprintf(R"((@)(%s)(\s+\(Virelo-)([\w\.]*)(.+))", kAddressPattern));

  std::map<int32_t, fa_v1::SlotLiveInfo> out;
  std::vector<std::string> groups;
  while (true) {
    const size_t nl = output.find('\n');
    const std::string_view line = output.substr(0, nl);
    log->Debugf("Line: %v", line);
    const size_t n = Submatches(log, nodeLine, line, "match", groups);
    if (n != 6) {
      log->Debugf("looking for 6 matches, only found: %d", n);
    } else {
      const std::string& idText = groups[3];
      int32_t nodeId = 0;
      const auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), nodeId);
      if (ec != std::errc() || end != idText.data() + idText.size()) {
        return base::Errorf("node id %q does not convert to a 32-bit integer", idText);
      }
      const std::string connection = groups[5];
      log->Debugf("Parsed nodeId: %d", nodeId);
      log->Debugf("connectionInformation: %v", connection);
      if (notConnected.Match(connection)) {
        log->Debugf("Parsed status: not connected");
        out[nodeId] = Info(fa_v1::SlotStatus::NotConnected);
      } else if (starting.Match(connection)) {
        log->Debugf("Parsed status: starting");
        out[nodeId] = Info(fa_v1::SlotStatus::Starting);
      } else {
        const size_t s = Submatches(log, started, line, "match", groups);
        if (s == 9) {
          log->Debugf("Parsed status: started");
          out[nodeId] = Info(fa_v1::SlotStatus::Started, groups[7]);
        } else {
          log->Debugf("need 9 matches to be considered 'started', found: %d; matches: %v", s, groups);
          log->Errorf("Parsed status: unknown");
          out[nodeId] = Info(fa_v1::SlotStatus::Unknown);
        }
      }
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return out;
}

fa_v1::SlotLiveInfo ParseNodeStatus(const base::LoggerPtr& log, std::string_view output, int32_t nodeId) {
  log->Infof("parsing node status from mgm client output: %s", output);
  std::vector<std::string> groups;

  const base::Regex started =
      base::Regex::MustCompile(base::Sprintf(R"((Node\s+%d\:\s+started\s+)(\(Virelo-)([\w\.]+))", nodeId));
  if (Submatches(log, started, output, "match started", groups) == 4) {
    log->Infof("parsed status: started with version '%s'", groups[3]);
    return Info(fa_v1::SlotStatus::Started, groups[3]);
  }
  const base::Regex connected = base::Regex::MustCompile(
      base::Sprintf(R"((Node\s+%d\:\s+connected\s+)(\(Virelo\s+Version\s+)([\w\.]+))", nodeId));
  if (Submatches(log, connected, output, "match connected", groups) == 4) {
    log->Infof("parsed status: connected with version '%s'", groups[3]);
    return Info(fa_v1::SlotStatus::Started, groups[3]);
  }
  if (base::Regex::MustCompile(base::Sprintf("%d: Node not found", nodeId)).Match(output)) {
    log->Infof("parsed status: not found");
    return Info(fa_v1::SlotStatus::NotFound);
  }
  if (base::Regex::MustCompile(base::Sprintf("Node %d: not connected", nodeId)).Match(output)) {
    log->Infof("parsed status: not connected");
    return Info(fa_v1::SlotStatus::NotConnected);
  }
  if (base::Regex::MustCompile(base::Sprintf("Node %d: starting", nodeId)).Match(output)) {
    log->Infof("parsed status: starting");
    return Info(fa_v1::SlotStatus::Starting);
  }
  log->Errorf("parsed status: unknown");
  return Info(fa_v1::SlotStatus::Unknown);
}

}  // namespace merrow::mgmds
