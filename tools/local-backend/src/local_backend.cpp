/*
 * Serves scripted HTTP and HTTPS origins on loopback for tests and records every request they
 * parse. Each origin pairs a scheme and port with a server: an OriginServer, whose handleRequest
 * turns a parsed request into a JournalEntry and passes it to LocalBackend::dispatch, or a bare
 * QTcpServer that reads and drops everything. dispatch stamps the entry, appends it to the journal
 * and emits requestJournaled. It then takes the first matching route script with uses left, which
 * can hang, close, reset, delay or trickle the answer. The reply comes from the script, else from
 * the newest matching setHandler handler, else from BackendData, and is written by hand as
 * HTTP/1.1 with keep-alive.
 */
#include "veltra/local_backend/local_backend.h"

#include <QAbstractHttpServer>
#include <QDateTime>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include "veltra/bounded/bounded_json.h"

#include <algorithm>
#include <memory>

namespace veltra::localbackend {

namespace {

// Maps the status codes this backend uses to their reason phrases. Any other code gets the generic
// word "Status" so the status line stays well formed; for example, 418 yields "HTTP/1.1 418
// Status".
QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Gives the name stored in JournalEntry::method. Scripts and handlers are compared against these
// upper-case names, which is why script() and setHandler() upper-case their method. Methods not
// listed read as UNKNOWN.
QString methodName(QHttpServerRequest::Method method) {
  switch (method) {
    case QHttpServerRequest::Method::Get:
      return QStringLiteral("GET");
    case QHttpServerRequest::Method::Put:
      return QStringLiteral("PUT");
    case QHttpServerRequest::Method::Delete:
      return QStringLiteral("DELETE");
    case QHttpServerRequest::Method::Post:
      return QStringLiteral("POST");
    case QHttpServerRequest::Method::Head:
      return QStringLiteral("HEAD");
    case QHttpServerRequest::Method::Options:
      return QStringLiteral("OPTIONS");
    case QHttpServerRequest::Method::Patch:
      return QStringLiteral("PATCH");
    default:
      return QStringLiteral("UNKNOWN");
  }
}

// Builds the status line and headers. Content-Type is written only when set, and script headers
// follow in their given order.
QByteArray replyHead(const Reply& reply, const QList<Header>& headers) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
  if (!reply.contentType.isEmpty()) out += "Content-Type: " + reply.contentType + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // Content-Length is taken from the full body even for trickled replies, so the client keeps
  // waiting until every byte has arrived.
  out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
  // Each reply advertises keep-alive whatever the request's Connection header said.
  out += "Connection: keep-alive\r\n\r\n";
  return out;
}

// Head and body go out in one write; this is used for immediate and for delayed answers.
void writeReply(QTcpSocket* socket, const Reply& reply, const QList<Header>& headers = {}) {
  socket->write(replyHead(reply, headers) + reply.body);
}

// The head at once, then one byte of the body per interval while the connection lasts.
void trickleReply(QTcpSocket* socket, const Reply& reply, const QList<Header>& headers, int intervalMs) {
  socket->write(replyHead(reply, headers));
  // The timer is a child of the socket, so destroying the socket also destroys the timer and stops
  // the lambda.
  auto* timer = new QTimer(socket);
  // The counter is shared so that the lambda's copy can advance it between timeouts. For example,
  // a 3-byte body is sent on the first three ticks, and the fourth tick deletes the timer.
  auto sent = std::make_shared<qsizetype>(0);
  QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, body = reply.body, sent] {
    if (*sent >= body.size()) {
      timer->deleteLater();
      return;
    }
    socket->write(body.mid((*sent)++, 1));
  });
  // An interval of 0 or less is raised to 1 ms.
  timer->start(std::max(1, intervalMs));
}

}  // namespace

