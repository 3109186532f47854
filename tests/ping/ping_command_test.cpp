// The ping tool's arguments and output reading; in both builds, and under Wine against its ping.exe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/ping_command.h"

#include "veltra/platform/process_runner.h"

using namespace veltra;

// Each case feeds parsePingMilliseconds text in the Windows tool's form. The number after the time
// word's = or < is taken in several languages, and the unit's case is ignored. "<1ms" and a 0 ms
// reply both give 1, and output with no reply time gives none.
TEST(PingOutput, WindowsReplyLinesInSeveralLanguages) {
  struct Case {
    const char* what;
    std::string output;
    std::optional<int> ms;
  };
  // The last case gives none because the digit run is too long for an int.
  const std::vector<Case> cases = {
      {"English",
       "Pinging 10.0.0.1 with 32 bytes of data:\r\nReply from 10.0.0.1: bytes=32 time=23ms TTL=57\r\n\r\n"
       "Ping statistics for 10.0.0.1:\r\n    Packets: Sent = 1, Received = 1, Lost = 0 (0% loss),\r\n"
       "Approximate round trip times in milli-seconds:\r\n    Minimum = 23ms, Maximum = 23ms, Average = "
       "23ms\r\n",
       23},
      {"English below 1 ms", "Reply from 127.0.0.1: bytes=32 time<1ms TTL=128\r\n", 1},
      {"English 0 ms", "Reply from 127.0.0.1: bytes=32 time=0ms TTL=128\r\n", 1},
      {"German",
       "Antwort von 10.0.0.1: Bytes=32 Zeit=41ms TTL=57\r\n    Minimum = 41ms, Maximum = 41ms, Mittelwert = "
       "41ms",
       41},
      {"German below 1 ms", "Antwort von 127.0.0.1: Bytes=32 Zeit<1ms TTL=128\r\n", 1},
      {"French", "R\x82ponse de 10.0.0.1\xff: octets=32 temps=7 ms TTL=57\r\n", 7},
      {"Spanish", "Respuesta desde 10.0.0.1: bytes=32 tiempo=120ms TTL=57\r\n", 120},
      {"Chinese (GBK bytes)",
       "\xc0\xb4\xd7\xd4 10.0.0.1 \xb5\xc4\xbb\xd8\xb8\xb4: \xd7\xd6\xbd\xda=32 \xca\xb1\xbc\xe4=15ms "
       "TTL=57\r\n",
       15},
      {"Japanese (UTF-8)",
       "10.0.0.1 \xe3\x81\x8b\xe3\x82\x89\xe3\x81\xae\xe5\xbf\x9c\xe7\xad\x94: "
       "\xe3\x83\x90\xe3\x82\xa4\xe3\x83\x88\xe6\x95\xb0 =32 \xe6\x99\x82\xe9\x96\x93 =9ms TTL=57",
       9},
      {"upper-case unit", "Reply from 10.0.0.1: bytes=32 time=5MS TTL=57", 5},
      {"timed out",
       "Pinging 10.0.0.9 with 32 bytes of data:\r\nRequest timed out.\r\n\r\nPing statistics for "
       "10.0.0.9:\r\n"
       "    Packets: Sent = 1, Received = 0, Lost = 1 (100% loss),\r\n",
       std::nullopt},
      {"unreachable", "Reply from 10.0.0.2: Destination host unreachable.\r\n", std::nullopt},
      {"unknown host",
       "Ping request could not find host nosuch.example. Please check the name and try again.\r\n",
       std::nullopt},
      {"nothing printed", "", std::nullopt},
      {"digits overflow", "time=99999999999999ms", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsePingMilliseconds(c.output), c.ms) << c.what;
  }
}

TEST(PingOutput, LinuxToolLines) {
  // The fractional time truncates, so 23.9 gives 23, and 0.045 is raised to the minimum of 1.
  EXPECT_EQ(parsePosixPingMilliseconds("64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms\n"), 1);
  EXPECT_EQ(parsePosixPingMilliseconds("64 bytes from 10.0.0.1: icmp_seq=1 ttl=57 time=23.9 ms\n"), 23);
  // The summary's "time 0ms" has no = after time, so it gives none.
  EXPECT_EQ(parsePosixPingMilliseconds("1 packets transmitted, 0 received, 100% packet loss, time 0ms\n"),
            std::nullopt);
}

