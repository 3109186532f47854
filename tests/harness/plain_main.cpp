#include "veltra/test/program_temp_folder.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  const veltra::test::ProgramTempFolder temp;  // removed after the tests, with all they left in it
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
