#pragma once

// A core controller on loopback for the traffic monitor: "/connections" answers from a script,
// "/traffic" is a real WebSocket server whose frames the test sends, or a peer that completes
// the handshake and then stays silent, or one that never answers at all.

#include "services/core_engine.h"

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <QCryptographicHash>

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

#include <deque>
#include <memory>
#include <vector>

namespace veltra::test {

class FakeController : public QObject {
 public:
  enum class FeedMode { webSocket, silent, hang };

  struct Answer {
    int status = 200;
    QByteArray body;
    int delayMs = 0;
  };

  FakeController() : ws_(QStringLiteral("fake"), QWebSocketServer::NonSecureMode) {
    QObject::connect(&tcp_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = tcp_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { onData(s); });
      }
    });
    QObject::connect(&ws_, &QWebSocketServer::newConnection, this, [this] {
      while (QWebSocket* c = ws_.nextPendingConnection()) {
        clients.push_back(c);
        QObject::connect(c, &QWebSocket::disconnected, this, [this, c] {
          std::erase(clients, c);
          c->deleteLater();
        });
      }
    });
  }

  bool listen(quint16 port = 0) { return tcp_.listen(QHostAddress::LocalHost, port); }
  void close() {
    tcp_.close();
    for (auto* c : clients) c->abort();
  }
  quint16 port() const { return tcp_.serverPort(); }
  QUrl base() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port())); }

  // Sends a frame to every open feed.
  void sendText(const QString& text) {
    for (auto* c : clients) c->sendTextMessage(text);
  }
  void sendBinary(const QByteArray& bytes) {
    for (auto* c : clients) c->sendBinaryMessage(bytes);
  }
  // Sends a text frame to every silent feed, written by hand as the server has no socket object there.
  void sendTextToSilentFeeds(const QByteArray& text) {
    for (QTcpSocket* s : silentFeeds)
      s->write(QByteArray(1, '\x81') + char(text.size()) + text);  // short frames only
  }
  void dropFeeds() {
    for (auto* c : clients) c->abort();
  }

  std::deque<Answer> answers;  // for "/connections", in order; the last one is repeated
  FeedMode feedMode = FeedMode::webSocket;
  int connectionsRequests = 0;
  int feedRequests = 0;
  std::vector<QByteArray> feedHeads;
  std::vector<QWebSocket*> clients;
  std::vector<QTcpSocket*> silentFeeds;
  qint64 silentBytesRead = 0;  // what the client sent a silent feed after the handshake (its pings)

 private:
  void onData(QTcpSocket* s) {
    if (s->property("handled").toBool()) {
      if (s->property("silent").toBool()) silentBytesRead += s->readAll().size();  // pings, never answered
      return;
    }
    const QByteArray head = s->peek(65536);
    if (!head.contains("\r\n\r\n")) return;
    s->setProperty("handled", true);
    if (head.startsWith("GET /traffic")) {
      ++feedRequests;
      feedHeads.push_back(head);
      if (feedMode == FeedMode::hang) return;
      if (feedMode == FeedMode::silent) {
        s->setProperty("silent", true);
        s->readAll();
        silentFeeds.push_back(s);
        const int at = head.indexOf("Sec-WebSocket-Key: ");
        const QByteArray key = head.mid(at + 19, head.indexOf("\r\n", at) - at - 19).trimmed();
        const QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                .toBase64();
        s->write(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\nSec-WebSocket-Accept: " +
            accept + "\r\n\r\n");
        return;
      }
      QObject::disconnect(s, &QTcpSocket::readyRead, this, nullptr);
      ws_.handleConnection(s);
      return;
    }
    s->readAll();
    ++connectionsRequests;
    Answer a;
    if (!answers.empty()) {
      a = answers.front();
      if (answers.size() > 1) answers.pop_front();
    }
    auto reply = [s, a] {
      s->write("HTTP/1.1 " + QByteArray::number(a.status) +
               " X\r\nContent-Type: application/json\r\nContent-Length: " +
               QByteArray::number(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body);
      s->disconnectFromHost();
    };
    if (a.delayMs > 0) {
      QTimer::singleShot(a.delayMs, s, reply);
    } else {
      reply();
    }
  }

  QTcpServer tcp_;
  QWebSocketServer ws_;
};

// Lets the event loop turn once, as a network answer would.
inline QCoro::Task<> nextTurn() {
  QTimer t;
  t.setSingleShot(true);
  t.start(0);
  co_await t;
}

inline FakeController::Answer totals(long long up, long long down, int delayMs = 0) {
  return {200,
          QByteArray("{\"downloadTotal\":") + QByteArray::number(down) +
              ",\"uploadTotal\":" + QByteArray::number(up) + ",\"connections\":[]}",
          delayMs};
}

// The controller address for the monitor.
class FixedEndpoint : public CoreControllerEndpoint {
 public:
  QUrl controllerBaseUri() const override { return base; }
  QMap<QString, QString> controllerHeaders() const override { return headers; }
  QUrl base;
  QMap<QString, QString> headers;
};

}  // namespace veltra::test
