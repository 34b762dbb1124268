// A fresh directory for one test, removed with everything below it when the
// object goes. Made below $TMPDIR (else /tmp); a directory that cannot be
// made ends the test with an exception.
#pragma once

#include <string>

namespace merrow::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // "<path>/<name>"; `tmp / name` says the same.
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return Sub(name); }

 private:
  std::string path_;
};

}  // namespace merrow::testing
