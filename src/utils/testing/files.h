// Helpers for the utils tests: temporary directories, files and small fake
// programs on PATH.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace merrow::utils::testing {

using merrow::testing::TempDir;

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline struct stat LstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat failed: " + path);
  return st;
}

// The names in a directory, sorted (to check that no temporary file is left).
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Puts a directory at the front of PATH for the life of the object.
class PathPrepend {
 public:
  explicit PathPrepend(const std::string& dir) {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathPrepend() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Writes an executable /bin/sh script named `name` into `dir`.
inline std::string WriteScript(const std::string& dir, const std::string& name, const std::string& body) {
  std::string p = dir + "/" + name;
  WriteFile(p, "#!/bin/sh\n" + body, 0755);
  return p;
}

}  // namespace merrow::utils::testing

