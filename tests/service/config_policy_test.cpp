// What a "start" may hand the core, which runs as root/LocalSystem: nothing that writes
// outside the work folder, serves a folder or listens beyond loopback, while every document
// the client itself writes passes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_fixture.h"
#include "request_protocol.h"
#include "service_test_log.h"

namespace vs = veltra::service;
namespace vt = veltra::test;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

std::string startLine(const json& config) {
  return json{{"id", "p"}, {"action", "start"}, {"config", config.dump(2)}}.dump() + "\n";
}

std::string answerError(vs::CoreState& state, const json& config) {
  auto answer = vs::handle_request_line(state, startLine(config));
  if (!answer) return "no answer: " + answer.error().fullForm();
  json parsed = json::parse(answer.value());
  return parsed["error"].is_string() ? parsed["error"].get<std::string>() : "ok";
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
                 "network": "ws", "ws-opts": {"path": "/../../etc/ws"}}],
    "rule-providers": {"ads": {"type": "http", "url": "https://example.com/ads.yaml",
                                "path": "./providers/ads.yaml"}},
    "rules": ["DOMAIN,example.com,DIRECT", "MATCH,PROXY"]
  })");
}

// A sing-box document with the built-in rule sets the client copied into its own folder.
json clientSingBox() {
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

}  // namespace

TEST(ConfigPolicy, WhatTheClientWritesReachesTheCore) {
  vt::HostFolders folders(false);  // no core library: a document that passes is answered so
  vs::CoreState state(folders.options());
  const std::string work = vt::utf8(folders.work);
  json clash = clientClash();
  json singBox = clientSingBox();
  json inWork = clientClash();
  inWork["rule-providers"]["ads"]["path"] = work + "/providers/ads.yaml";
  json offSwitches = json::parse(R"({"external-controller": "", "external-ui": "", "dns": {"listen": null},
                                     "allow-lan": true, "socks-port": 0})");
  for (const json* doc : {&clash, &singBox, &inWork, &offSwitches}) {
    EXPECT_EQ(answerError(state, *doc), "load core library") << doc->dump();
  }
  // Values that are not objects are the core's business, as the protocol table says.
  EXPECT_EQ(answerError(state, json::array({1, 2})), "load core library");
}

