/*
 * Reads and writes a server node whose "type" key can hold either a protocol name or a numeric
 * type, and builds the automatic node.
 */
#include "model/vpn_node.h"

namespace veltra {

VpnNode VpnNode::fromJson(const Json& obj) {
  VpnNode node;
  jsonio::Reader reader(obj);
  visitCommon(node, reader);
  reader("protocolType", node.protocolType);
  // A string under "type" fills protocolType only when the protocolType key gave nothing; value
  // kinds other than string and number are ignored.
  if (const Json* type = jsonio::member(obj, "type")) {
    if (type->is_string()) {
      if (!type->get_ref<const std::string&>().empty() && !node.protocolType) {
        node.protocolType = type->get<std::string>();
      }
    } else if (type->is_number()) {
      node.type = jsonio::readInt(*type, "type");
    }
  }
  return node;
}

Json VpnNode::toJson() const {
  Json out;
  jsonio::Writer writer(out);
  visitCommon(*this, writer);
  // protocolType takes precedence, so a node that has both loses its numeric type on a round trip.
  if (protocolType) {
    out["type"] = *protocolType;
  } else {
    out["type"] = type;
  }
  return out;
}

void VpnNode::appendJsonText(std::string& out) const {
  out += '{';
  jsonio::TextWriter writer(out);
  visitCommon(*this, writer);
  if (protocolType) {
    writer("type", *protocolType);
  } else {
    writer("type", type);
  }
  out += '}';
}

VpnNode VpnNode::automatic() {
  VpnNode node;
  node.id = -1;
  node.name = "Auto Select";
  node.area = "auto";
  return node;
}

VpnNodeList VpnNodeList::fromJson(const Json& obj) { return jsonio::readWithVisit<VpnNodeList>(obj); }
Json VpnNodeList::toJson() const { return jsonio::writeWithVisit(*this); }

}  // namespace veltra
