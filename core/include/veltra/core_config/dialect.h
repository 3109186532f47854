#pragma once
// The two dialects of the core's configuration document, and where each names the members that
// the client rewrites and reads and that the service checks. A dialect is one table here and
// one rewrite in the transformer.

#include <span>
#include <string_view>

namespace veltra::core_config {

enum class Dialect { clash, singBox };

// What the service's check asks of a member it finds.
enum class PolicyKind {
  loopback,         // absent, null, "" (off) or a loopback address
  listenerAddress,  // a loopback address: a listener without one listens on every interface
  workFile,         // absent, null, "", or a path (or a list of them) inside the work folder
  absent,           // absent, null or ""
  noPort,           // absent, null or 0: a port with no address to bind it to
};

struct PolicyRule {
  // Member names from the top, dot-separated; "*" is any member of an object or any element of a list.
  const char* path;
  PolicyKind kind;
  const char* why = nullptr;
  // A listener of this type takes no address (TUN).
  const char* unlessType = nullptr;
};

// Paths are member names from the top, dot-separated; nullptr where the dialect has no such member.
struct DialectTable {
  Dialect dialect;
  const char* name;

  // The local (mixed, http, socks) proxy port: a top-level member, or an inbound of the list.
  const char* localPort;
  std::span<const char* const> droppedPorts;  // the other local ports, which the rewrite removes
  const char* inbounds;
  std::span<const char* const> localInboundTypes;  // in the order preferred; the first is the mixed one
  const char* inboundPort;
  const char* inboundListen;

  // The controller: the object naming it ("" is the top level) and the spellings of its address
  // and secret that the cores accept, the written one first.
  const char* controllerSection;
  std::span<const char* const> controllerAddress;
  std::span<const char* const> controllerSecret;

  // TUN: an object whose "enable" exactly true asks for it.
  const char* tun;
  const char* tunEnable;

  // Rules and rule sets.
  const char* rules;
  const char* ruleSets;
  const char* finalOutbound;
  const char* cacheFile;

  // The proxies, whose servers stay outside the TUN routes and whose texts carry the node
  // credential placeholder.
  const char* proxies;
  const char* proxyServer;

  // The service's check: every listener and file member, then the dialect's own checks.
  std::span<const PolicyRule> policy;
  const char* tunnels;                    // forwarded ports, each of which listens
  const char* lanSwitch;                  // serves the LAN when true
  std::span<const char* const> lanPorts;  // inbound ports that may then not open beside the mixed one
};

const DialectTable& tableOf(Dialect dialect);

// Every dialect, in the order the service looks at them.
std::span<const DialectTable* const> dialects();

}  // namespace veltra::core_config
