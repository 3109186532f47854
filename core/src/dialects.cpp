/*
 * Holds the two fixed dialect tables, Clash (mihomo) and sing-box, each naming where in a
 * configuration object the local port, inbounds, controller, TUN switch, rules, proxies and member
 * policy rules are found. tableOf picks one table by Dialect and dialects() lists both. Everything
 * is constexpr and internal, so the tables and the name arrays they point to live for the whole
 * program and are shared by every caller. A field a dialect has no use for is nullptr when it
 * holds one name and an empty list when it holds several.
 */
#include "veltra/core_config/dialect.h"

#include <array>

namespace veltra::core_config {

namespace {

using PK = PolicyKind;

// Both tables point at these same spellings of the controller address: the dashed, the underscored
// and the camel-case form.
constexpr const char* kControllerAddress[] = {"external-controller", "external_controller",
                                              "externalController"};
// The secret under its plain name and the three spellings of the long name, shared by both
// dialects as well.
constexpr const char* kControllerSecret[] = {"secret", "external-controller-secret",
                                             "external_controller_secret", "externalControllerSecret"};

// ---- Clash (mihomo)

constexpr const char* kClashDroppedPorts[] = {"port", "socks-port"};
// Every name in kClashDroppedPorts appears here too, with redir-port and tproxy-port added.
constexpr const char* kClashLanPorts[] = {"port", "socks-port", "redir-port", "tproxy-port"};

// Each rule pairs a dot-separated member path with a PolicyKind. The absent rules also carry a
// short reason text, and the listeners rule carries a fourth value, "tun".
constexpr PolicyRule kClashPolicy[] = {
    {"external-controller", PK::loopback},
    {"external-controller-tls", PK::loopback},
    {"external-controller-unix", PK::absent, "names a socket file outside the work folder"},
    {"external-controller-pipe", PK::absent, "names a pipe the service does not guard"},
    {"external-ui", PK::absent, "would serve a folder"},
    {"external-ui-name", PK::absent, "would serve a folder"},
    {"external-ui-url", PK::absent, "would fetch a folder to serve"},
    {"dns.listen", PK::loopback},
    {"listeners.*.listen", PK::listenerAddress, nullptr, "tun"},
    {"listeners.*.certificate", PK::workFile},
    {"listeners.*.private-key", PK::workFile},
    {"listeners.*.masquerade", PK::absent, "would serve a folder"},
    {"tuic-server.listen", PK::loopback},
    {"tuic-server.certificate", PK::workFile},
    {"tuic-server.private-key", PK::workFile},
    {"ss-config", PK::absent, "would listen beside the mixed port"},
    {"vmess-config", PK::absent, "would listen beside the mixed port"},
    {"tls.certificate", PK::workFile},
    {"tls.private-key", PK::workFile},
    {"proxy-providers.*.path", PK::workFile},
    {"rule-providers.*.path", PK::workFile},
    {"proxies.*.ca", PK::workFile},
};

// Designated initializers must follow the order in which DialectTable declares its fields, so a
// new field goes in the same place in both tables. Clash has no inbounds list, rule sets, final
// outbound or cache file, and its controllerSection is empty where sing-box names
// experimental.clash_api.
constexpr DialectTable kClash{
    .dialect = Dialect::clash,
    .name = "clash",
    .localPort = "mixed-port",
    .droppedPorts = kClashDroppedPorts,
    .inbounds = nullptr,
    .localInboundTypes = {},
    .inboundPort = nullptr,
    .inboundListen = nullptr,
    .controllerSection = "",
    .controllerAddress = kControllerAddress,
    .controllerSecret = kControllerSecret,
    .tun = "tun",
    .tunEnable = "enable",
    .rules = "rules",
    .ruleSets = nullptr,
    .finalOutbound = nullptr,
    .cacheFile = nullptr,
    .proxies = "proxies",
    .proxyServer = "server",
    .policy = kClashPolicy,
    .tunnels = "tunnels",
    .lanSwitch = "allow-lan",
    .lanPorts = kClashLanPorts,
};

// ---- sing-box

constexpr const char* kSingBoxLocalInbounds[] = {"mixed", "http", "socks"};

// Same shape as the Clash rules, reaching also into endpoints, services, dns servers, certificate
// and route. The inbounds listen rule carries "tun" as its fourth value like the Clash listeners
// rule, while services.*.listen carries none.
constexpr PolicyRule kSingBoxPolicy[] = {
    {"log.output", PK::workFile},
    {"experimental.cache_file.path", PK::workFile},
    {"experimental.clash_api.external_controller", PK::loopback},
    {"experimental.clash_api.external_ui", PK::absent, "would serve a folder"},
    {"experimental.clash_api.external_ui_download_url", PK::absent, "would serve a folder"},
    {"experimental.v2ray_api.listen", PK::loopback},
    {"experimental.debug.listen", PK::loopback},
    {"inbounds.*.listen", PK::listenerAddress, nullptr, "tun"},
    {"inbounds.*.masquerade", PK::absent, "would serve a folder"},
    {"inbounds.*.tls.certificate_path", PK::workFile},
    {"inbounds.*.tls.key_path", PK::workFile},
    {"inbounds.*.tls.client_certificate_path", PK::workFile},
    {"inbounds.*.tls.acme.data_directory", PK::workFile},
    {"inbounds.*.tls.ech.key_path", PK::workFile},
    {"outbounds.*.tls.certificate_path", PK::workFile},
    {"outbounds.*.tls.client_certificate_path", PK::workFile},
    {"outbounds.*.tls.client_key_path", PK::workFile},
    {"outbounds.*.tls.ech.config_path", PK::workFile},
    {"outbounds.*.private_key_path", PK::workFile},
    {"outbounds.*.executable_path", PK::absent, "would run a program"},
    {"outbounds.*.data_directory", PK::workFile},
    {"endpoints.*.listen_port", PK::noPort},
    {"endpoints.*.state_directory", PK::workFile},
    {"services.*.listen", PK::listenerAddress},
    {"services.*.config_path", PK::workFile},
    {"services.*.tls.certificate_path", PK::workFile},
    {"services.*.tls.key_path", PK::workFile},
    {"dns.servers.*.path", PK::workFile},
    {"certificate.certificate_path", PK::workFile},
    {"certificate.certificate_directory_path", PK::workFile},
    {"route.geoip.path", PK::workFile},
    {"route.geosite.path", PK::workFile},
};

// Where Clash names one member for the port, sing-box gives the inbounds list, the inbound types
// listed in kSingBoxLocalInbounds, and the members for an inbound's port and address. It has no
// tunnels, LAN switch or LAN ports, so those fields are null or empty.
constexpr DialectTable kSingBox{
    .dialect = Dialect::singBox,
    .name = "sing-box",
    .localPort = nullptr,
    .droppedPorts = {},
    .inbounds = "inbounds",
    .localInboundTypes = kSingBoxLocalInbounds,
    .inboundPort = "listen_port",
    .inboundListen = "listen",
    // sing-box refuses unknown top-level members: its controller lives under clash_api.
    .controllerSection = "experimental.clash_api",
    .controllerAddress = kControllerAddress,
    .controllerSecret = kControllerSecret,
    // Read at the top level in both dialects, as the connection service always has.
    .tun = "tun",
    .tunEnable = "enable",
    .rules = "route.rules",
    .ruleSets = "route.rule_set",
    .finalOutbound = "route.final",
    .cacheFile = "experimental.cache_file",
    .proxies = "proxies",
    .proxyServer = "server",
    .policy = kSingBoxPolicy,
    .tunnels = nullptr,
    .lanSwitch = nullptr,
    .lanPorts = {},
};

// The order here is the order dialects() reports: Clash first, then sing-box.
constexpr std::array<const DialectTable*, 2> kDialects = {&kClash, &kSingBox};

}  // namespace

// Any value other than Dialect::singBox gets the Clash table, matching Clash as the Document
// default.
const DialectTable& tableOf(Dialect dialect) { return dialect == Dialect::singBox ? kSingBox : kClash; }

// The span views the static array, so it stays valid for the life of the program.
std::span<const DialectTable* const> dialects() { return kDialects; }

}  // namespace veltra::core_config
