#pragma once
// Large documents of the shapes the client reads, made at a chosen size: the saved state with n
// nodes, a core configuration of about n bytes, a /connections answer with n connections. The
// scaling benchmark times them; the tests check that every bound of the parse holds at those sizes.

#include "model/app_data.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace veltra::test {

inline AppData stateWithNodes(int nodes) {
  AppData d;
  d.token = std::string(64, 't');
  d.userData.id = 1234567;
  d.userData.email = "someone@example.com";
  d.userData.level = 1;
  d.userDevice.uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  d.userDevice.model = "Windows 11 Pro";
  d.currentLocale = "de";
  d.installDay = "2025-01-02";
  static const char* areas[] = {"US", "DE", "JP", "SG", "GB", "FR", "NL", "CA"};
  d.nodeList.reserve(static_cast<std::size_t>(nodes));
  for (int i = 0; i < nodes; ++i) {
    VpnNode n;
    n.id = i + 1;
    n.name = std::string(areas[i % 8]) + " Server " + std::to_string(i);
    n.connAddress = "node" + std::to_string(i) + ".example.net";
    n.connPort = 443 + (i % 50);
    n.connSni = "sni" + std::to_string(i) + ".example.net";
    n.middle_delay = i % 120;
    n.delay = i % 3 == 0 ? 0 : 40 + i % 200;
    n.area = areas[i % 8];
    n.desc = i % 5 == 0 ? "Streaming \"4K\" \xE2\x9C\x93" : "High speed, streaming";
    n.portrait = "https://cdn.example.net/flags/" + std::string(areas[i % 8]) + ".png";
    n.level = i % 3;
    n.pingValue = 10000;
    if (i % 2 == 0) {
      n.protocolType = "hysteria2";
    } else {
      n.type = 4;
    }
    d.nodeList.push_back(std::move(n));
  }
  if (!d.nodeList.empty()) d.selectNode = d.nodeList.front();
  for (int i = 0; i < 50; ++i) {
    d.readMsgIds.push_back(i * 7);
    d.bypassSiteList.push_back("site" + std::to_string(i) + ".example.org");
  }
  return d;
}

// The preference file around a state document's text, as the store writes it.
inline std::string preferenceFileText(const std::string& appDataText) {
  return std::string("{\"api_endpoint_last_good\":\"https://api.example.net\",\"app_data\":") + appDataText +
         "}";
}

// A core configuration (TUN on) of about the given size: 285 proxies and 1,000 rules per 100 kB.
inline std::string coreConfigText(std::size_t bytes) {
  const std::size_t units = bytes / 100'000 == 0 ? 1 : bytes / 100'000;
  std::string out;
  out.reserve(bytes + bytes / 8);
  out +=
      R"({"port":7890,"socks-port":7891,"mode":"rule","tun":{"enable":true,"stack":"gvisor","auto-route":true},"proxies":[)";
  const std::size_t proxies = units * 285;
  for (std::size_t i = 0; i < proxies; ++i) {
    if (i != 0) out += ',';
    const std::string n = std::to_string(i);
    out += R"({"name":"node-)" + n + R"(","type":"vless","server":"203.0.)" + std::to_string(i / 250 % 256) +
           "." + std::to_string(i % 250) +
           R"(","port":443,"uuid":"VELTRA_NODE_AUTH_TOKEN","tls":true,"servername":"sni-)" + n +
           R"(.example.com","ws-opts":{"path":"/ws","headers":{"Host":"h.example.com"}}})";
  }
  out += R"(],"rules":[)";
  const std::size_t rules = units * 1000;
  for (std::size_t i = 0; i < rules; ++i) {
    if (i != 0) out += ',';
    out += "\"DOMAIN-SUFFIX,site" + std::to_string(i) + ".example.com,PROXY\"";
  }
  out += "]}";
  return out;
}

// A /connections answer of the core's controller with the given number of open connections.
inline std::string connectionsText(int connections) {
  std::string out;
  out.reserve(static_cast<std::size_t>(connections) * 420 + 128);
  out += R"({"downloadTotal":987654321,"uploadTotal":123456789,"connections":[)";
  for (int i = 0; i < connections; ++i) {
    if (i != 0) out += ',';
    const std::string n = std::to_string(i);
    out +=
        R"({"id":"6c1b2f0e-0000-4000-8000-)" + std::string(12 - std::min<std::size_t>(12, n.size()), '0') +
        n +
        R"(","metadata":{"network":"tcp","type":"HTTP","sourceIP":"127.0.0.1","destinationIP":"93.184.216.)" +
        std::to_string(i % 250) + R"(","sourcePort":")" + std::to_string(40000 + i % 20000) +
        R"(","destinationPort":"443","host":"host)" + n +
        R"(.example.com","dnsMode":"normal","processPath":"","specialProxy":""},"upload":)" +
        std::to_string(i * 31) + R"(,"download":)" + std::to_string(i * 977) +
        R"(,"start":"2026-12-17T10:00:00.000000000Z","chains":["node-1","PROXY"],"rule":"Match","rulePayload":""})";
  }
  out += R"(],"memory":52428800})";
  return out;
}

}  // namespace veltra::test
