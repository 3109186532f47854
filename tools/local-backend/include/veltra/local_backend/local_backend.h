#pragma once

// A scriptable stand-in for the backend and the geo-IP services, on several origins at once.
// Every request is kept in a journal with its headers and body; any route can be scripted to
// answer another status or body, after a delay or a byte at a time, or to hang, close or reset
// the connection.

#include "veltra/local_backend/backend_data.h"
#include "veltra/local_backend/test_tls.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTcpServer;

namespace veltra::localbackend {

using Header = QPair<QByteArray, QByteArray>;

struct JournalEntry {
  QString scheme;  // "http" or "https"
  quint16 port = 0;
  QString method;
  QString path;
  QString query;
  QList<Header> headers;  // names in lower case, in the order received
  QByteArray body;
  qint64 receivedAtMs = 0;  // since the backend was created

  // The first header of that name (case-insensitive), or nothing.
  std::optional<QByteArray> header(const QByteArray& name) const;
  int headerCount(const QByteArray& name) const;
  // The body decoded as JSON; a discarded value when it is not JSON.
  nlohmann::ordered_json json() const;
};

struct Reply {
  int status = 200;
  QByteArray body;
  QByteArray contentType = "application/json";
};

struct RouteScript {
  enum class Action {
    Answer,   // answer (after delayMs) with the scripted or the default reply
    Hang,     // read the request and never answer
    Close,    // close the connection without answering
    Reset,    // abort the connection without answering
    Trickle,  // the status line and headers at once, then the body one byte every delayMs
  };
  Action action = Action::Answer;
  std::optional<int> status;       // replaces the default reply's status
  std::optional<QByteArray> body;  // replaces the default reply's body
  QByteArray contentType = "application/json";
  QList<Header> headers;  // more headers of the answer (a Location, say)
  int delayMs = 0;
  int times = -1;    // number of requests this script serves; -1 for all of them
  quint16 port = 0;  // only requests on this origin's port; 0 for every origin
};

class LocalBackend : public QObject {
  Q_OBJECT

 public:
  explicit LocalBackend(BackendOptions options = {}, QObject* parent = nullptr);
  ~LocalBackend() override;

  // Origins listen on 127.0.0.1; port 0 picks a free one. They answer the same routes.
  QUrl addHttpOrigin(quint16 port = 0);
  QUrl addHttpsOrigin(const QSslCertificate& cert, const QSslKey& key, quint16 port = 0);
  // Serves `chain` as it is: the server's certificate first, then whatever else it sends.
  QUrl addHttpsOrigin(const QList<QSslCertificate>& chain, const QSslKey& key, quint16 port = 0);
  // Accepts connections and reads them, never answers, not even a TLS handshake.
  QUrl addStallingOrigin(const QString& scheme = QStringLiteral("https"));
  // Stops listening on that port, so later connections are refused; open connections are dropped.
  void closeOrigin(quint16 port);

  // Scripts are tried in the order added; the first that matches the request and still has
  // uses left decides. A route without a script gets the default reply.
  void script(const QString& method, const QString& path, RouteScript script);
  void clearScripts();
  // Replaces the default handler of a route.
  void setHandler(const QString& method, const QString& path,
                  std::function<Reply(const JournalEntry&)> handler);

  QList<JournalEntry> journal() const { return journal_; }
  QList<JournalEntry> requests(const QString& path) const;
  int count(const QString& path) const { return static_cast<int>(requests(path).size()); }
  void clearJournal() { journal_.clear(); }

  BackendData& data() { return *data_; }

  struct Origin;

 Q_SIGNALS:
  void requestJournaled(const veltra::localbackend::JournalEntry& entry);

 private:
  friend class OriginServer;
  void dispatch(const Origin& origin, JournalEntry entry, QObject* socket);
  Reply defaultReply(const JournalEntry& entry);

  struct Scripted {
    QString method;
    QString path;
    RouteScript script;
  };
  struct Override {
    QString method;
    QString path;
    std::function<Reply(const JournalEntry&)> handler;
  };

  std::unique_ptr<BackendData> data_;
  std::vector<std::unique_ptr<Origin>> origins_;
  std::vector<Scripted> scripts_;
  std::vector<Override> overrides_;
  QList<JournalEntry> journal_;
  qint64 createdAtMs_ = 0;
};

}  // namespace veltra::localbackend
