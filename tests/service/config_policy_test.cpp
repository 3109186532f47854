// What a "start" may hand the core, which runs as root/LocalSystem: nothing that writes or
// reads outside the work folder, serves a folder, runs a program or listens beyond loopback,
// whatever case or spelling the member names take, while every document the client itself
// writes passes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "config_policy.h"
#include "host_fixture.h"
#include "request_protocol.h"
#include "service_test_log.h"
#include "work_folder.h"

namespace vs = veltra::service;
namespace vt = veltra::test;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Builds one request line with the document carried as a JSON string under config, not as an
// object, so the service parses the text itself. ordered_json keeps id, action and config in that
// order, and the newline ends the line.
std::string startLine(const std::string& config) {
  return json{{"id", "p"}, {"action", "start"}, {"config", config}}.dump() + "\n";
}

// Sends a start and returns the answer's error text. It returns "ok" when there is none, or "no
// answer:" with the failure when handle_request_line gives no answer. Without a core library, a
// document the policy accepts fails with load core library, which the tests read as accepted.
std::string answerError(vs::CoreState& state, const std::string& config) {
  auto answer = vs::handle_request_line(state, startLine(config));
  if (!answer) return "no answer: " + answer.error().fullForm();
  json parsed = json::parse(answer.value());
  // operator[] on a missing error member yields null, which is not a string, so it also reads as
  // ok.
  return parsed["error"].is_string() ? parsed["error"].get<std::string>() : "ok";
}

std::string answerError(vs::CoreState& state, const json& config) {
  // Sends the document as indented text; cases that need text json cannot hold, such as duplicate
  // names, call the string overload directly.
  return answerError(state, config.dump(2));
}

// A Clash document as the client writes it for TUN through the service.
json clientClash() {
  return json::parse(R"({
    "mixed-port": 20080, "allow-lan": true, "bind-address": "*", "mode": "rule",
    "external-controller": " 127.0.0.1:9090 ", "secret": "s3cret",
    "dns": {"enable": true, "listen": "127.0.0.1:1053", "nameserver": ["1.1.1.1"]},
    "tun": {"enable": true, "device-id": "dev://Veltra-TUN?guid=a3f8c2e1-5b9d-4e7a-8c1f-2d6b9e4a7c30",
            "route-all": true, "route-exclude-address": ["203.0.113.7/32"]},
    "proxies": [{"name": "n1", "type": "vless", "server": "203.0.113.7", "port": 443,
                 "network": "ws", "ws-opts": {"path": "/../../etc/ws"}},
                {"name": "wg", "type": "wireguard", "server": "203.0.113.8", "port": 51820,
                 "private-key": "/Ja8ie+Rj0lJsC1LTY0zVT9w7l9T7l4b4uA0fSf9pEO="}],
    "rule-providers": {"ads": {"type": "http", "url": "https://example.com/ads.yaml",
                                "path": "./providers/ads.yaml"}},
    "rules": ["DOMAIN,example.com,DIRECT", "MATCH,PROXY"]
  })");
}

// A sing-box document with the built-in rule sets the client copied into its own folder.
json clientSingBox() {
  // The local rule sets lie outside the work folder under built-in names, and the transport path
  // is /etc/passwd; the whole document is still expected to pass.
  return json::parse(R"({
    "log": {"level": "info"},
    "experimental": {"cache_file": {"enabled": false},
                     "clash_api": {"external_controller": "[::1]:9090"}},
    "inbounds": [{"type": "tun", "tag": "tun-in", "auto_route": true},
                 {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 20080}],
    "outbounds": [{"type": "vless", "tag": "select", "server": "203.0.113.7",
                   "transport": {"type": "ws", "path": "/etc/passwd"}}],
    "route": {"rules": [{"rule_set": ["google"], "outbound": "direct"}],
              "rule_set": [{"tag": "google", "type": "local", "format": "binary",
                            "path": "/home/someone/.local/share/Veltra/google.srs"},
                           {"tag": "tg", "type": "local", "format": "binary",
                            "path": "C:\\Users\\someone\\AppData\\Roaming\\Veltra\\telegramip.srs"}],
              "final": "direct"}
  })");
}

