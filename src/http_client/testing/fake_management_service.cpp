#include "http_client/testing/fake_management_service.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace merrow::http_client::testing::internal {

base::Error Unscripted(const std::string& operation) {
  ADD_FAILURE() << "unscripted call to " << operation << " of the management service";
  return base::Errorf("unscripted call to %s of the management service", operation);
}

}  // namespace merrow::http_client::testing::internal
