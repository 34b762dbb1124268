#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"

namespace {
struct Rec {
  std::string Host;
  int Port = 0;
  std::optional<int> Id;
  std::vector<int> L;
  std::map<int, std::string> M;
  MERROW_FIELDS(Rec, Host, Port, Id, L, M)
};
}  // namespace

TEST(Compile, Instantiates) {
  Rec r;
  std::string s = merrow::base::Sprintf("%v %+v %d", r, r, 3);
  std::string j = merrow::base::json::Encode(r);
  auto back = merrow::base::json::Decode<Rec>(j);
  (void)s;
  (void)back;
}