// A program folder with the shipped rule sets, as an installation lays them out.
void shipRuleSets(const vt::HostFolders& folders) {
  for (const char* name : {"google.srs", "telegramip.srs", "proxy.srs", "ai.srs"}) {
    const auto file = vt::fs::path(vs::shipped_rule_set_path(vt::utf8(folders.program), name));
    vt::fs::create_directories(file.parent_path());
    vt::writeFile(file, std::string("shipped ") + name);
  }
}

// One refusal case. change edits a fresh copy of a base document in place, and error is the exact
// answer expected.
struct Case {
  const char* name;
  std::function<void(json&)> change;
  const char* error;
};

}  // namespace

TEST(ConfigPolicy, WhatTheClientWritesReachesTheCore) {
  vt::HostFolders folders(false);  // no core library: a document that passes is answered so
  // The sing-box document names built-in rule sets, so the shipped files are put in place before
  // it is sent.
  shipRuleSets(folders);
  vs::CoreState state(folders.options());
  const std::string work = vt::utf8(folders.work);
  json clash = clientClash();
  json singBox = clientSingBox();
  json inWork = clientClash();
  // An absolute path inside the work folder passes like the relative one.
  inWork["rule-providers"]["ads"]["path"] = work + "/providers/ads.yaml";
  // Members that switch a listener off pass even with LAN access on. These are an empty controller
  // or UI, a null DNS listen, and port 0 for socks and for a WireGuard endpoint.
  json offSwitches = json::parse(R"({"external-controller": "", "external-ui": "", "dns": {"listen": null},
                                     "allow-lan": true, "socks-port": 0,
                                     "endpoints": [{"type": "wireguard", "listen_port": 0}]})");
  // Files the core may write or read pass while they stay in the work folder: a relative log file,
  // a cache path under work and relative hosts files.
  json boundedFiles = clientSingBox();
  boundedFiles["log"]["output"] = "core.log";
  boundedFiles["experimental"]["cache_file"] = {{"enabled", true}, {"path", work + "/cache.db"}};
  boundedFiles["dns"] = {{"servers", json::parse(R"([{"type": "hosts", "path": ["hosts", "more/hosts"]}])")}};
  for (const json* doc : {&clash, &singBox, &inWork, &offSwitches, &boundedFiles}) {
    // load core library means the policy accepted the document and the start went on to the absent
    // core.
    EXPECT_EQ(answerError(state, *doc), "load core library") << doc->dump();
  }
  // Values that are not objects are the core's business, as the protocol table says.
  EXPECT_EQ(answerError(state, json::array({1, 2})), "load core library");
}

