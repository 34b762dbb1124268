#include <gtest/gtest.h>

#include "configuration/configuration.h"

// Shared main() of every test executable. Test programs run in unit-test mode,
// whatever their file name: short Raft timings, test-mode switches on.
int main(int argc, char** argv) {
  merrow::configuration::SetProgramName(argc > 0 ? argv[0] : "");
  merrow::configuration::SetIsUnitTestForTesting(true);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
