#pragma once

// An HTTPS server on a thread of its own that streams a generated body as fast as the client
// takes it (or slowly, or not at all after a while), for the updater's bounds. It keeps at most
// a few MiB queued, so its own memory stays small next to what it sends.

#include <QHostAddress>
#include <QMutex>
#include <QSemaphore>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <chrono>

namespace veltra::test {

class StreamServer : public QThread {
 public:
  enum class Mode {
    declaredLength,  // "Content-Length: bytes", then the body
    undeclared,      // no length: the body, then the connection closes
    stall,           // a declared length, `bytes` of it, then silence with the connection open
    slow,            // a declared length, one chunk every `every`
  };
  struct Plan {
    Mode mode = Mode::declaredLength;
    qint64 bytes = 0;
    qint64 declared = 0;  // the Content-Length of stall and slow (bytes when 0)
    int chunk = 256 * 1024;
    std::chrono::milliseconds every{100};
  };

  StreamServer(QSslCertificate cert, QSslKey key) : cert_(std::move(cert)), key_(std::move(key)) {
    start();
    ready_.acquire();
  }
  ~StreamServer() override {
    quit();
    wait();
  }

  void setPlan(const Plan& plan) {
    QMutexLocker lock(&mutex_);
    plan_ = plan;
  }
  QUrl url(const QString& path) const {
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(port_).arg(path));
  }
  // Body bytes handed to the TLS layer so far (all connections).
  qint64 sent() const { return sent_.load(); }
  void resetSent() { sent_ = 0; }

 protected:
  void run() override {
    Listener listener(this);
    port_ = listener.listen(QHostAddress::LocalHost, 0) ? listener.serverPort() : 0;
    ready_.release();
    exec();
  }

 private:
  class Listener : public QTcpServer {
   public:
    explicit Listener(StreamServer* owner) : owner_(owner) {}

   protected:
    void incomingConnection(qintptr handle) override {
      auto* socket = new QSslSocket(this);
      if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
      }
      socket->setLocalCertificate(owner_->cert_);
      socket->setPrivateKey(owner_->key_);
      Plan plan;
      {
        QMutexLocker lock(&owner_->mutex_);
        plan = owner_->plan_;
      }
      auto* request = new QByteArray;
      auto* left = new qint64(plan.bytes);
      auto* started = new bool(false);
      const QByteArray chunk(plan.chunk, 'x');
      auto pump = [this, socket, plan, left, chunk] {
        // At most a few MiB queued: the client's pace decides how fast the body goes.
        while (*left > 0 && socket->bytesToWrite() + socket->encryptedBytesToWrite() < 4 * 1024 * 1024) {
          const qint64 n = std::min<qint64>(*left, chunk.size());
          socket->write(chunk.constData(), n);
          *left -= n;
          owner_->sent_ += n;
          if (plan.mode == Mode::slow) return;  // one chunk per tick
        }
        if (*left == 0 && plan.mode == Mode::undeclared) socket->disconnectFromHost();
      };
      connect(socket, &QSslSocket::readyRead, socket, [socket, request, started, plan, pump] {
        request->append(socket->readAll());
        if (*started || !request->contains("\r\n\r\n")) return;
        *started = true;
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
        const qint64 declared = plan.declared > 0 ? plan.declared : plan.bytes;
        if (plan.mode != Mode::undeclared) head += "Content-Length: " + QByteArray::number(declared) + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket->write(head);
        if (plan.mode == Mode::slow) {
          auto* tick = new QTimer(socket);
          connect(tick, &QTimer::timeout, socket, pump);
          tick->start(plan.every);
        } else {
          pump();
        }
      });
      if (plan.mode != Mode::slow) {
        connect(socket, &QSslSocket::encryptedBytesWritten, socket, [started, pump] {
          if (*started) pump();
        });
      }
      connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QSslSocket::errorOccurred, socket, [socket](QAbstractSocket::SocketError) {
        socket->abort();
        socket->deleteLater();
      });
      connect(socket, &QObject::destroyed, [request, left, started] {
        delete request;
        delete left;
        delete started;
      });
      socket->startServerEncryption();
    }

   private:
    StreamServer* owner_;
  };

  QSslCertificate cert_;
  QSslKey key_;
  QSemaphore ready_;
  QMutex mutex_;
  Plan plan_;
  quint16 port_ = 0;
  std::atomic<qint64> sent_{0};
};

}  // namespace veltra::test