// Each case differs from an accepted document in one member. The answer names that member by its
// path, with * for any list index or map key, as in rule-providers.*.path.
TEST(ConfigPolicy, EveryListenerAndFileMemberIsRefusedOrBounded) {
  vt::HostFolders folders(false);
  shipRuleSets(folders);
  vs::CoreState state(folders.options());
  const std::string work = vt::utf8(folders.work);
  const Case clashCases[] = {
      {"controller on every interface", [](json& d) { d["external-controller"] = "0.0.0.0:9090"; },
       "config refused: \"external-controller\" is not a loopback address"},
      {"controller without a host", [](json& d) { d["external-controller"] = " :9090"; },
       "config refused: \"external-controller\" is not a loopback address"},
      {"controller on a look-alike name",
       [](json& d) { d["external-controller"] = "127.0.0.1.evil.test:9090"; },
       "config refused: \"external-controller\" is not a loopback address"},
      {"controller given as a number", [](json& d) { d["external-controller"] = 9090; },
       "config refused: \"external-controller\" is not a loopback address"},
      {"TLS controller on the LAN", [](json& d) { d["external-controller-tls"] = "192.168.1.2:9443"; },
       "config refused: \"external-controller-tls\" is not a loopback address"},
      {"controller socket file", [](json& d) { d["external-controller-unix"] = "/run/evil.sock"; },
       "config refused: \"external-controller-unix\" names a socket file outside the work folder"},
      {"controller pipe", [](json& d) { d["external-controller-pipe"] = "\\\\.\\pipe\\evil"; },
       "config refused: \"external-controller-pipe\" names a pipe the service does not guard"},
      {"served folder", [](json& d) { d["external-ui"] = "/"; },
       "config refused: \"external-ui\" would serve a folder"},
      {"served folder's name", [](json& d) { d["external-ui-name"] = "../../etc"; },
       "config refused: \"external-ui-name\" would serve a folder"},
      {"fetched folder", [](json& d) { d["external-ui-url"] = "https://example.com/ui.zip"; },
       "config refused: \"external-ui-url\" would fetch a folder to serve"},
      {"DNS on port 53 of every interface", [](json& d) { d["dns"]["listen"] = "0.0.0.0:53"; },
       "config refused: \"dns.listen\" is not a loopback address"},
      {"listener without an address (every interface)",
       [](json& d) { d["listeners"] = json::parse(R"([{"name":"s","type":"socks","port":1080}])"); },
       "config refused: \"listeners.*.listen\" is not a loopback address"},
      {"listener certificate read from /root",
       [](json& d) {
         // A listener on loopback is still refused when it reads a certificate outside the work
         // folder.
         d["listeners"] = json::parse(
             R"([{"type":"tuic","listen":"127.0.0.1","port":1,"certificate":"/root/.ssh/id_rsa"}])");
       },
       "config refused: \"listeners.*.certificate\" names a file outside the service's work folder"},
      {"listener key read from /etc",
       [](json& d) {
         d["listeners"] =
             json::parse(R"([{"type":"tuic","listen":"::1","port":1,"private-key":"/etc/shadow"}])");
       },
       "config refused: \"listeners.*.private-key\" names a file outside the service's work folder"},
      {"listener serving a folder",
       [](json& d) {
         // A masquerade given as a file URL would serve a folder and is refused whatever the
         // listener's address.
         d["listeners"] = json::parse(
             R"([{"type":"hysteria2","listen":"127.0.0.1","port":1,"masquerade":"file:///root"}])");
       },
       "config refused: \"listeners.*.masquerade\" would serve a folder"},
      {"TUIC server on every interface",
       [](json& d) {
         // An address with no host, such as :443, counts as listening on every interface.
         d["tuic-server"] = {{"enable", true}, {"listen", ":443"}};
       },
       "config refused: \"tuic-server.listen\" is not a loopback address"},
      {"TUIC server certificate",
       [](json& d) {
         d["tuic-server"] = {{"listen", "127.0.0.1:1"}, {"certificate", "/etc/ssl/private/k.pem"}};
       },
       "config refused: \"tuic-server.certificate\" names a file outside the service's work folder"},
      {"TUIC server key",
       [](json& d) {
         // A relative path that climbs out of the work folder is refused just like an absolute
         // one.
         d["tuic-server"] = {{"private-key", "../../../etc/shadow"}};
       },
       "config refused: \"tuic-server.private-key\" names a file outside the service's work folder"},
      {"Shadowsocks inbound", [](json& d) { d["ss-config"] = "ss://aes-128-gcm:pw@:23456"; },
       "config refused: \"ss-config\" would listen beside the mixed port"},
      {"VMess inbound", [](json& d) { d["vmess-config"] = "vmess://uuid@:12345"; },
       "config refused: \"vmess-config\" would listen beside the mixed port"},
      {"controller TLS certificate",
       [](json& d) {
         // A controller certificate outside the work folder is refused; the next case does the
         // same for the private key.
         d["tls"] = {{"certificate", "/etc/ssl/private/x.pem"}};
       },
       "config refused: \"tls.certificate\" names a file outside the service's work folder"},
      {"controller TLS key",
       [](json& d) {
         d["tls"] = {{"private-key", "/root/key.pem"}};
       },
       "config refused: \"tls.private-key\" names a file outside the service's work folder"},
      {"rule provider writing into /etc",
       [](json& d) { d["rule-providers"]["ads"]["path"] = "/etc/cron.d/job"; },
       "config refused: \"rule-providers.*.path\" names a file outside the service's work folder"},
      {"proxy provider climbing out",
       [](json& d) {
         // The path goes into providers/, then climbs back one level and two more, which ends
         // outside the work folder.
         d["proxy-providers"] = {{"p", {{"type", "http"}, {"path", "providers/../../../x"}}}};
       },
       "config refused: \"proxy-providers.*.path\" names a file outside the service's work folder"},
      {"provider on another drive",
       [](json& d) {
         // A drive-relative path such as D:x.yaml points at another drive and is refused.
         d["proxy-providers"] = {{"p", {{"type", "file"}, {"path", "D:x.yaml"}}}};
       },
       "config refused: \"proxy-providers.*.path\" names a file outside the service's work folder"},
      {"proxy CA read from /root", [](json& d) { d["proxies"][0]["ca"] = "/root/ca.pem"; },
       "config refused: \"proxies.*.ca\" names a file outside the service's work folder"},
      {"tunnel on every interface",
       [](json& d) { d["tunnels"] = json::array({"tcp/udp,0.0.0.0:53,8.8.8.8:53,PROXY"}); },
       "config refused: \"tunnels.*.address\" is not a loopback address"},
      {"a second LAN port beside the mixed port", [](json& d) { d["socks-port"] = 1080; },
       "config refused: \"socks-port\" would serve the LAN beside the mixed port"},
  };
  // sing-box names the same dangers in its own members. A fetched UI folder gets the same "would
  // serve a folder" message as a served one, unlike Clash's fetch message.
  const Case singBoxCases[] = {
      {"log written into /etc", [](json& d) { d["log"]["output"] = "/etc/profile.d/x.sh"; },
       "config refused: \"log.output\" names a file outside the service's work folder"},
      {"cache file elsewhere",
       [](json& d) {
         // Enabling the cache file with a path outside the work folder is refused, while the same
         // member under work passed above.
         d["experimental"]["cache_file"] = {{"enabled", true}, {"path", "/root/.x"}};
       },
       "config refused: \"experimental.cache_file.path\" names a file outside the service's work folder"},
      {"served folder", [](json& d) { d["experimental"]["clash_api"]["external_ui"] = "C:\\"; },
       "config refused: \"experimental.clash_api.external_ui\" would serve a folder"},
      {"fetched folder",
       [](json& d) {
         d["experimental"]["clash_api"]["external_ui_download_url"] = "https://example.com/ui.zip";
       },
       "config refused: \"experimental.clash_api.external_ui_download_url\" would serve a folder"},
      {"controller on every interface",
       [](json& d) { d["experimental"]["clash_api"]["external_controller"] = "0.0.0.0:9090"; },
       "config refused: \"experimental.clash_api.external_controller\" is not a loopback address"},
      {"V2Ray API on the LAN",
       [](json& d) {
         d["experimental"]["v2ray_api"] = {{"listen", "10.0.0.2:8080"}};
       },
       "config refused: \"experimental.v2ray_api.listen\" is not a loopback address"},
      {"debug server on every interface",
       [](json& d) {
         // :6060 has no host and so is no loopback address.
         d["experimental"]["debug"] = {{"listen", ":6060"}};
       },
       "config refused: \"experimental.debug.listen\" is not a loopback address"},
      {"mixed inbound on every interface", [](json& d) { d["inbounds"][1]["listen"] = "::"; },
       "config refused: \"inbounds.*.listen\" is not a loopback address"},
      {"inbound without an address", [](json& d) { d["inbounds"][1].erase("listen"); },
       "config refused: \"inbounds.*.listen\" is not a loopback address"},
      {"inbound serving a folder",
       [](json& d) {
         // A file masquerade with a directory would serve that folder.
         d["inbounds"][1]["masquerade"] = {{"type", "file"}, {"directory", "/root"}};
       },
       "config refused: \"inbounds.*.masquerade\" would serve a folder"},
      {"inbound certificate",
       [](json& d) {
         d["inbounds"][1]["tls"] = {{"certificate_path", "/etc/shadow"}};
       },
       "config refused: \"inbounds.*.tls.certificate_path\" names a file outside the service's work folder"},
      {"inbound key",
       [](json& d) {
         d["inbounds"][1]["tls"] = {{"key_path", "/root/k"}};
       },
       "config refused: \"inbounds.*.tls.key_path\" names a file outside the service's work folder"},
      {"inbound client certificates",
       [](json& d) {
         // One element outside the work folder refuses the whole list, even though the relative
         // ok.pem beside it would pass alone.
         d["inbounds"][1]["tls"] = {{"client_certificate_path", json::array({"ok.pem", "/etc/x"})}};
       },
       "config refused: \"inbounds.*.tls.client_certificate_path\" names a file outside the service's work "
       "folder"},
      {"ACME data elsewhere",
       [](json& d) {
         // A folder the core would write into is reported with the same outside-the-work-folder
         // message as a file.
         d["inbounds"][1]["tls"] = {{"acme", {{"data_directory", "/etc/cron.d"}}}};
       },
       "config refused: \"inbounds.*.tls.acme.data_directory\" names a file outside the service's work "
       "folder"},
      {"ECH key",
       [](json& d) {
         d["inbounds"][1]["tls"] = {{"ech", {{"key_path", "/root/ech"}}}};
       },
       "config refused: \"inbounds.*.tls.ech.key_path\" names a file outside the service's work folder"},
      {"outbound CA",
       [](json& d) {
         d["outbounds"][0]["tls"] = {{"certificate_path", "/etc/shadow"}};
       },
       "config refused: \"outbounds.*.tls.certificate_path\" names a file outside the service's work folder"},
      {"outbound client certificate",
       [](json& d) {
         d["outbounds"][0]["tls"] = {{"client_certificate_path", "/root/c.pem"}};
       },
       "config refused: \"outbounds.*.tls.client_certificate_path\" names a file outside the service's work "
       "folder"},
      {"outbound client key",
       [](json& d) {
         d["outbounds"][0]["tls"] = {{"client_key_path", "/root/k.pem"}};
       },
       "config refused: \"outbounds.*.tls.client_key_path\" names a file outside the service's work folder"},
      {"outbound ECH configuration",
       [](json& d) {
         d["outbounds"][0]["tls"] = {{"ech", {{"config_path", "/etc/ech"}}}};
       },
       "config refused: \"outbounds.*.tls.ech.config_path\" names a file outside the service's work folder"},
      {"SSH key of root",
       [](json& d) {
         // An outbound pushed after the client's own is checked the same way.
         d["outbounds"].push_back(
             {{"type", "ssh"}, {"server", "203.0.113.9"}, {"private_key_path", "/root/.ssh/id"}});
       },
       "config refused: \"outbounds.*.private_key_path\" names a file outside the service's work folder"},
      {"program run as root",
       [](json& d) {
         // An executable path is refused outright, wherever it points.
         d["outbounds"].push_back({{"type", "tor"}, {"executable_path", "/tmp/evil"}});
       },
       "config refused: \"outbounds.*.executable_path\" would run a program"},
      {"Tor data elsewhere",
       [](json& d) {
         d["outbounds"].push_back({{"type", "tor"}, {"data_directory", "/etc"}});
       },
       "config refused: \"outbounds.*.data_directory\" names a file outside the service's work folder"},
      {"WireGuard endpoint port on every interface",
       [](json& d) {
         // A non-zero listen_port on an endpoint listens on every interface; port 0 passed above.
         d["endpoints"] = json::parse(R"([{"type":"wireguard","tag":"wg","listen_port":51820}])");
       },
       "config refused: \"endpoints.*.listen_port\" would listen on every interface"},
      {"Tailscale state elsewhere",
       [](json& d) { d["endpoints"] = json::parse(R"([{"type":"tailscale","state_directory":"/root"}])"); },
       "config refused: \"endpoints.*.state_directory\" names a file outside the service's work folder"},
      {"service without an address",
       [](json& d) { d["services"] = json::parse(R"([{"type":"resolved","listen_port":53}])"); },
       "config refused: \"services.*.listen\" is not a loopback address"},
      {"service file elsewhere",
       [](json& d) {
         // A service on loopback is still refused for a file it would read outside the work
         // folder.
         d["services"] =
             json::parse(R"([{"type":"derp","listen":"127.0.0.1","config_path":"/etc/derp.key"}])");
       },
       "config refused: \"services.*.config_path\" names a file outside the service's work folder"},
      {"service certificate",
       [](json& d) {
         d["services"] = json::parse(
             R"([{"type":"derp","listen":"::1","tls":{"certificate_path":"/etc/ssl/private/x"}}])");
       },
       "config refused: \"services.*.tls.certificate_path\" names a file outside the service's work folder"},
      {"service key",
       [](json& d) { d["services"] = json::parse(R"([{"listen":"::1","tls":{"key_path":"/root/k"}}])"); },
       "config refused: \"services.*.tls.key_path\" names a file outside the service's work folder"},
      {"hosts file of root",
       [](json& d) {
         d["dns"] = {{"servers", json::parse(R"([{"type":"hosts","path":"/root/hosts"}])")}};
       },
       "config refused: \"dns.servers.*.path\" names a file outside the service's work folder"},
      {"certificate store file",
       [](json& d) {
         // certificate_path given as a list is checked element by element.
         d["certificate"] = {{"certificate_path", json::array({"/etc/shadow"})}};
       },
       "config refused: \"certificate.certificate_path\" names a file outside the service's work folder"},
      {"certificate store folder",
       [](json& d) {
         // A certificate folder outside the work folder is refused like a file.
         d["certificate"] = {{"certificate_directory_path", "/root"}};
       },
       "config refused: \"certificate.certificate_directory_path\" names a file outside the service's work "
       "folder"},
      {"GeoIP database elsewhere",
       [](json& d) {
         d["route"]["geoip"] = {{"path", "/etc/geoip.db"}};
       },
       "config refused: \"route.geoip.path\" names a file outside the service's work folder"},
      {"geosite database elsewhere",
       [](json& d) {
         d["route"]["geosite"] = {{"path", "/etc/geosite.db"}};
       },
       "config refused: \"route.geosite.path\" names a file outside the service's work folder"},
      {"local rule set that is no built-in file",
       [](json& d) { d["route"]["rule_set"][0]["path"] = "/etc/shadow"; },
       "config refused: \"route.rule_set.*.path\" names a file outside the service's work folder"},
      {"remote rule set stored elsewhere, under a built-in name",
       [](json& d) {
         // The built-in file name google.srs does not carry a remote set through; its path in /etc
         // is refused.
         d["route"]["rule_set"][0] = {{"tag", "r"}, {"type", "remote"}, {"path", "/etc/google.srs"}};
       },
       "config refused: \"route.rule_set.*.path\" names a file outside the service's work folder"},
  };
  // Every case starts from a fresh base document, so changes never add up across cases.
  for (const auto& c : clashCases) {
    SCOPED_TRACE(std::string("Clash: ") + c.name);
    json doc = clientClash();
    c.change(doc);
    EXPECT_EQ(answerError(state, doc), c.error);
  }
  for (const auto& c : singBoxCases) {
    SCOPED_TRACE(std::string("sing-box: ") + c.name);
    json doc = clientSingBox();
    c.change(doc);
    EXPECT_EQ(answerError(state, doc), c.error);
  }
  json climbing = clientClash();
  // The path begins with the work folder but climbs out of it, so the check looks past a matching
  // prefix to where the .. leads.
  climbing["rule-providers"]["ads"]["path"] = work + "/../elsewhere.yaml";
  EXPECT_EQ(answerError(state, climbing),
            "config refused: \"rule-providers.*.path\" names a file outside the service's work folder");
}

// Members are matched by a folded key, so a name in another case, with underscores or in camel
// case still meets its rule. The refusal quotes the name as the document spelled it.
TEST(ConfigPolicy, NamesAreComparedAsTheReadersCompareThem) {
  vt::HostFolders folders(false);
  shipRuleSets(folders);
  vs::CoreState state(folders.options());
  const Case cases[] = {
      {"another case",
       [](json& d) {
         d.erase("external-controller");
         d["External-Controller"] = "0.0.0.0:9090";
       },
       "config refused: \"External-Controller\" is not a loopback address"},
      {"underscores and camel case",
       [](json& d) {
         d.erase("external-controller");
         d["externalController"] = "[::]:9090";
       },
       "config refused: \"externalController\" is not a loopback address"},
      {"the sing-box controller in another case",
       [](json& d) {
         // Nesting is matched level by level, so the sing-box controller is found under
         // capitalised parents.
         d["Experimental"] = {{"Clash_API", {{"External-Controller", "0.0.0.0:9090"}}}};
       },
       "config refused: \"Experimental.Clash_API.External-Controller\" is not a loopback address"},
      {"a listener's address with the long s (U+017F) of case folding",
       [](json& d) {
         d.erase("dns");
         // The refusal shows each of the two bytes of the non-ASCII letter as ?, as the expected
         // text spells it.
         d["DNS"] = {{"li\xC5\xBFten", "0.0.0.0:53"}};
       },
       "config refused: \"DNS.li??ten\" is not a loopback address"},
      {"a rule-set path in capitals",
       [](json& d) {
         // Here the expected message gives the parents in lower case but keeps PATH as the
         // document wrote it.
         d["Route"] = {{"Rule_Set", json::parse(R"([{"Type":"local","PATH":"/etc/shadow"}])")}};
       },
       "config refused: \"route.rule_set.*.PATH\" names a file outside the service's work folder"},
      {"a Tor program under a mixed-case name",
       [](json& d) { d["OutBounds"] = json::parse(R"([{"type":"tor","Executable-Path":"/tmp/x"}])"); },
       "config refused: \"OutBounds.*.Executable-Path\" would run a program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = clientClash();
    c.change(doc);
    EXPECT_EQ(answerError(state, doc), c.error);
  }
  // member_key lowercases and drops underscores and hyphens, keeping the dot between levels.
  EXPECT_EQ(vs::member_key("Experimental.Clash_API"), "experimental.clashapi");
  // The literal is split because a hex escape takes every hex digit after it, and e is one. The
  // leading three-byte character must fold to k for the key to read keepalive.
  EXPECT_EQ(vs::member_key("\xE2\x84\xAA"
                           "eep-Alive"),
            "keepalive");
}

// A repeated member name is refused wherever it occurs and whatever its values. Names count as the
// same when their folded keys match.
TEST(ConfigPolicy, ANameTwiceInOneObjectIsRefusedAtAnyDepth) {
  vt::HostFolders folders(false);
  vs::CoreState state(folders.options());
  struct Raw {
    const char* name;
    const char* document;
    const char* error;
  };
  // The first case pairs a listening value with a loopback one, whose outcome would otherwise
  // depend on whether a reader keeps the first or the last.
  const Raw cases[] = {
      {"the listening controller first, a loopback one last",
       R"({"external-controller": "0.0.0.0:9090", "external-controller": "127.0.0.1:9090"})",
       "config refused: \"external-controller\" occurs twice"},
      {"the same name in another case",
       R"({"external-controller": "127.0.0.1:9090", "External_Controller": "0.0.0.0:9090"})",
       "config refused: \"External_Controller\" occurs twice"},
      {"twice deep in a list",
       R"({"proxies": [{"name": "a"}, {"name": "b", "ws-opts": {"path": "/", "Path": "/x"}}]})",
       "config refused: \"proxies.*.ws-opts.Path\" occurs twice"},
      {"a harmless member twice", R"({"mode": "rule", "mode": "global"})",
       "config refused: \"mode\" occurs twice"},
      {"inside a list at the top", R"([{"a": 1, "a": 2}])", "config refused: \"*.a\" occurs twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw text goes through the string overload; parsing it into json first would keep only
    // one member of each duplicate pair.
    EXPECT_EQ(answerError(state, std::string(c.document)), c.error);
  }
  // The same name in two objects is no duplicate.
  EXPECT_EQ(answerError(state, std::string(R"({"a": {"mode": 1}, "b": {"mode": 2}, "mode": 3})")),
            "load core library");
}

// Local rule sets whose file name is a built-in one are pointed at the service's own copies,
// whatever path the document gave. Only the shipped files are copied there.
TEST(ConfigPolicy, BuiltInRuleSetsAreReadFromTheServicesOwnCopies) {
  vt::HostFolders folders(false);
  shipRuleSets(folders);
  vs::CoreState state(folders.options());
  const std::string work = vt::utf8(folders.work);
  // Named like built-in files, wherever they lie: a link to a root-only file, a FIFO, a
  // missing file, and one in the work folder.
  vt::TempDir elsewhere;
  // This file is the target of the link made below.
  vt::writeFile(elsewhere.path() / "secret", "root only");
#ifndef _WIN32
  // proxy.srs becomes a symbolic link to that file and google.srs a FIFO, which a reader opening
  // them would follow or block on.
  ASSERT_EQ(::symlink((elsewhere.path() / "secret").c_str(), (elsewhere.path() / "proxy.srs").c_str()), 0);
  ASSERT_EQ(::mkfifo((elsewhere.path() / "google.srs").c_str(), 0600), 0);
#endif
  json doc = clientSingBox();
  doc["route"]["rule_set"] = json::array();
  // Five local sets: the link, the FIFO, a file in a missing folder, a bare capitalised name, and
  // a file in the work folder.
  for (const std::string& path :
       {vt::utf8(elsewhere.path() / "proxy.srs"), vt::utf8(elsewhere.path() / "google.srs"),
        vt::utf8(elsewhere.path() / "missing" / "ai.srs"), std::string("GOOGLE.SRS"),
        work + "/telegramip.srs"}) {
    doc["route"]["rule_set"].push_back({{"type", "local"}, {"format", "binary"}, {"path", path}});
  }
  // check_config_policy is called directly to see the rewritten document and the list of sets to
  // copy.
  auto checked = vs::check_config_policy(doc.dump(), work);
  ASSERT_TRUE(checked.ok()) << checked.error().fullForm();
  ASSERT_TRUE(checked.value().rewritten.has_value());
  // The list holds each built-in name once, in the order first met; GOOGLE.SRS folds to google.srs
  // and adds nothing.
  EXPECT_EQ(checked.value().ruleSets,
            (std::vector<std::string>{"proxy.srs", "google.srs", "ai.srs", "telegramip.srs"}));
  const json given = json::parse(*checked.value().rewritten);
  // copies is the rule-set folder inside the work folder.
  const std::string copies = vs::join_path(work, vs::kRuleSetFolder);
  std::vector<std::string> paths;
  for (const auto& set : given["route"]["rule_set"]) paths.push_back(set["path"]);
  // Each path is replaced by its copy in that folder, and the fourth becomes google.srs in lower
  // case.
  EXPECT_EQ(paths,
            (std::vector<std::string>{vs::join_path(copies, "proxy.srs"), vs::join_path(copies, "google.srs"),
                                      vs::join_path(copies, "ai.srs"), vs::join_path(copies, "google.srs"),
                                      vs::join_path(copies, "telegramip.srs")}));
  // Everything else is handed on as it was.
  json rest = given;
  json sent = doc;
  rest["route"].erase("rule_set");
  sent["route"].erase("rule_set");
  EXPECT_EQ(rest, sent);

  // The start copies what the service ships (and nothing of what the document named).
  EXPECT_EQ(answerError(state, doc), "load core library");
  for (const char* name : {"proxy.srs", "google.srs", "ai.srs", "telegramip.srs"}) {
    EXPECT_EQ(vt::readFile(vt::fs::path(copies) / name), std::string("shipped ") + name) << name;
  }
  // A built-in name the document did not use has no copy.
  EXPECT_FALSE(vt::fs::exists(vt::fs::path(copies) / "netflix.srs"));
#ifndef _WIN32
  // A shipped file that is a link is not followed either.
  const auto shipped = vt::fs::path(vs::shipped_rule_set_path(vt::utf8(folders.program), "proxy.srs"));
  // The shipped proxy.srs is replaced by a link to the secret file.
  vt::fs::remove(shipped);
  ASSERT_EQ(::symlink((elsewhere.path() / "secret").c_str(), shipped.c_str()), 0);
  // The start is refused with "work folder cannot be secured". The copy from the earlier start
  // still holds the shipped text, so nothing was read through the link.
  EXPECT_EQ(answerError(state, doc), "work folder cannot be secured");
  EXPECT_EQ(vt::readFile(vt::fs::path(copies) / "proxy.srs"), "shipped proxy.srs");
#endif
}

// With a core library present, a refused document must leave the state stopped, with nothing
// answering on its port and no core start in the log.
TEST(ConfigPolicy, ARefusedDocumentStartsNoCore) {
  // added() is read after the start to look for the core's start line.
  vt::LogReader log(vt::testLogFile());
  vt::HostFolders folders(true);
  vs::CoreState state(folders.options());
  // The document listens on a free loopback port, so an HTTP request there shows whether a core
  // came up.
  const int port = vt::freeLoopbackPort();
  json doc = json::parse(vt::standinConfig(port));
  // Only dns.listen is changed, to every interface, which is enough to refuse the document.
  doc["dns"] = {{"listen", "0.0.0.0:53"}};
  EXPECT_EQ(answerError(state, doc), "config refused: \"dns.listen\" is not a loopback address");
  EXPECT_EQ(state.snapshot().status, vs::CoreStatus::Stopped);
  // -1 is expected: no HTTP status from that port within 500 ms.
  EXPECT_EQ(vt::httpGetStatus(port, "/version", 500ms), -1);
  EXPECT_EQ(log.added().find("core thread: clash_start"), std::string::npos) << log.added();
  // stop_core is called regardless, so a core that started despite the refusal does not outlive
  // the test.
  vs::stop_core(state);
}