// OriginServer stores header names lower-cased, so the wanted name is lowered and compared
// exactly. When a header repeats, the first value wins.
std::optional<QByteArray> JournalEntry::header(const QByteArray& name) const {
  const QByteArray wanted = name.toLower();
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

// Counts the repeats of one header, matched case-insensitively like header(); the result is 0 when
// the header is absent.
int JournalEntry::headerCount(const QByteArray& name) const {
  const QByteArray wanted = name.toLower();
  int n = 0;
  for (const auto& [key, value] : headers) n += key == wanted ? 1 : 0;
  return n;
}

nlohmann::ordered_json JournalEntry::json() const {
  // A body that is not JSON within the bound reads as a discarded value.
  auto parsed = veltra::bounded::parseJson<nlohmann::ordered_json>(
      std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  // A discarded value answers true to is_discarded(), so callers can tell a bad body from valid
  // JSON without catching an exception.
  return parsed ? std::move(*parsed) : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
}

// OriginServer keeps a raw pointer to its Origin. That pointer stays valid because the server is a
// member of the Origin and is destroyed with it.
struct LocalBackend::Origin {
  QString scheme;
  // Stays 0 until listen succeeds; closeOrigin finds origins by this port.
  quint16 port = 0;
  std::unique_ptr<QObject> server;  // an OriginServer, or a stalling QTcpServer
};

// One origin: QtHttpServer parses the requests, the backend decides how and whether to answer.
class OriginServer : public QAbstractHttpServer {
 public:
  // Both pointers are borrowed: the backend owns the Origin, and the Origin owns this server.
  OriginServer(LocalBackend* backend, LocalBackend::Origin* origin) : backend_(backend), origin_(origin) {}

 protected:
  // Copies every part of the request into a JournalEntry, lower-casing header names so
  // JournalEntry lookups can compare exactly. Returning true marks the request as handled; whether
  // and how the socket is answered is left entirely to dispatch.
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
    JournalEntry entry;
    entry.scheme = origin_->scheme;
    entry.port = origin_->port;
    entry.method = methodName(request.method());
    entry.path = request.url().path();
    entry.query = request.url().query();
    for (const auto& [key, value] : request.headers()) entry.headers.append({key.toLower(), value});
    entry.body = request.body();
    backend_->dispatch(*origin_, std::move(entry), socket);
    return true;
  }
  // Answers with the same 404 JSON body that defaultReply uses.
  void missingHandler(const QHttpServerRequest&, QTcpSocket* socket) override {
    writeReply(socket, Reply{404, R"({"code":404,"msg":"Not found"})"});
  }

 private:
  LocalBackend* backend_;
  LocalBackend::Origin* origin_;
};

// Journal times are measured from createdAtMs_, so receivedAtMs counts the milliseconds since the
// backend was constructed.
LocalBackend::LocalBackend(BackendOptions options, QObject* parent)
    : QObject(parent),
      data_(std::make_unique<BackendData>(std::move(options))),
      createdAtMs_(QDateTime::currentMSecsSinceEpoch()) {}

LocalBackend::~LocalBackend() = default;

// Listens on IPv4 loopback, where port 0 lets the system choose and listen returns the chosen
// port. On failure it returns an empty QUrl, and the server is destroyed with the local Origin, so
// nothing is registered.
QUrl LocalBackend::addHttpOrigin(quint16 port) {
  auto origin = std::make_unique<Origin>();
  origin->scheme = QStringLiteral("http");
  auto server = std::make_unique<OriginServer>(this, origin.get());
  origin->port = server->listen(QHostAddress::LocalHost, port);
  if (origin->port == 0) return {};
  // The server moves into the Origin only after listening succeeds. The Origin pointer given to
  // the server stays valid because only the unique_ptr, not the Origin, moves into origins_.
  origin->server = std::move(server);
  const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(origin->port));
  origins_.push_back(std::move(origin));
  return url;
}

// Works like addHttpOrigin, but with one certificate and key, so accepted connections negotiate
// TLS before QtHttpServer parses the request.
QUrl LocalBackend::addHttpsOrigin(const QSslCertificate& cert, const QSslKey& key, quint16 port) {
  auto origin = std::make_unique<Origin>();
  origin->scheme = QStringLiteral("https");
  auto server = std::make_unique<OriginServer>(this, origin.get());
  // Qt 6.4: sslSetup makes every connection of this server a TLS one (QSslSocket), listen() included.
  server->sslSetup(cert, key);
  origin->port = server->listen(QHostAddress::LocalHost, port);
  if (origin->port == 0) return {};
  origin->server = std::move(server);
  const QUrl url(QStringLiteral("https://127.0.0.1:%1").arg(origin->port));
  origins_.push_back(std::move(origin));
  return url;
}

// Takes a certificate chain instead: it starts from the default TLS configuration, sets the chain
// and key, and turns peer verification off so clients need not present certificates.
QUrl LocalBackend::addHttpsOrigin(const QList<QSslCertificate>& chain, const QSslKey& key, quint16 port) {
  auto origin = std::make_unique<Origin>();
  origin->scheme = QStringLiteral("https");
  auto server = std::make_unique<OriginServer>(this, origin.get());
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setLocalCertificateChain(chain);
  ssl.setPrivateKey(key);
  ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
  server->sslSetup(ssl);
  origin->port = server->listen(QHostAddress::LocalHost, port);
  if (origin->port == 0) return {};
  origin->server = std::move(server);
  const QUrl url(QStringLiteral("https://127.0.0.1:%1").arg(origin->port));
  origins_.push_back(std::move(origin));
  return url;
}