TEST(ConfigPolicy, DocumentsThatReachBeyondTheWorkFolderOrLoopbackAreRefused) {
  vt::HostFolders folders(false);
  vs::CoreState state(folders.options());
  const std::string work = vt::utf8(folders.work);
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* error;
  };
  const Case clashCases[] = {
      {"controller on every interface", [](json& d) { d["external-controller"] = "0.0.0.0:9090"; },
       "config refused: \"external-controller\" is not a loopback address"},
      {"controller without a host", [](json& d) { d["external-controller"] = " :9090"; },
       "config refused: \"external-controller\" is not a loopback address"},
      {"controller on the IPv6 wildcard", [](json& d) { d["external_controller"] = "[::]:9090"; },
       "config refused: \"external_controller\" is not a loopback address"},
      {"controller on a look-alike name",
       [](json& d) { d["externalController"] = "127.0.0.1.evil.test:9090"; },
       "config refused: \"externalController\" is not a loopback address"},
      {"controller given as a number", [](json& d) { d["external-controller"] = 9090; },
       "config refused: \"external-controller\" is not a loopback address"},
      {"TLS controller on the LAN", [](json& d) { d["external-controller-tls"] = "192.168.1.2:9443"; },
       "config refused: \"external-controller-tls\" is not a loopback address"},
      {"controller socket file", [](json& d) { d["external-controller-unix"] = "/run/evil.sock"; },
       "config refused: \"external-controller-unix\" names a socket file outside the work folder"},
      {"served folder", [](json& d) { d["external-ui"] = "/"; },
       "config refused: \"external-ui\" would serve a folder"},
      {"fetched folder", [](json& d) { d["external-ui-url"] = "https://example.com/ui.zip"; },
       "config refused: \"external-ui-url\" would fetch a folder to serve"},
      {"DNS on port 53 of every interface", [](json& d) { d["dns"]["listen"] = "0.0.0.0:53"; },
       "config refused: \"dns.listen\" is not a loopback address"},
      {"rule provider writing into /etc",
       [](json& d) { d["rule-providers"]["ads"]["path"] = "/etc/cron.d/job"; },
       "config refused: \"rule-providers.*.path\" names a file outside the service's work folder"},
      {"proxy provider climbing out",
       [](json& d) {
         d["proxy-providers"] = {{"p", {{"type", "http"}, {"path", "providers/../../../x"}}}};
       },
       "config refused: \"proxy-providers.*.path\" names a file outside the service's work folder"},
      {"provider on another drive",
       [](json& d) {
         d["proxy-providers"] = {{"p", {{"type", "file"}, {"path", "D:x.yaml"}}}};
       },
       "config refused: \"proxy-providers.*.path\" names a file outside the service's work folder"},
      {"listener without an address (every interface)",
       [](json& d) { d["listeners"] = json::parse(R"([{"name":"s","type":"socks","port":1080}])"); },
       "config refused: \"listeners.*.listen\" is not a loopback address"},
      {"tunnel on every interface",
       [](json& d) { d["tunnels"] = json::array({"tcp/udp,0.0.0.0:53,8.8.8.8:53,PROXY"}); },
       "config refused: \"tunnels.*.address\" is not a loopback address"},
      {"a second LAN port beside the mixed port", [](json& d) { d["socks-port"] = 1080; },
       "config refused: \"socks-port\" would serve the LAN beside the mixed port"},
  };
  const Case singBoxCases[] = {
      {"log written into /etc", [](json& d) { d["log"]["output"] = "/etc/profile.d/x.sh"; },
       "config refused: \"log.output\" names a file outside the service's work folder"},
      {"cache file elsewhere",
       [](json& d) {
         d["experimental"]["cache_file"] = {{"enabled", true}, {"path", "/root/.x"}};
       },
       "config refused: \"experimental.cache_file.path\" names a file outside the service's work folder"},
      {"served folder", [](json& d) { d["experimental"]["clash_api"]["external_ui"] = "C:\\"; },
       "config refused: \"experimental.clash_api.external_ui\" would serve a folder"},
      {"controller on every interface",
       [](json& d) { d["experimental"]["clash_api"]["external_controller"] = "0.0.0.0:9090"; },
       "config refused: \"experimental.clash_api.external_controller\" is not a loopback address"},
      {"mixed inbound on every interface", [](json& d) { d["inbounds"][1]["listen"] = "::"; },
       "config refused: \"inbounds.*.listen\" is not a loopback address"},
      {"inbound without an address", [](json& d) { d["inbounds"][1].erase("listen"); },
       "config refused: \"inbounds.*.listen\" is not a loopback address"},
      {"local rule set that is no built-in file",
       [](json& d) { d["route"]["rule_set"][0]["path"] = "/etc/shadow"; },
       "config refused: \"route.rule_set.*.path\" names a file outside the service's work folder"},
      {"remote rule set stored elsewhere",
       [](json& d) {
         d["route"]["rule_set"][0] = {{"tag", "r"}, {"type", "remote"}, {"path", "/etc/google.srs"}};
       },
       "config refused: \"route.rule_set.*.path\" names a file outside the service's work folder"},
  };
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
  climbing["rule-providers"]["ads"]["path"] = work + "/../elsewhere.yaml";
  EXPECT_EQ(answerError(state, climbing),
            "config refused: \"rule-providers.*.path\" names a file outside the service's work folder");
}

TEST(ConfigPolicy, ARefusedDocumentStartsNoCore) {
  vt::LogReader log(vt::testLogFile());
  vt::HostFolders folders(true);
  vs::CoreState state(folders.options());
  const int port = vt::freeLoopbackPort();
  json doc = json::parse(vt::standinConfig(port));
  doc["dns"] = {{"listen", "0.0.0.0:53"}};
  EXPECT_EQ(answerError(state, doc), "config refused: \"dns.listen\" is not a loopback address");
  EXPECT_EQ(state.snapshot().status, vs::CoreStatus::Stopped);
  EXPECT_EQ(vt::httpGetStatus(port, "/version", 500ms), -1);
  EXPECT_EQ(log.added().find("core thread: clash_start"), std::string::npos) << log.added();
  vs::stop_core(state);
}
