/*
 * Drives `SystemProxyEngine` with fake runners and checks the exact commands, the values left
 * behind, the persisted backup and the log lines. The Windows tests go through `Harness`, which
 * feeds `FakeReg` to the engine as its runner and keeps the backup string and log in fields that
 * outlive any one engine; building a second engine over the same `Harness` stands for the next
 * start after a crash. The gsettings tests use inline runners over a map keyed "schema key". Apply
 * reads every value into a backup, saves it, writes, then refreshes; restore reads again and puts
 * back only the values still in the client's form.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_reg.h"
#include "services/system_proxy_commands.h"

using namespace veltra;
using veltra::test::FakeReg;
using Args = std::vector<std::string>;
using Json = nlohmann::ordered_json;

namespace {

// A `std::string` copy, so it can sit in the braced lists given to `call` next to other strings.
const std::string kKey = winproxy::kKey;

// The lambdas from `store()` and `engine()` capture `this`, so a `Harness` must outlive every
// engine it makes. Engines built one after another share the same `reg`, `stored` and `lines`.
struct Harness {
  FakeReg reg;
  std::optional<std::string> stored;
  bool storeWorks = true;
  std::vector<std::string> lines;

  // Load returns `stored`; save returns false while `storeWorks` is false and leaves `stored` as
  // it was, which is how a backup that cannot be saved is simulated.
  SystemProxyEngine::Store store() {
    return {[this] { return stored; },
            [this](const std::optional<std::string>& v) {
              if (!storeWorks) {
                return false;
              }
              stored = v;
              return true;
            }};
  }
  std::unique_ptr<SystemProxyEngine> engine() {
    return std::make_unique<SystemProxyEngine>(
        makeWindowsProxyDialect(), [this](const std::string& p, const Args& a) { return reg(p, a); }, store(),
        [this](SystemProxyEngine::Level level, const std::string& message, const std::string& detail) {
          // The level's integer value indexes this array, so INFO, WARN and ERROR are taken as 0,
          // 1 and 2. A line reads "LEVEL message", plus ": detail" when there is a detail, for
          // example "ERROR Failed to apply system proxy: reg add ProxyServer ended with exit code
          // 1".
          const char* names[] = {"INFO", "WARN", "ERROR"};
          lines.push_back(std::string(names[static_cast<int>(level)]) + " " + message +
                          (detail.empty() ? "" : ": " + detail));
        });
  }
  bool logged(const std::string& prefix) const {
    for (const std::string& line : lines) {
      // `rfind` at position 0 is a prefix test, so `logged("ERROR")` is true for any error line
      // whatever its message.
      if (line.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }
  // A user with the proxy off, a PAC address, an override of blanks and auto-detect on.
  void userValues() {
    reg.setDword("ProxyEnable", 0);
    reg.setString("AutoConfigURL", "http://wpad.example/proxy.pac");
    reg.setString("ProxyOverride", "   ");
    reg.setDword("AutoDetect", 1);
  }
};

// Builds `Args` from a braced list, so an expected command reads like its command line.
Args call(std::initializer_list<std::string> parts) { return Args(parts); }

}  // namespace

TEST(WindowsProxyCommands, ArgumentListsAreExact) {
  EXPECT_EQ(winproxy::setRegDwordArgs("ProxyEnable", 1),
            call({"add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"}));
  EXPECT_EQ(winproxy::setRegStringArgs("ProxyOverride", "<local>"),
            call({"add", kKey, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", "<local>", "/f"}));
  EXPECT_EQ(winproxy::deleteRegValueArgs("AutoConfigURL"),
            call({"delete", kKey, "/v", "AutoConfigURL", "/f"}));
  EXPECT_EQ(winproxy::queryRegValueArgs("AutoDetect"), call({"query", kKey, "/v", "AutoDetect"}));
  EXPECT_EQ(winproxy::proxyServerValue(20080),
            "http=127.0.0.1:20080;https=127.0.0.1:20080;socks=127.0.0.1:20080");
  EXPECT_EQ(kKey, "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
}

TEST(WindowsProxyCommands, QueryOutputTable) {
  const std::string head =
      "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n";
  struct Case {
    std::string output;
    std::string name;
    std::optional<std::string> value;
  };
  // The name matches in any letter case, trailing blanks are trimmed and empty data gives ""
  // rather than nothing. Tabs between the fields are accepted, as are lone \r or \n line ends and
  // a last line with no line end.
  const std::vector<Case> cases = {
      {head + "    ProxyEnable    REG_DWORD    0x1\r\n\r\n", "ProxyEnable", "0x1"},
      {head + "    proxyenable    REG_DWORD    0x0\r\n", "ProxyEnable", "0x0"},  // any letter case
      {head + "    ProxyServer    REG_SZ    http=1.2.3.4:80;https=1.2.3.4:80  \r\n", "ProxyServer",
       "http=1.2.3.4:80;https=1.2.3.4:80"},
      {head + "    ProxyOverride    REG_SZ    <local>;*.corp", "ProxyOverride", "<local>;*.corp"},
      {head + "    ProxyOverride    REG_SZ    \r\n", "ProxyOverride", ""},
      {"    AutoConfigURL\tREG_EXPAND_SZ\thttp://x/p.pac\n", "AutoConfigURL", "http://x/p.pac"},
      {"\r    AutoDetect    REG_DWORD    0x0\r", "AutoDetect", "0x0"},
      // Another value's line does not match: the name must be followed by blanks and REG_.
      {head + "    ProxyServerX    REG_SZ    x\r\n", "ProxyServer", std::nullopt},
      {head + "    ProxyServer REG_SZ\r\n", "ProxyServer", std::nullopt},
      {head + "    ProxyServer    SZ    x\r\n", "ProxyServer", std::nullopt},
      // Metacharacters in the name are taken literally.
      {"    A.B    REG_SZ    dot\r\n    AxB    REG_SZ    x\r\n", "AxB", "x"},
      {"    AxB    REG_SZ    x\r\n", "A.B", std::nullopt},
      {"", "ProxyEnable", std::nullopt},
  };
  for (const Case& c : cases) {
    // The raw output is printed on a mismatch, so a failing row can be told apart.
    EXPECT_EQ(winproxy::parseRegQueryValue(c.output, c.name), c.value) << c.output;
  }
}

TEST(WindowsProxyCommands, DwordTable) {
  // Hex with either "0x" or "0X", plain decimal and surrounding blanks are accepted. 0xffffffff
  // needs the 64-bit result, since it is 4294967295. Hex with no digits, stray letters, a minus
  // sign or empty text give nothing.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0x1", 1},
      {"0X1F", 31},
      {" 0xffffffff ", 4294967295LL},
      {"17", 17},
      {"0", 0},
      {"0x", std::nullopt},
      {"", std::nullopt},
      {"0xg", std::nullopt},
      {"12a", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(winproxy::parseRegDword(text), value) << text;
  }
}

TEST(SystemProxyEngine, ApplyAndRestoreRunTheExactCommandsAndBringTheUserValuesBack) {
  Harness h;
  h.userValues();
  auto engine = h.engine();
  // Starting from `userValues()`: the proxy is off, there is no ProxyServer, the override is only
  // blanks, a PAC address is set and auto-detect is on.
  engine->apply(20080);
  EXPECT_TRUE(engine->applied());
  // All five values are read before anything is written. AutoConfigURL is deleted after the
  // AutoDetect write, and the refresh through rundll32 always comes last.
  const std::vector<Args> expectedApply = {
      call({"reg", "query", kKey, "/v", "ProxyEnable"}),
      call({"reg", "query", kKey, "/v", "ProxyServer"}),
      call({"reg", "query", kKey, "/v", "ProxyOverride"}),
      call({"reg", "query", kKey, "/v", "AutoConfigURL"}),
      call({"reg", "query", kKey, "/v", "AutoDetect"}),
      call({"reg", "add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"}),
      call({"reg", "add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d",
            "http=127.0.0.1:20080;https=127.0.0.1:20080;socks=127.0.0.1:20080", "/f"}),
      call({"reg", "add", kKey, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", "<local>", "/f"}),
      call({"reg", "add", kKey, "/v", "AutoDetect", "/t", "REG_DWORD", "/d", "0", "/f"}),
      call({"reg", "delete", kKey, "/v", "AutoConfigURL", "/f"}),
      call({"rundll32.exe", "user32.dll,UpdatePerUserSystemParameters"}),
  };
  EXPECT_EQ(h.reg.calls, expectedApply);
  EXPECT_EQ(h.reg.get("AutoConfigURL"), std::nullopt);
  EXPECT_TRUE(h.logged("INFO Applying system proxy: 127.0.0.1:20080"));
  EXPECT_TRUE(h.logged("INFO System proxy applied successfully"));  // rundll32's exit code 1 is ignored
  // Persisted before the first write, with the port it is applied for.
  ASSERT_TRUE(h.stored.has_value());
  // The DWORDs are stored as numbers parsed from the hex that `query` printed ("0x0" gives 0). The
  // missing ProxyServer and the override of blanks are both stored as null.
  EXPECT_EQ(
      *h.stored,
      R"({"port":20080,"values":{"proxyEnable":0,"proxyServer":null,"proxyOverride":null,"autoConfigUrl":"http://wpad.example/proxy.pac","autoDetect":1}})");

  // Clearing the record lets the restore's sequence be compared on its own.
  h.reg.calls.clear();
  engine->restore();
  // The values are read first: only what is still ours is put back.
  const std::vector<Args> expectedRestore = {
      call({"reg", "query", kKey, "/v", "ProxyEnable"}),
      call({"reg", "query", kKey, "/v", "ProxyServer"}),
      call({"reg", "query", kKey, "/v", "ProxyOverride"}),
      call({"reg", "query", kKey, "/v", "AutoConfigURL"}),
      call({"reg", "query", kKey, "/v", "AutoDetect"}),
      call({"reg", "add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"}),
      call({"reg", "delete", kKey, "/v", "ProxyServer", "/f"}),
      call({"reg", "delete", kKey, "/v", "ProxyOverride", "/f"}),  // blanks only: recorded as absent
      call({"reg", "add", kKey, "/v", "AutoConfigURL", "/t", "REG_SZ", "/d", "http://wpad.example/proxy.pac",
            "/f"}),
      call({"reg", "add", kKey, "/v", "AutoDetect", "/t", "REG_DWORD", "/d", "1", "/f"}),
      call({"rundll32.exe", "user32.dll,UpdatePerUserSystemParameters"}),
  };
  EXPECT_EQ(h.reg.calls, expectedRestore);
  // `get` returns the fake's decimal text, not the hex that `query` prints.
  EXPECT_EQ(h.reg.get("ProxyEnable"), "0");
  EXPECT_EQ(h.reg.get("ProxyServer"), std::nullopt);
  EXPECT_EQ(h.reg.get("AutoConfigURL"), "http://wpad.example/proxy.pac");
  EXPECT_FALSE(engine->applied());
  EXPECT_FALSE(engine->backup().has_value());
  EXPECT_EQ(h.stored, std::nullopt);
  EXPECT_FALSE(h.logged("ERROR"));
}

TEST(SystemProxyEngine, RepeatedCallsAndBadPortsRunNothingExtra) {
  Harness h;
  h.userValues();
  auto engine = h.engine();
  // Nothing has been applied, so restore runs no program at all.
  engine->restore();  // nothing applied
  EXPECT_TRUE(h.reg.calls.empty());
  engine->apply(1111);
  std::size_t afterFirst = h.reg.calls.size();
  // The second apply runs no command, and ProxyServer still names port 1111.
  engine->apply(2222);  // already applied: the first port stays
  EXPECT_EQ(h.reg.calls.size(), afterFirst);
  EXPECT_EQ(h.reg.get("ProxyServer"), winproxy::proxyServerValue(1111));
  engine->restore();
  std::size_t afterRestore = h.reg.calls.size();
  engine->restore();
  EXPECT_EQ(h.reg.calls.size(), afterRestore);

  // Each of these ports is rejected after the backup is read. It is kept only in memory, never
  // saved, and nothing is written, so the following restore has nothing to undo either.
  for (int port : {0, -5, 65536, 100000}) {
    Harness b;
    b.userValues();
    auto e = b.engine();
    e->apply(port);
    EXPECT_EQ(b.reg.calls.size(), 5u) << port;  // the backup is read, nothing is written
    EXPECT_TRUE(e->backup().has_value());
    EXPECT_FALSE(e->applied());
    EXPECT_EQ(b.stored, std::nullopt);
    e->restore();
    EXPECT_EQ(b.reg.calls.size(), 5u) << port;
  }
}

TEST(SystemProxyEngine, BackupSurvivesACrashAndIsRestoredAtTheNextStart) {
  Harness h;
  h.userValues();
  h.reg.setString("ProxyServer", "corp-proxy:3128");
  // `engine()` returns a temporary that is destroyed at the end of this statement without a
  // restore, so the values stay pointed at 7892.
  h.engine()->apply(7892);  // the engine goes away while applied, as in a crash
  ASSERT_EQ(h.reg.get("ProxyServer"), winproxy::proxyServerValue(7892));
  ASSERT_TRUE(h.stored.has_value());

  auto next = h.engine();
  // A fresh engine finds the saved backup and sees that ProxyServer is still the client's value
  // for that backup's port, so it writes the user's values back.
  next->recoverLeftover();
  EXPECT_TRUE(h.logged("INFO Restoring system proxy left applied by an earlier run"));
  EXPECT_EQ(h.reg.get("ProxyServer"), "corp-proxy:3128");
  EXPECT_EQ(h.reg.get("ProxyEnable"), "0");
  EXPECT_EQ(h.reg.get("AutoConfigURL"), "http://wpad.example/proxy.pac");
  EXPECT_EQ(h.stored, std::nullopt);
  std::size_t calls = h.reg.calls.size();
  // The backup was cleared by the first recovery, so a second one runs no command.
  next->recoverLeftover();  // nothing left
  EXPECT_EQ(h.reg.calls.size(), calls);
}

TEST(SystemProxyEngine, ARecoveryLeavesWhatTheUserSetSinceTheCrashAndDropsTheBackup) {
  // In each case ProxyServer is no longer the client's value for the backup's port 7892. The
  // recovery must then write nothing, drop the backup and log that the proxy was changed.
  struct Case {
    const char* what;
    std::function<void(FakeReg&)> userChange;
  };
  const Case cases[] = {
      {"a proxy of the user's own", [](FakeReg& r) { r.setString("ProxyServer", "home-proxy:8080"); }},
      {"the proxy value removed", [](FakeReg& r) { r.values.erase("proxyserver"); }},
      {"another program's local port",
       [](FakeReg& r) {
         // Still a local address, but with ports that differ between the schemes, so it is not the
         // client's value.
         r.setString("ProxyServer", "http=127.0.0.1:9;https=127.0.0.1:10;socks=127.0.0.1:9");
       }},
      {"a local proxy of the user's in the client's own form, on another port",
       [](FakeReg& r) { r.setString("ProxyServer", winproxy::proxyServerValue(8888)); }},
  };
  for (const Case& c : cases) {
    Harness h;
    h.userValues();
    h.reg.setString("ProxyServer", "corp-proxy:3128");
    h.engine()->apply(7892);  // then a crash
    ASSERT_TRUE(h.stored.has_value());
    c.userChange(h.reg);
    // A snapshot taken after the user's change, so ProxyServer can be checked as unchanged,
    // including when it was removed.
    const auto before = h.reg.values;
    h.reg.calls.clear();

    h.engine()->recoverLeftover();
    // `a[0]` is the program, so `a[1]` is the `reg` verb; every recorded call must be a query.
    for (const Args& a : h.reg.calls) EXPECT_EQ(a[1], "query") << c.what;  // nothing written
    EXPECT_EQ(h.reg.get("ProxyServer"),
              before.count("proxyserver") ? before.at("proxyserver").data : std::optional<std::string>())
        << c.what;
    // ProxyEnable keeps the 1 the crashed run wrote, since the whole set is left alone.
    EXPECT_EQ(h.reg.get("ProxyEnable"), "1") << c.what;
    EXPECT_EQ(h.stored, std::nullopt) << c.what;
    EXPECT_TRUE(h.logged("INFO System proxy was changed since an earlier run")) << c.what;
  }
}

TEST(SystemProxyEngine, ARestoreLeavesWhatTheUserChangedWhileApplied) {
  struct Case {
    const char* what;
    std::function<void(FakeReg&)> userChange;
    std::map<std::string, std::optional<std::string>> expected;  // afterwards, by value name
  };
  const std::string pac = "http://wpad.example/proxy.pac";
  // When the user changed ProxyServer, every value stays as it is after apply. When only
  // ProxyEnable or ProxyOverride changed, that one value is kept and the rest get the user's
  // earlier values back.
  const Case cases[] = {
      {"the proxy pointed at a server of the user's",
       [](FakeReg& r) { r.setString("ProxyServer", "home-proxy:8080"); },
       {{"ProxyEnable", "1"},
        {"ProxyServer", "home-proxy:8080"},
        {"ProxyOverride", "<local>"},
        {"AutoConfigURL", std::nullopt},
        {"AutoDetect", "0"}}},
      {"the proxy switched off",
       [](FakeReg& r) { r.setDword("ProxyEnable", 0); },
       {{"ProxyEnable", "0"},
        {"ProxyServer", "corp-proxy:3128"},
        {"ProxyOverride", std::nullopt},
        {"AutoConfigURL", pac},
        {"AutoDetect", "1"}}},
      {"an override of the user's",
       [](FakeReg& r) { r.setString("ProxyOverride", "<local>;*.lan"); },
       {{"ProxyEnable", "0"},
        {"ProxyServer", "corp-proxy:3128"},
        {"ProxyOverride", "<local>;*.lan"},
        {"AutoConfigURL", pac},
        {"AutoDetect", "1"}}},
  };
  for (const Case& c : cases) {
    Harness h;
    h.userValues();
    h.reg.setString("ProxyServer", "corp-proxy:3128");
    auto engine = h.engine();
    engine->apply(7892);
    ASSERT_TRUE(engine->applied());
    c.userChange(h.reg);
    engine->restore();
    for (const auto& [name, value] : c.expected) EXPECT_EQ(h.reg.get(name), value) << c.what << ": " << name;
    EXPECT_EQ(h.stored, std::nullopt) << c.what;
    // Even when values were kept, the restore counts as done: nothing is left due and the backup
    // is gone.
    EXPECT_FALSE(engine->restoreDue()) << c.what;
  }
}

TEST(SystemProxyEngine, TheBackupIsGoneAsSoonAsTheValuesAreBack) {
  // The refresh runs last; by then the backup must be gone, so an exit cut short during the
  // refresh leaves nothing that a later start would write over the user's values.
  for (bool crashed : {false, true}) {
    Harness h;
    h.userValues();
    // An empty optional after the run means the refresh was never started, which the first
    // assertion below catches.
    std::optional<bool> backupAtRefresh;
    h.reg.cannotStart = [&](const std::string& program, const Args&) {
      if (program == "rundll32.exe" && h.stored == std::nullopt) backupAtRefresh = false;
      if (program == "rundll32.exe" && h.stored != std::nullopt) backupAtRefresh = true;
      return false;
    };
    auto engine = h.engine();
    engine->apply(7892);
    ASSERT_TRUE(h.stored.has_value());
    // This drops what was recorded during apply, so only the refresh of the restore or recovery
    // counts.
    backupAtRefresh.reset();
    if (crashed) {
      h.engine()->recoverLeftover();
    } else {
      engine->restore();
    }
    ASSERT_TRUE(backupAtRefresh.has_value()) << crashed;
    EXPECT_FALSE(*backupAtRefresh) << crashed;
    EXPECT_EQ(h.reg.get("AutoConfigURL"), "http://wpad.example/proxy.pac") << crashed;
  }
}

TEST(GsettingsProxy, ARecoveryPutsBackOnlyWhatIsStillOursAndLeavesWhatTheUserChanged) {
  const std::string base = "org.gnome.system.proxy";
  // The map is keyed "schema key", the way the runner below joins `a[1]` and `a[2]`.
  const std::map<std::string, std::string> users = {
      {base + " mode", "'auto'"},
      {base + " autoconfig-url", "'http://wpad.corp.example/proxy.pac'"},
      {base + ".http host", "'corp.example'"},
      {base + ".http port", "3128"},
      {base + " ignore-hosts", "['localhost', '*.corp.example']"},
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> change;  // what the user set after the crash
    std::map<std::string, std::string> expected;
  };
  // The user's values come back, except the mode, which stays 'none' as the user set it.
  std::map<std::string, std::string> switchedOff = users;
  switchedOff[base + " mode"] = "'none'";
  std::map<std::string, std::string> localProxy = {{base + " mode", "'manual'"}};
  for (const char* scheme : {".http", ".https", ".socks"}) {
    localProxy[base + scheme + " host"] = "'127.0.0.1'";
    localProxy[base + scheme + " port"] = "8888";
  }
  const Case cases[] = {
      {"nothing", {}, users},
      // The mode stays as the user set it; the values that are still ours go back.
      {"the proxy switched off", {{base + " mode", "'none'"}}, switchedOff},
      // A local proxy of the user's, in the client's own form: all of it stays.
      {"a local proxy on another port", localProxy, {}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> settings = users;
    int writes = 0;
    // Turned on only before the recovery, so the writes made by apply are not counted.
    bool counting = false;
    auto runner = [&](const std::string&, const Args& a) {
      ProxyRunResult r;
      r.started = true;
      r.exitCode = 0;
      std::string key = a.size() > 2 ? a[1] + " " + a[2] : "";
      if (a[0] == "get") {
        auto it = settings.find(key);
        // An unknown key prints '' like an empty string. So a key the user never had is read as ''
        // and may be written back as '' by the recovery.
        r.standardOutput = (it == settings.end() ? std::string("''") : it->second) + "\n";
      } else {
        writes += counting ? 1 : 0;
        if (a[0] == "set") settings[key] = a[3];
        if (a[0] == "reset") settings.erase(key);
      }
      return r;
    };
    std::optional<std::string> stored;
    SystemProxyEngine::Store store{[&] { return stored; },
                                   [&](const std::optional<std::string>& v) {
                                     stored = v;
                                     return true;
                                   }};
    auto log = [](SystemProxyEngine::Level, const std::string&, const std::string&) {};
    // The temporary engine is destroyed without a restore, which stands for a crash after apply.
    SystemProxyEngine(makeGsettingsProxyDialect(), runner, store, log).apply(7892);  // then a crash
    ASSERT_TRUE(stored.has_value());
    // The port is written as a bare number, unlike the quoted strings.
    ASSERT_EQ(settings[base + ".socks port"], "7892");
    for (const auto& [key, value] : c.change) settings[key] = value;
    const std::map<std::string, std::string> afterChange = settings;
    counting = true;
    SystemProxyEngine(makeGsettingsProxyDialect(), runner, store, log).recoverLeftover();
    // Keys the user never had print as the fake's default; what was read that way is written so.
    std::map<std::string, std::string> now;
    // Entries holding '' are dropped, so keys the user never had do not count against the expected
    // map.
    for (const auto& [key, value] : settings)
      if (value != "''") now[key] = value;
    // An empty expected map marks the case where everything stays: no write at all, and the
    // settings as the user left them.
    if (c.expected.empty()) {
      EXPECT_EQ(writes, 0) << c.what;
      EXPECT_EQ(settings, afterChange) << c.what;
    } else {
      EXPECT_EQ(now, c.expected) << c.what;
    }
    EXPECT_EQ(stored, std::nullopt) << c.what;
  }
}

TEST(SystemProxyEngine, OwnValuesAreNeverTakenForTheUsers) {
  // A crashed run left our values and its backup; the recovery did not happen (or failed).
  Harness h;
  h.userValues();
  h.reg.setString("ProxyServer", "corp-proxy:3128");
  h.engine()->apply(7892);
  // The backup from the crashed run is still saved. Restore brings back corp-proxy, so this apply
  // did not take the client's own values at 7892 for the user's.
  auto next = h.engine();
  next->apply(20080);
  next->restore();
  EXPECT_EQ(h.reg.get("ProxyServer"), "corp-proxy:3128");
  EXPECT_EQ(h.reg.get("AutoConfigURL"), "http://wpad.example/proxy.pac");

  // Without a backup of that run, whatever is there is the user's, also a local proxy in the
  // client's own form: apply and restore give back every value as it was.
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // a backup an earlier run left
  };
  // A backup for port 4444 does not match the 20080 value the client writes, so it counts the same
  // as none.
  const Case cases[] = {
      {"no backup", std::nullopt},
      {"a backup for another port",
       R"({"port":4444,"values":{"proxyEnable":0,"proxyServer":null,"proxyOverride":null,"autoConfigUrl":null,"autoDetect":null}})"},
  };
  for (const Case& c : cases) {
    Harness n;
    n.stored = c.stored;
    n.reg.setDword("ProxyEnable", 1);
    n.reg.setString("ProxyServer", winproxy::proxyServerValue(8888));
    n.reg.setString("ProxyOverride", "<local>;*.corp.example");
    n.reg.setString("AutoConfigURL", "http://wpad.corp.example/proxy.pac");
    n.reg.setDword("AutoDetect", 1);
    const auto users = n.reg.values;
    auto e = n.engine();
    e->apply(20080);
    ASSERT_TRUE(e->applied()) << c.what;
    ASSERT_EQ(n.reg.get("ProxyServer"), winproxy::proxyServerValue(20080)) << c.what;
    e->restore();
    // Comparing count, type and data shows that the round trip adds or drops no value and keeps
    // REG_DWORD and REG_SZ as they were.
    ASSERT_EQ(n.reg.values.size(), users.size()) << c.what;
    for (const auto& [key, value] : users) {
      ASSERT_EQ(n.reg.values.count(key), 1u) << c.what << ": " << key;
      EXPECT_EQ(n.reg.values.at(key).type, value.type) << c.what << ": " << key;
      EXPECT_EQ(n.reg.values.at(key).data, value.data) << c.what << ": " << key;
    }
    EXPECT_EQ(n.stored, std::nullopt) << c.what;
  }
}

TEST(SystemProxyEngine, AFailedWriteIsNotReportedAsAppliedAndIsStillRestored) {
  Harness h;
  h.userValues();
  // The fake ends the ProxyServer add with exit code 1 and leaves the value as it was.
  h.reg.refuseWrites = {"ProxyServer"};
  auto engine = h.engine();
  engine->apply(7892);
  EXPECT_FALSE(engine->applied());
  // Not applied, yet a restore is due, because the writes that went through must still be undone.
  EXPECT_TRUE(engine->restoreDue());
  EXPECT_TRUE(h.logged("ERROR Failed to apply system proxy: reg add ProxyServer ended with exit code 1"));
  EXPECT_FALSE(h.logged("INFO System proxy applied successfully"));
  EXPECT_EQ(h.reg.get("ProxyEnable"), "1");  // the steps before and after it were done
  EXPECT_EQ(h.reg.get("AutoConfigURL"), std::nullopt);
  h.reg.refuseWrites.clear();
  engine->restore();
  EXPECT_EQ(h.reg.get("ProxyEnable"), "0");
  EXPECT_EQ(h.reg.get("AutoConfigURL"), "http://wpad.example/proxy.pac");
  EXPECT_EQ(h.stored, std::nullopt);
}

TEST(SystemProxyEngine, RepointMovesAnAppliedProxyToTheNewPortAndKeepsTheUsersBackup) {
  Harness h;
  h.userValues();
  h.reg.setString("ProxyServer", "corp-proxy:3128");
  auto engine = h.engine();
  engine->repoint(3333);  // not applied: nothing runs
  EXPECT_TRUE(h.reg.calls.empty());
  engine->apply(1111);
  // The saved backup after the first apply, compared below against the one rewritten by repoint.
  const std::optional<std::string> original = h.stored;
  ASSERT_TRUE(original.has_value());

  h.reg.calls.clear();
  engine->repoint(2222);
  EXPECT_TRUE(engine->applied());
  EXPECT_EQ(h.reg.get("ProxyServer"), winproxy::proxyServerValue(2222));
  // The user's values are kept, never read back from our own; the record names the new port.
  ASSERT_TRUE(h.stored.has_value());
  // Only the values are compared: they must equal the first backup's, while the port changes to
  // 2222.
  EXPECT_EQ(Json::parse(*h.stored)["values"], Json::parse(*original)["values"]);
  EXPECT_EQ(Json::parse(*h.stored)["port"], 2222);
  // The user's values go back first, then the new port is written.
  const Args userServer =
      call({"reg", "add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "corp-proxy:3128", "/f"});
  const Args newServer = call({"reg", "add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d",
                               winproxy::proxyServerValue(2222), "/f"});
  // `find` returns the end iterator when a command is missing, so a missing user write never comes
  // out as less and fails the check.
  auto back = std::find(h.reg.calls.begin(), h.reg.calls.end(), userServer);
  EXPECT_LT(back, std::find(h.reg.calls.begin(), h.reg.calls.end(), newServer));
  EXPECT_TRUE(h.logged("INFO Re-pointing system proxy: 127.0.0.1:2222"));

  // A crash now still gets the user's own values back at the next start.
  auto next = h.engine();
  // A new engine over the same harness stands for the next start after the engine went away while
  // repointed.
  next->recoverLeftover();
  EXPECT_EQ(h.reg.get("ProxyServer"), "corp-proxy:3128");
  EXPECT_EQ(h.reg.get("AutoConfigURL"), "http://wpad.example/proxy.pac");

  // A restore that fails on the way still applies the new port, and the backup stays due.
  engine->apply(1111);
  engine->repoint(4444);
  h.reg.refuseWrites = {"AutoConfigURL"};
  // The restore part fails on AutoConfigURL, yet the new port is still written and the backup is
  // kept.
  engine->repoint(5555);
  h.reg.refuseWrites.clear();
  EXPECT_TRUE(engine->applied());
  EXPECT_EQ(h.reg.get("ProxyServer"), winproxy::proxyServerValue(5555));
  EXPECT_TRUE(h.logged("ERROR Failed to restore system proxy"));
  engine->restore();
  EXPECT_EQ(h.reg.get("ProxyServer"), "corp-proxy:3128");
  EXPECT_EQ(h.reg.get("AutoConfigURL"), "http://wpad.example/proxy.pac");  // the refused one too
  EXPECT_EQ(h.stored, std::nullopt);

  // A port out of range puts the user's values back.
  engine->apply(1111);
  // 70000 is rejected, so repoint ends with the user's values back, the backup cleared and nothing
  // applied.
  engine->repoint(70000);
  EXPECT_FALSE(engine->applied());
  EXPECT_EQ(h.reg.get("ProxyServer"), "corp-proxy:3128");
  EXPECT_EQ(h.stored, std::nullopt);
}

TEST(SystemProxyEngine, AProgramThatCannotStartStopsTheSequence) {
  Harness h;
  h.userValues();
  int adds = 0;
  // Short-circuiting means `adds` is counted only for adds, so the second add, ProxyServer, is the
  // one that cannot start.
  h.reg.cannotStart = [&](const std::string&, const Args& a) { return a[0] == "add" && ++adds == 2; };
  auto engine = h.engine();
  engine->apply(7892);
  EXPECT_FALSE(engine->applied());
  EXPECT_TRUE(h.logged("ERROR Failed to apply system proxy: reg add ProxyServer: cannot start program"));
  EXPECT_EQ(h.reg.calls.size(), 7u);  // five queries, one write, the failed start
  // Restore: a start failure skips the rest, keeps the persisted backup for the next start.
  h.reg.cannotStart = [](const std::string&, const Args& a) { return a[0] == "add"; };
  engine->restore();
  EXPECT_TRUE(h.logged("ERROR Failed to restore system proxy"));
  // The engine counts the failed restore as done, but the saved backup is kept for the next start.
  EXPECT_FALSE(engine->restoreDue());
  EXPECT_TRUE(h.stored.has_value());
  h.reg.cannotStart = nullptr;
  // Starts work again, so the next start's recovery puts back the user's values and clears the
  // backup.
  h.engine()->recoverLeftover();
  EXPECT_EQ(h.reg.get("ProxyEnable"), "0");
  EXPECT_EQ(h.stored, std::nullopt);

  // A value that cannot be read at the restore: nothing is judged or written, and the backup
  // stays for the next start, which puts the user's values back.
  for (bool atStart : {false, true}) {
    Harness r;
    r.userValues();
    auto e = r.engine();
    e->apply(7892);
    r.reg.cannotStart = [](const std::string&, const Args& a) {
      // Only the ProxyServer read cannot start, so the current values cannot be judged as still
      // the client's or not.
      return a[0] == "query" && a[3] == "ProxyServer";
    };
    r.reg.calls.clear();
    if (atStart) {
      r.engine()->recoverLeftover();
    } else {
      e->restore();
      EXPECT_FALSE(e->restoreDue());
    }
    // Every recorded call is a query, because nothing is written when a value could not be read.
    for (const Args& a : r.reg.calls) EXPECT_EQ(a[1], "query") << atStart;
    EXPECT_TRUE(r.logged("ERROR Failed to restore system proxy: the current values could not be read"))
        << atStart;
    ASSERT_TRUE(r.stored.has_value()) << atStart;
    r.reg.cannotStart = nullptr;
    // Once reads work again, a later start brings the values back from the backup that was kept.
    r.engine()->recoverLeftover();
    EXPECT_EQ(r.reg.get("ProxyEnable"), "0") << atStart;
    EXPECT_EQ(r.reg.get("AutoConfigURL"), "http://wpad.example/proxy.pac") << atStart;
    EXPECT_EQ(r.stored, std::nullopt) << atStart;
  }
}

TEST(SystemProxyEngine, NothingIsWrittenWhenTheBackupCannotBeSaved) {
  Harness h;
  h.userValues();
  // Saving the backup fails, so apply stops after its five reads, before any write.
  h.storeWorks = false;
  auto engine = h.engine();
  engine->apply(7892);
  EXPECT_EQ(h.reg.calls.size(), 5u);
  EXPECT_FALSE(engine->restoreDue());
  EXPECT_TRUE(h.logged("ERROR Failed to apply system proxy"));
}

TEST(SystemProxyEngine, UnreadableValuesAndBackupsAreAbsent) {
  Harness h;
  h.userValues();
  h.reg.cannotStart = [](const std::string&, const Args& a) {
    // Only the AutoDetect read cannot start, so the backup records that value as null.
    return a[0] == "query" && a[3] == "AutoDetect";
  };
  auto engine = h.engine();
  engine->apply(7892);
  EXPECT_TRUE(h.logged("ERROR Failed to read registry value: AutoDetect"));
  ASSERT_TRUE(engine->backup().has_value());
  EXPECT_TRUE((*engine->backup())["autoDetect"].is_null());
  h.reg.cannotStart = nullptr;
  engine->restore();
  // The null in the backup is restored as a delete, so a value that was 1 ends up absent.
  EXPECT_EQ(h.reg.get("AutoDetect"), std::nullopt);  // absent in the backup: deleted

  // A record that is not JSON, not an object, or lacks the port-and-values wrapper is thrown away
  // without running any program.
  for (const char* bad : {"not json", "[]", R"({"proxyEnable":"1"})", R"({"proxyEnable":0})"}) {
    Harness b;
    b.stored = bad;
    b.engine()->recoverLeftover();
    EXPECT_TRUE(b.reg.calls.empty()) << bad;
    EXPECT_EQ(b.stored, std::nullopt) << bad;
  }
}

TEST(GsettingsProxy, ApplyAndRestoreThroughTheDesktopSettings) {
  std::map<std::string, std::string> settings = {
      {"org.gnome.system.proxy mode", "'auto'"},
      {"org.gnome.system.proxy autoconfig-url", "'http://wpad.example/proxy.pac'"},
      {"org.gnome.system.proxy.http host", "'corp'"}};
  std::vector<Args> calls;
  // While false, reading ignore-hosts exits with code 1, so the backup taken at apply cannot hold
  // it.
  bool ignoreHostsReadable = false;  // when the backup is taken
  auto runner = [&](const std::string& program, const Args& a) {
    calls.push_back(a);
    ProxyRunResult r;
    // Any program other than gsettings counts as never started.
    r.started = program == "gsettings";
    std::string key = a.size() > 2 ? a[1] + " " + a[2] : "";
    if (a[0] == "get") {
      auto it = settings.find(key);
      r.exitCode = key == "org.gnome.system.proxy ignore-hosts" && !ignoreHostsReadable ? 1 : 0;
      r.standardOutput = (it == settings.end() ? std::string("''") : it->second) + "\n";
    } else if (a[0] == "set") {
      settings[key] = a[3];
      r.exitCode = 0;
    } else if (a[0] == "reset") {
      settings.erase(key);
      r.exitCode = 0;
    }
    return r;
  };
  std::optional<std::string> stored;
  SystemProxyEngine engine(makeGsettingsProxyDialect(), runner,
                           {[&] { return stored; },
                            [&](const std::optional<std::string>& v) {
                              stored = v;
                              return true;
                            }},
                           [](SystemProxyEngine::Level, const std::string&, const std::string&) {});
  engine.apply(7892);
  EXPECT_TRUE(engine.applied());
  EXPECT_EQ(settings["org.gnome.system.proxy mode"], "'manual'");
  EXPECT_EQ(settings["org.gnome.system.proxy.socks port"], "7892");
  EXPECT_EQ(settings["org.gnome.system.proxy autoconfig-url"], "''");
  // The mode is switched to manual last, after the other settings.
  EXPECT_EQ(calls.back(), call({"set", "org.gnome.system.proxy", "mode", "'manual'"}));
  ignoreHostsReadable = true;
  engine.restore();
  EXPECT_EQ(settings["org.gnome.system.proxy mode"], "'auto'");
  EXPECT_EQ(settings["org.gnome.system.proxy.http host"], "'corp'");
  EXPECT_EQ(settings["org.gnome.system.proxy autoconfig-url"], "'http://wpad.example/proxy.pac'");
  EXPECT_EQ(settings["org.gnome.system.proxy.socks port"], "''");        // written back as it was read
  EXPECT_EQ(settings.count("org.gnome.system.proxy ignore-hosts"), 0u);  // unreadable: reset
  EXPECT_EQ(stored, std::nullopt);
}
