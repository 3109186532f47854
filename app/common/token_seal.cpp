/*
 * Seals the sign-in tokens of the saved state document with the platform's per-user sealing, and
 * opens them again when a record is read. Writing goes through sealedStateText: it copies only the
 * three token-holding members into a small tree, seals them through forEachToken and sealTokens,
 * and splices their text into the record, which is otherwise written directly. Reading calls
 * openTokens on the parsed record; it reverses the kPrefix plus Base64 form of each token and
 * drops those it cannot open.
 */
#include "common/token_seal.h"

#include "model/app_data.h"
#include "veltra/platform/user_seal.h"

#include <QByteArray>

#include <functional>

namespace veltra {

namespace {

class PlatformSealer : public TokenSealer {
 public:
  bool available() const override { return platform::userSealAvailable(); }
  std::optional<std::string> seal(const std::string& plain) const override {
    return platform::sealForUser(plain, nullptr);
  }
  std::optional<std::string> open(const std::string& sealed) const override {
    return platform::openUserSeal(sealed, nullptr);
  }
};

// Calls fn on every token member of a state document that holds a text.
void forEachToken(Json& appData, const std::function<void(Json&)>& fn) {
  if (!appData.is_object()) {
    return;
  }
  // A member that is not an object is skipped, so a userData or a list item of another kind holds
  // no token.
  auto visit = [&](Json& obj) {
    if (!obj.is_object()) {
      return;
    }
    const auto it = obj.find("token");
    if (it != obj.end() && it->is_string()) {
      fn(*it);
    }
  };
  visit(appData);
  if (auto user = appData.find("userData"); user != appData.end()) {
    visit(*user);
  }
  if (auto session = appData.find("userSession"); session != appData.end() && session->is_object()) {
    if (auto list = session->find("list"); list != session->end() && list->is_array()) {
      for (auto& item : *list) {
        visit(item);
      }
    }
  }
}

// Writes the members of head (sealed) from head, every other member from the record.
struct SealedWriter {
  jsonio::TextWriter& writer;
  const Json& head;
  template <typename T, typename... Tag>
  void operator()(const char* key, const T& field, Tag... tag) {
    // A key found in head is written as its already sealed JSON text; tags from the record are
    // used only for the other members.
    const auto sealed = head.find(key);
    if (sealed != head.end()) {
      writer.raw(key, sealed->dump());
    } else {
      writer(key, field, tag...);
    }
  }
};

}  // namespace

const TokenSealer& TokenSealer::platform() {
  static const PlatformSealer sealer;
  return sealer;
}

namespace tokenseal {

void sealTokens(Json& appData, const TokenSealer& sealer) {
  // Without platform sealing the document is left unchanged.
  if (!sealer.available()) {
    return;
  }
  forEachToken(appData, [&](Json& token) {
    const std::string& plain = token.get_ref<const std::string&>();
    if (plain.empty()) {
      return;  // nothing to hide; keeps "signed out" readable
    }
    const auto sealed = sealer.seal(plain);
    if (!sealed) {
      token = nullptr;
      return;
    }
    // Sealed bytes are binary, so they are stored as Base64 after kPrefix, the form openToken
    // looks for.
    const QByteArray b64 =
        QByteArray::fromRawData(sealed->data(), static_cast<qsizetype>(sealed->size())).toBase64();
    token = std::string(kPrefix) + b64.toStdString();
  });
}

namespace {

// Opens a sealed token in place; false when it is sealed and cannot be opened.
bool openToken(std::string& text, const TokenSealer& sealer) {
  // Text without kPrefix is a plain token and is kept as it is.
  if (text.compare(0, kPrefix.size(), kPrefix) != 0) {
    return true;
  }
  const QByteArray b64 = QByteArray::fromStdString(text.substr(kPrefix.size()));
  // Strict decoding: a single invalid Base64 character fails, and the token is then dropped just
  // like one that will not open.
  const auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
  std::optional<std::string> plain;
  if (decoded) {
    plain = sealer.open(decoded.decoded.toStdString());
  }
  if (!plain) {
    return false;
  }
  text = std::move(*plain);
  return true;
}

}  // namespace

int openTokens(AppData& data, const TokenSealer& sealer) {
  int dropped = 0;
  // Only a present token that fails to open is reset and counted; an absent token is skipped.
  const auto open = [&](std::optional<std::string>& token) {
    if (token && !openToken(*token, sealer)) {
      token.reset();
      ++dropped;
    }
  };
  open(data.token);
  open(data.userData.token);
  for (UserSessionItem& item : data.userSession.list) {
    open(item.token);
  }
  return dropped;
}

std::string sealedStateText(const AppData& data, const TokenSealer& sealer) {
  // Only these members hold tokens: they are sealed as small trees, the rest is written as text.
  Json head = Json::object();
  // head carries the three members under the record's own keys, so SealedWriter finds them by
  // name.
  head["token"] = data.token ? Json(*data.token) : Json(nullptr);
  head["userData"] = data.userData.toJson();
  head["userSession"] = data.userSession.toJson();
  sealTokens(head, sealer);
  std::string out;
  // A size estimate of 1024 bytes plus 320 per node, e.g. 100 nodes reserve 33,024 bytes; a wrong
  // estimate only costs a reallocation.
  out.reserve(1024 + data.nodeList.size() * 320);
  out += '{';
  jsonio::TextWriter writer(out);
  SealedWriter sealedWriter{writer, head};
  // AppData::visit hands each member to sealedWriter, which swaps in the sealed text for the keys
  // present in head.
  AppData::visit(data, sealedWriter);
  out += '}';
  return out;
}

}  // namespace tokenseal
}  // namespace veltra