// Makes an origin that accepts connections and never answers. Incoming bytes are read and dropped,
// and each socket deletes itself when the peer disconnects. The scheme only goes into the URL and
// the Origin and no TLS is set up, so a TLS client here waits forever at the handshake and nothing
// reaches the journal.
QUrl LocalBackend::addStallingOrigin(const QString& scheme) {
  auto origin = std::make_unique<Origin>();
  origin->scheme = scheme;
  auto server = std::make_unique<QTcpServer>();
  // Always asks for a free port, whatever scheme is given.
  if (!server->listen(QHostAddress::LocalHost, 0)) return {};
  origin->port = server->serverPort();
  QTcpServer* raw = server.get();
  QObject::connect(raw, &QTcpServer::newConnection, raw, [raw] {
    // Drains every pending connection, since one newConnection signal can stand for several.
    while (QTcpSocket* socket = raw->nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  origin->server = std::move(server);
  const QUrl url(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(origin->port));
  origins_.push_back(std::move(origin));
  return url;
}

// Erasing the Origin destroys its server, which stops listening on that port. A port that no
// origin uses is ignored.
void LocalBackend::closeOrigin(quint16 port) {
  for (auto it = origins_.begin(); it != origins_.end(); ++it) {
    if ((*it)->port == port) {
      origins_.erase(it);
      return;
    }
  }
}

// Scripts are kept in registration order, and dispatch takes the first match with uses left. An
// earlier script with unlimited uses therefore shadows later ones for the same route.
void LocalBackend::script(const QString& method, const QString& path, RouteScript script) {
  scripts_.push_back(Scripted{method.toUpper(), path, std::move(script)});
}

void LocalBackend::clearScripts() { scripts_.clear(); }

// Handlers are appended and searched newest first by defaultReply, so a later handler for the same
// method and path overrides an earlier one without removing it.
void LocalBackend::setHandler(const QString& method, const QString& path,
                              std::function<Reply(const JournalEntry&)> handler) {
  overrides_.push_back(Override{method.toUpper(), path, std::move(handler)});
}

// Matches the path exactly, without the query string, across every origin, and keeps arrival
// order.
QList<JournalEntry> LocalBackend::requests(const QString& path) const {
  QList<JournalEntry> out;
  for (const auto& entry : journal_) {
    if (entry.path == path) out.append(entry);
  }
  return out;
}

// Checks the newest matching override first, then BackendData, and falls back to a JSON 404.
Reply LocalBackend::defaultReply(const JournalEntry& entry) {
  for (auto it = overrides_.rbegin(); it != overrides_.rend(); ++it) {
    if (it->method == entry.method && it->path == entry.path) return it->handler(entry);
  }
  if (auto reply = data_->handle(entry)) return *reply;
  return Reply{404, R"({"code":404,"msg":"Not found"})"};
}

// The request is journaled and signalled before any script is looked at, so hung, closed and reset
// requests are recorded too.
void LocalBackend::dispatch(const Origin& origin, JournalEntry entry, QObject* socketObject) {
  auto* socket = static_cast<QTcpSocket*>(socketObject);
  entry.receivedAtMs = QDateTime::currentMSecsSinceEpoch() - createdAtMs_;
  journal_.append(entry);
  Q_EMIT requestJournaled(entry);

  // When no script matches, chosen stays default-constructed. Its action, headers and delayMs are
  // still used below, but its status and body are ignored because scripted stays false.
  RouteScript chosen;
  bool scripted = false;
  for (auto& s : scripts_) {
    if (s.method != entry.method || s.path != entry.path) continue;
    // A script port of 0 matches every origin.
    if (s.script.port != 0 && s.script.port != origin.port) continue;
    // times counts the remaining uses: 0 is spent, a positive count drops by one per request, and
    // a negative count never runs out. For example, times 2 serves the next two matching requests;
    // after that the route falls through to later scripts or the default.
    if (s.script.times == 0) continue;
    if (s.script.times > 0) --s.script.times;
    chosen = s.script;
    scripted = true;
    break;
  }

  switch (chosen.action) {
    case RouteScript::Action::Hang:
      // Hang leaves the socket open and unanswered.
      return;
    case RouteScript::Action::Close:
      // Close disconnects after pending writes go out, while Reset aborts at once and drops
      // unwritten data.
      socket->disconnectFromHost();
      return;
    case RouteScript::Action::Reset:
      socket->abort();
      return;
    case RouteScript::Action::Answer:
    case RouteScript::Action::Trickle:
      break;
  }

  Reply reply;
  // A script with both status and body replaces the reply whole, skipping handlers and
  // BackendData. With only one of them, the default reply is computed and just that part is
  // replaced, and a body brings its content type with it.
  if (scripted && chosen.body && chosen.status) {
    reply = Reply{*chosen.status, *chosen.body, chosen.contentType};
  } else {
    reply = defaultReply(entry);
    if (scripted && chosen.status) reply.status = *chosen.status;
    if (scripted && chosen.body) {
      reply.body = *chosen.body;
      reply.contentType = chosen.contentType;
    }
  }

  const QList<Header> headers = chosen.headers;
  if (chosen.action == RouteScript::Action::Trickle) {
    // For Trickle, delayMs is not a wait but the interval between body bytes.
    trickleReply(socket, reply, headers, chosen.delayMs);
    return;
  }
  if (chosen.delayMs <= 0) {
    writeReply(socket, reply, headers);
    return;
  }
  // The guard turns null if the socket is deleted before the delay ends, so the late write is
  // skipped. The timer's context is the backend, so destroying the backend cancels the write.
  QPointer<QTcpSocket> guard(socket);
  QTimer::singleShot(chosen.delayMs, this, [guard, reply, headers] {
    if (guard) writeReply(guard, reply, headers);
  });
}

}  // namespace veltra::localbackend
