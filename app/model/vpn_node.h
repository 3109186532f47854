#pragma once

// One server of the node list, and the node-list answer.

#include "model/json_read.h"

#include <memory>

namespace veltra {

struct VpnNode {
  static constexpr std::int64_t kNotMeasured = 10000;  // latency of a node not measured or not reachable

  std::optional<std::int64_t> id = 0;  // -1: the automatic node of the saved state
  std::optional<std::string> name = std::string();
  std::optional<std::string> connAddress = std::string();
  std::optional<std::int64_t> connPort = 0;
  std::optional<std::string> connSni = std::string();
  std::optional<std::int64_t> middle_delay = 0;
  std::optional<std::int64_t> delay = 0;
  std::optional<std::string> area = std::string();  // country code, or "auto"
  std::optional<std::string> desc = std::string();
  std::optional<std::string> portrait = std::string();
  std::int64_t level = 0;
  std::int64_t pingValue = kNotMeasured;
  std::int64_t type = 0;                    // numeric node type
  std::optional<std::string> protocolType;  // protocol name

  // "protocolType" is read when it is a text; a non-empty text under "type" fills it when it is
  // still none, while a number under "type" is the numeric type. Throws JsonTypeError.
  static VpnNode fromJson(const Json& obj);
  // "type" carries protocolType when it has a value, else the numeric type; no "protocolType" key.
  Json toJson() const;
  // The text of toJson(), written without the tree.
  void appendJsonText(std::string& out) const;

  // The automatic choice: id -1, "Auto Select", area "auto".
  static VpnNode automatic();

  bool operator==(const VpnNode&) const = default;

  template <typename Self, typename V>
  static void visitCommon(Self& s, V& v) {
    v("id", s.id);
    v("name", s.name);
    v("connAddress", s.connAddress);
    v("connPort", s.connPort);
    v("connSni", s.connSni);
    v("middle_delay", s.middle_delay);
    v("delay", s.delay);
    v("area", s.area);
    v("desc", s.desc);
    v("portrait", s.portrait);
    v("level", s.level);
    v("pingValue", s.pingValue);
  }
};

struct VpnNodeList {
  std::optional<std::vector<VpnNode>> list;

  static VpnNodeList fromJson(const Json& obj);
  Json toJson() const;
  bool operator==(const VpnNodeList&) const = default;

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("list", s.list);
  }
};

// One node shared by every holder (lists, sections, the selection, the traffic monitor), so a
// latency written in place is seen by all of them.
using VpnNodePtr = std::shared_ptr<VpnNode>;
using SharedNodeList = std::vector<VpnNodePtr>;

}  // namespace veltra
