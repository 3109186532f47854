/*
 * Runs every row of the request table against an in-process server whose program folder has no
 * core, and checks each row's answer or log line. It then tests the Unicode trim and the
 * configuration depth limit directly at their edges.
 */
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "request_protocol.h"
#include "request_table.h"
#include "server_fixture.h"
#include "service_test_log.h"

namespace vs = veltra::service;
namespace vt = veltra::test;
using namespace std::chrono_literals;

TEST(RequestTable, EachLineGetsItsAnswerOrNoAnswerAndItsLogLine) {
  const auto& logFile = vt::testLogFile();
  vt::HostFolders folders(false);
  vs::CoreState state(folders.options());
  vs::PipeServerSettings settings = vs::default_pipe_server_settings();
  settings.name = vt::testPipeName(folders.dir);
  vt::InProcessServer server(state, settings);
  ASSERT_TRUE(vt::waitForPing(settings.name, 10s));

  for (const auto& row : vt::requestTable()) {
    SCOPED_TRACE(row.name);
    // A reader made for each row sees only the lines that this row's exchange adds to the log.
    vt::LogReader log(logFile);
    vt::Exchange ex = vt::exchange(settings.name, row.request);
    ASSERT_TRUE(ex.connected) << ex.code;
    if (!row.answer.empty()) {
      EXPECT_TRUE(ex.answered) << ex.code;
      // The exchange returns the answer without its line feed, while the table rows keep it.
      EXPECT_EQ(ex.answer + "\n", row.answer);
    } else {
      EXPECT_FALSE(ex.answered) << ex.answer;
      EXPECT_TRUE(log.waitFor(row.log, 5s)) << log.added();
    }
  }
  // A configuration that cannot be loaded leaves no log line of its own, and no request
  // text beyond its redacted shape reaches the log.
  std::string all = vt::readFile(logFile);
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
  EXPECT_EQ(all.find("load core library"), std::string::npos);
  // No run of the x bytes from the 4 MiB configurations may reach the log.
  EXPECT_EQ(all.find("xxxxxxxx"), std::string::npos);
}

TEST(RequestDecoding, UnicodeTrimAndConfigDepthAtTheirEdges) {
  EXPECT_EQ(vs::trim_unicode_whitespace("\xE2\x80\xA8\t x \xC2\x85"), "x");
  EXPECT_EQ(vs::trim_unicode_whitespace("\xE3\x80\x80\xE3\x80\x80"), "");
  EXPECT_EQ(vs::trim_unicode_whitespace("\xC3\xA9"), "\xC3\xA9");  // é is no white space
  // The outer object plus 127 nested arrays makes 128 levels and passes; one array more, 129
  // levels, fails. This is the same edge as the table's start rows.
  EXPECT_TRUE(vs::check_config_json(" {\"a\":" + vt::nested(127) + "} ").ok());
  EXPECT_FALSE(vs::check_config_json("{\"a\":" + vt::nested(128) + "}").ok());
  EXPECT_FALSE(vs::check_config_json("{} x").ok());
}
