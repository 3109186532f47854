#include <gtest/gtest.h>

#include "error.h"
#include "service_log.h"
#include "service_test_log.h"

namespace vs = veltra::service;
namespace vt = veltra::test;

TEST(ErrorForms, ShortIsTheOutermostMessageAndFullListsTheCauses) {
  struct Case {
    vs::Error error;
    std::string full;
  };
  const Case cases[] = {
      {vs::Error("core stop timeout"), "core stop timeout"},
      {vs::Error("Access is denied (os error 5)").context("failed to create service"),
       "failed to create service\n\nCaused by:\n    Access is denied (os error 5)"},
      {vs::Error("No such file").context("load C:\\x\\clash_ffi.dll").context("load core library"),
       "load core library\n\nCaused by:\n    0: load C:\\x\\clash_ffi.dll\n    1: No such file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.fullForm(), c.full);
    EXPECT_EQ(c.error.shortForm(), c.full.substr(0, c.full.find('\n')));
  }
}

TEST(ServiceLog, TimeStampCountsHundredNanosecondIntervalsSince1601) {
  using namespace std::chrono;
  EXPECT_EQ(vs::log_time_stamp(system_clock::time_point{}), "SystemTime { intervals: 116444736000000000 }");
  auto later = system_clock::time_point{} + duration_cast<system_clock::duration>(nanoseconds(1500000123));
  EXPECT_EQ(vs::log_time_stamp(later), "SystemTime { intervals: 116444736015000001 }");
}

TEST(ServiceLog, AppendsWholeLinesAndASecondOpenKeepsTheFirstFile) {
  const vt::fs::path& file = vt::testLogFile();
  vt::TempDir other;
  vs::init_log_file(other.str());
  vs::log_line("second open \xE2\x80\x94 still the first file");

  std::string text = vt::readFile(file);
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u) << "the file was truncated";
  auto pos = text.find("] second open \xE2\x80\x94 still the first file\n");
  ASSERT_NE(pos, std::string::npos) << text;
  auto lineStart = text.rfind('\n', pos) + 1;
  EXPECT_EQ(text.compare(lineStart, 25, "[SystemTime { intervals: "), 0) << text.substr(lineStart);
  EXPECT_EQ(vt::readFile(other.path() / vs::kLogFileName), "");
}
