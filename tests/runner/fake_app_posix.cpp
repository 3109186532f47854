// A fake application library for the Linux runner's tests (Qt Widgets): it exports
// veltra_app_main, records what it gets in the file named by VELTRA_FAKE_RECORD and drives a
// window through the runner's frame_kit_api, as the real application does.
// VELTRA_FAKE_MODE: normal (closes itself once shown; the close handler answers with quit(0)),
// noanswer (the close handler never answers), hold (stays shown until the file named by
// VELTRA_FAKE_RELEASE exists, then closes as normal), fail (returns 1 at once).
// VELTRA_FAKE_EARLY_SHOW=1: the application shows its window itself before the first frame.
#include <dlfcn.h>

#include <QApplication>
#include <QFile>
#include <QPalette>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <string>

#include "veltra/runner/app_entry.h"
#include "veltra/runner/frame_kit_api.h"

namespace {

const FrameKitApi* g_kit = nullptr;
QWidget* g_window = nullptr;
std::string g_mode;

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

void Record(const std::string& line) {
  QByteArray path = qgetenv("VELTRA_FAKE_RECORD");
  if (path.isEmpty()) return;
  FILE* file = std::fopen(path.constData(), "ab");
  if (file == nullptr) return;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

std::string Rect(const QRect& r) {
  return std::to_string(r.x()) + " " + std::to_string(r.y()) + " " + std::to_string(r.width()) + " " +
         std::to_string(r.height());
}

void OnClose(void*) {
  Record("close-request visible " + std::to_string(g_kit->isVisible()));
  if (g_mode == "noanswer") return;
  QTimer::singleShot(0, [] {
    Record("quit");
    g_kit->quit(0);
  });
}

// Whether the system window is shown (on the screen, not only marked visible).
int NativeVisible() {
  return g_window->windowHandle() != nullptr && g_window->windowHandle()->isVisible() ? 1 : 0;
}

void OnReady(void*) {
  Record("ready visible " + std::to_string(g_kit->isVisible()) + " native " +
         std::to_string(NativeVisible()));
  g_kit->setMinimumSize(500, 700);
  g_kit->setSize(500, 700);
  g_kit->setMaximumSize(500, 700);
  g_kit->center();
  g_kit->setTitle("Veltra");
  g_kit->show();
  Record("shown visible " + std::to_string(g_kit->isVisible()) + " native " +
         std::to_string(NativeVisible()));
  Record("size " + std::to_string(g_window->width()) + " " + std::to_string(g_window->height()));
  Record("title " + Hex(g_window->windowTitle().toStdString()));
  Record("frameless " + std::to_string(g_window->windowFlags().testFlag(Qt::FramelessWindowHint) ? 1 : 0));
  g_kit->setCloseHandler(&OnClose, nullptr);
  if (g_mode == "hold") {
    auto* poll = new QTimer(g_window);
    QObject::connect(poll, &QTimer::timeout, [poll] {
      if (g_window->windowHandle() != nullptr && g_window->windowHandle()->isExposed()) {
        static bool once = false;
        if (!once) {
          once = true;
          Record("exposed " + Rect(g_window->geometry()));
        }
      }
      if (QFile::exists(QString::fromLocal8Bit(qgetenv("VELTRA_FAKE_RELEASE")))) {
        poll->stop();
        g_kit->close();
      }
    });
    poll->start(20);
    return;
  }
  g_kit->close();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int veltra_app_main(int argc, char** argv) {
  g_mode = qgetenv("VELTRA_FAKE_MODE").toStdString();
  Record("argc " + std::to_string(argc));
  for (int i = 0; i < argc; ++i) Record("arg " + std::to_string(i) + " " + Hex(argv[i]));
  if (g_mode == "fail") return 1;
  QApplication app(argc, argv);
  auto entry = reinterpret_cast<FrameKitApiFn>(dlsym(RTLD_DEFAULT, "frame_kit_api"));
  g_kit = entry == nullptr ? nullptr : entry();
  Record("kit " + std::to_string(g_kit == nullptr ? 0 : g_kit->version) + " " +
         std::to_string(g_kit == nullptr ? 0 : g_kit->size));
  if (g_kit == nullptr) return 3;
  QWidget window;
  window.setObjectName(QStringLiteral("fakeRoot"));
  QPalette palette = window.palette();
  palette.setColor(QPalette::Window, QColor(0x25, 0xCE, 0x64));
  window.setPalette(palette);
  window.setAutoFillBackground(true);
  window.resize(1280, 720);
  g_window = &window;
  g_kit->attachWindow(&window);
  g_kit->onWindowReady(&OnReady, nullptr);
  if (qgetenv("VELTRA_FAKE_EARLY_SHOW") == "1") {
    window.show();
    Record("early visible " + std::to_string(g_kit->isVisible()) + " native " +
           std::to_string(NativeVisible()));
  }
  int code = app.exec();
  Record("exec " + std::to_string(code));
  return code;
}