TEST(PingOutput, LongRunsOfBlanksOrDigitsAreReadWithoutRecursion) {
  // Up to the 64 KiB output cap; a recursive matcher ran out of stack well below it.
  const std::size_t n = 60000;
  const std::string blanks(n, ' ');
  const std::string digits(n, '7');
  EXPECT_EQ(parsePingMilliseconds("time=" + blanks), std::nullopt);
  EXPECT_EQ(parsePingMilliseconds("time=" + blanks + "12ms"), 12);
  EXPECT_EQ(parsePingMilliseconds("time=" + digits), std::nullopt);
  EXPECT_EQ(parsePingMilliseconds("time=" + digits + "ms"), std::nullopt);  // overflows
  // Leading = signs and blanks before other text do not stop the scan from reaching the later
  // time<1ms.
  EXPECT_EQ(parsePingMilliseconds("=" + blanks + "x time<1ms"), 1);
  EXPECT_EQ(parsePingMilliseconds(std::string(n, '=') + "5 ms"), 5);
  EXPECT_EQ(parsePosixPingMilliseconds("time=" + blanks), std::nullopt);
  // Fraction digits after "3." are dropped however many there are, so they cannot overflow.
  EXPECT_EQ(parsePosixPingMilliseconds("time=" + blanks + "3." + digits + " ms"), 3);
  EXPECT_EQ(parsePosixPingMilliseconds("time=" + digits), std::nullopt);
  // Only the second value, 9, is taken from this line.
  EXPECT_EQ(parsePosixPingMilliseconds("TIME=4.ms time=9 MS"), 9);
}

TEST(PingArguments, HostsThatCouldBeReadAsOptionsAreRefused) {
  // The Windows form is -n 1 -w 2000 and the host; the other form is -n -c 1 -W 2 and the host.
  EXPECT_EQ(pingArguments("10.0.0.1", true), (std::vector<std::string>{"-n", "1", "-w", "2000", "10.0.0.1"}));
  EXPECT_EQ(pingArguments("node-1.example", false),
            (std::vector<std::string>{"-n", "-c", "1", "-W", "2", "node-1.example"}));
  EXPECT_TRUE(pingArguments("fe80::1%12", true).has_value());
  // Empty hosts, hosts starting with - or /, and hosts containing blanks, shell metacharacters,
  // quotes or newlines are refused in both forms.
  for (const char* bad : {"", "-t", "-n", "/t", "-w 1 127.0.0.1", "a b", "host;calc", "a&b", "a|b", "\"q\"",
                          "a\nb", "$(x)", "%PATH%x y"}) {
    EXPECT_EQ(pingArguments(bad, true), std::nullopt) << bad;
    EXPECT_EQ(pingArguments(bad, false), std::nullopt) << bad;
  }
  // A 254-character host is refused.
  EXPECT_EQ(pingArguments(std::string(254, 'a'), true), std::nullopt);
}

// The system's own tool against loopback: Wine's ping.exe, or on Linux the ping that
// scripts/install-deps.sh installs (a minimal Debian has none, and every ICMP probe would fail).
TEST(SystemPing, LoopbackReplyIsRead) {
#ifdef _WIN32
  constexpr bool windowsForm = true;
#else
  constexpr bool windowsForm = false;
#endif
  std::optional<std::string> ping = platform::systemProgramPath("ping");
  // The ASSERT stops the test when no ping is found on the system path.
  ASSERT_TRUE(ping.has_value()) << "the system has no ping";
  auto args = pingArguments("127.0.0.1", windowsForm);
  ASSERT_TRUE(args.has_value());
  platform::ProcessResult r = platform::runProcess(*ping, *args, {std::chrono::seconds(20), 64 * 1024});
  ASSERT_TRUE(r.started) << r.error;
  // stdout and stderr are read together, as the probe reads them.
  const std::string output = r.standardOutput + r.standardError;
  std::optional<int> ms = windowsForm ? parsePingMilliseconds(output) : parsePosixPingMilliseconds(output);
  ASSERT_TRUE(ms.has_value()) << output;
  EXPECT_GE(*ms, 1);
  EXPECT_LT(*ms, 2000);
  if (windowsForm) {
    // "time=" or, for a reply under a millisecond, "time<".
    EXPECT_NE(r.standardOutput.find("Reply from 127.0.0.1: bytes=32 time"), std::string::npos) << output;
  }
}
