/*
 * Checks the service's error and log helpers: the short and full text of a chained error, the
 * timestamp at the head of each log line, appending to and rotating the shared test log file, and
 * the limiter that lets one line of a kind through per interval. The log tests all write to the
 * one file that testLogFile names, so a second init_log_file must leave logging on that file.
 */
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
  // Each added context becomes the new outermost message. In the full form the causes follow under
  // "Caused by:", and they are numbered from 0 only when there are two or more.
  const Case cases[] = {
      {vs::Error("core stop timeout"), "core stop timeout"},
      {vs::Error("Access is denied (os error 5)").context("failed to create service"),
       "failed to create service\n\nCaused by:\n    Access is denied (os error 5)"},
      {vs::Error("No such file").context("load C:\\x\\clash_ffi.dll").context("load core library"),
       "load core library\n\nCaused by:\n    0: load C:\\x\\clash_ffi.dll\n    1: No such file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.fullForm(), c.full);
    // The short form is exactly the full form's first line; for a one-line error find returns npos
    // and substr yields the whole string.
    EXPECT_EQ(c.error.shortForm(), c.full.substr(0, c.full.find('\n')));
  }
}

TEST(ServiceLog, TimeStampCountsHundredNanosecondIntervalsSince1601) {
  using namespace std::chrono;
  EXPECT_EQ(vs::log_time_stamp(system_clock::time_point{}), "SystemTime { intervals: 116444736000000000 }");
  // 1,500,000,123 ns is 15,000,001 intervals of 100 ns after the zero point, with the trailing 23
  // ns dropped; the expected value is the base value plus these intervals.
  auto later = system_clock::time_point{} + duration_cast<system_clock::duration>(nanoseconds(1500000123));
  EXPECT_EQ(vs::log_time_stamp(later), "SystemTime { intervals: 116444736015000001 }");
}

TEST(ServiceLog, AppendsWholeLinesAndASecondOpenKeepsTheFirstFile) {
  const vt::fs::path& file = vt::testLogFile();
  vt::TempDir other;
  // The second init_log_file points at an empty other folder. The line must still go to the first
  // file, and the other folder's log file must stay empty.
  vs::init_log_file(other.str());
  vs::log_line("second open \xE2\x80\x94 still the first file");

  std::string text = vt::readFile(file);
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u) << "the file was truncated";
  auto pos = text.find("] second open \xE2\x80\x94 still the first file\n");
  ASSERT_NE(pos, std::string::npos) << text;
  auto lineStart = text.rfind('\n', pos) + 1;
  // 25 is the length of the prefix "[SystemTime { intervals: ", which must open the line that
  // holds the message.
  EXPECT_EQ(text.compare(lineStart, 25, "[SystemTime { intervals: "), 0) << text.substr(lineStart);
  EXPECT_EQ(vt::readFile(other.path() / vs::kLogFileName), "");
}

TEST(ServiceLog, TheFileIsMovedToOneBackupBeforeItPassesItsBound) {
  const vt::fs::path& file = vt::testLogFile();
  const vt::fs::path backup = file.string() + ".1";
  constexpr std::uint64_t kLimit = 4096;
  vs::set_log_limit_for_testing(kLimit);
  const std::string body(90, 'x');
  for (int i = 0; i < 300; ++i) vs::log_line(body + " " + std::to_string(i));
  vs::set_log_limit_for_testing(0);
  EXPECT_LE(vt::fs::file_size(file), kLimit);
  ASSERT_TRUE(vt::fs::exists(backup));
  EXPECT_LE(vt::fs::file_size(backup), kLimit);
  // A backup of more than half the limit shows the file was moved near its bound rather than on
  // every line.
  EXPECT_GT(vt::fs::file_size(backup), kLimit / 2);
  EXPECT_NE(vt::readFile(file).find(body + " 299\n"), std::string::npos);
  // Nothing else beside them: one backup only.
  int files = 0;
  for (const auto& entry : vt::fs::directory_iterator(file.parent_path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 2);
}

TEST(ServiceLog, LikeLinesPassOncePerIntervalWithTheCountHeldBack) {
  using Clock = vs::RateLimitedLine::Clock;
  Clock::time_point now{};
  vs::RateLimitedLine refusals(std::chrono::seconds(60), [&] { return now; });
  EXPECT_EQ(refusals.pass("refused a"), "refused a");
  // The 20,000 refusals of "b" and the one "c" at 59 s make up the 20,001 lines held back. They
  // are reported with "d" once the full 60 s have passed; "e", 61 s later with nothing held,
  // passes unchanged.
  for (int i = 0; i < 20000; ++i) EXPECT_FALSE(refusals.pass("refused b").has_value());
  now += std::chrono::seconds(59);
  EXPECT_FALSE(refusals.pass("refused c").has_value());
  now += std::chrono::seconds(1);
  EXPECT_EQ(refusals.pass("refused d"), "refused d (20001 more like it since the last such line)");
  now += std::chrono::seconds(61);
  EXPECT_EQ(refusals.pass("refused e"), "refused e");
}
