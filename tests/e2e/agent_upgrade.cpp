#include "agent_upgrade.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "testing/temp_dir.h"

namespace merrow::e2e {

namespace fs = std::filesystem;

base::Status InstallAgentProgram(const std::string& brim, const std::string& program, const std::string& version) {
  const std::string base = brim + "/merrow";
  const std::string dir = base + "/merrow-" + version;
  std::error_code ec;
  fs::create_directories(dir + "/bin", ec);
  if (!ec) fs::create_directories(brim + "/mysql-cluster", ec);
  if (!ec) fs::copy_file(program, dir + "/bin/merrow", fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::remove(base + "/merrow", ec);
  if (!ec) fs::create_directory_symlink("merrow-" + version, base + "/merrow", ec);
  if (ec) return base::Errorf("cannot install the agent under %s: %s", brim, ec.message());
  return base::Ok();
}

base::Status WriteInstalledAgentLauncher(const std::string& path) {
  {
    std::ofstream out(path);
    out << "#!/bin/sh\n"
           "# $1 is --config, $2 the agent's configuration file in its own directory.\n"
           "brim=$(sed -n 's/^  brim-service-dir: *//p' \"$2\")\n"
           "exec \"${brim:-${2%/*}/brim}/merrow/merrow/bin/merrow\" \"$@\"\n";
    if (!out) return base::Errorf("cannot write %s", path);
  }
  if (chmod(path.c_str(), 0755) != 0) return base::Errorf("cannot make %s executable", path);
  return base::Ok();
}

base::Status PackAgentTarball(const std::string& program, const std::string& version, const std::string& tarball) {
  merrow::testing::TempDir staging;
  const std::string top = "merrow-" + version;
  std::error_code ec;
  fs::create_directories(staging.Sub(top), ec);
  if (!ec) fs::copy_file(program, staging.Sub(top + "/merrow"), ec);
  if (ec) return base::Errorf("cannot stage the agent tarball: %s", ec.message());
  const std::string strip = base::Sprintf("strip --strip-debug '%s'", staging.Sub(top + "/merrow"));
  if (std::system(strip.c_str()) != 0) return base::Errorf("cannot strip the agent for its tarball");
  // The fastest compression: the executable is large and only travels over
  // the test's own bridge.
  const std::string command = base::Sprintf("tar -C '%s' -cf - '%s' | gzip -1 > '%s'", staging.path(), top, tarball);
  if (std::system(command.c_str()) != 0) return base::Errorf("cannot pack %s", tarball);
  return base::Ok();
}

base::Status RestartLoops::Tend() {
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < agents_.size(); ++i) {
    if (agents_.Running(i)) {
      down_.erase(i);
      continue;
    }
    auto it = down_.find(i);
    if (it == down_.end()) {
      std::optional<int> status = agents_.WaitExit(i, std::chrono::milliseconds(0));
      if (status) exits_[i].push_back(*status);
      events_.push_back(Event{i, false, status.value_or(-1), now});
      down_[i] = Down{now};
      continue;
    }
    if (off_[i] || now - it->second.since < delay_) continue;
    MERROW_RETURN_IF_ERROR(agents_.Start(i));
    ++restarts_[i];
    events_.push_back(Event{i, true, 0, std::chrono::steady_clock::now()});
    down_.erase(it);
  }
  return base::Ok();
}

int RestartLoops::Restarts(int i) const {
  auto it = restarts_.find(i);
  return it == restarts_.end() ? 0 : it->second;
}

std::vector<int> RestartLoops::Exits(int i) const {
  auto it = exits_.find(i);
  return it == exits_.end() ? std::vector<int>{} : it->second;
}

bool RestartLoops::WaitTending(const std::function<bool()>& done, std::chrono::seconds limit, std::string* why) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (base::Status st = Tend(); !st.ok()) {
      if (why) *why = st.error().Text();
      return false;
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) {
      if (why) *why = "timed out";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace merrow::e2e
