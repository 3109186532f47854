/*
 * Reads and writes the saved state through AppData's visit list. fromJson copies the older keys
 * onto the newer ones before reading. AppDataReader overrides the Json-field case so that a value
 * that is not an object becomes the automatic protocol. toJsonText writes text directly through a
 * text writer.
 */
#include "model/app_data.h"

namespace veltra {

namespace {

// The protocol is kept as stored when it is an object; anything else has no "type" to read.
struct AppDataReader : jsonio::Reader {
  using jsonio::Reader::Reader;
  using jsonio::Reader::operator();
  void operator()(const char* key, Json& field) const {
    const Json* v = jsonio::member(object(), key);
    field = (v && v->is_object()) ? *v : AppData::automaticProtocol();
  }
};

bool presentAndNotNull(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

}  // namespace

Json AppData::automaticProtocol() { return Json{{"type", 0}, {"title", "Auto"}}; }

AppData AppData::fromJson(const Json& obj) {
  jsonio::requireObject(obj, "app_data");
  // An older key is used only when the new key is absent or null and the older one holds a value;
  // a document that has both keeps the new key.
  const bool legacyNode = !presentAndNotNull(obj, "selectNode") && presentAndNotNull(obj, "selectLine");
  const bool legacyList = !presentAndNotNull(obj, "nodeList") && presentAndNotNull(obj, "lineList");
  AppData data;
  if (!legacyNode && !legacyList) {
    AppDataReader reader(obj);
    visit(data, reader);
    return data;
  }
  // Only documents of older versions pay for the copy.
  Json copy = obj;
  if (legacyNode) {
    copy["selectNode"] = obj.at("selectLine");
  }
  if (legacyList) {
    copy["nodeList"] = obj.at("lineList");
  }
  AppDataReader reader(copy);
  visit(data, reader);
  return data;
}

Json AppData::toJson() const {
  Json out;
  jsonio::Writer writer(out);
  visit(*this, writer);
  return out;
}

std::string AppData::toJsonText() const {
  std::string out;
  // The reservation assumes a 1024-byte base plus 320 bytes per node; a wrong guess costs only a
  // reallocation.
  out.reserve(1024 + nodeList.size() * 320);
  appendJsonText(out);
  return out;
}

void AppData::appendJsonText(std::string& out) const {
  out += '{';
  jsonio::TextWriter writer(out);
  visit(*this, writer);
  out += '}';
}

}  // namespace veltra
