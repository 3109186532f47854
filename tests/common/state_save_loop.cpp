// Saves a large state again and again until it is killed, as the client does on every change:
//   veltra_state_save_loop <preferences folder> <bytes of the state>
// The test that starts it kills it in the middle of a save.

#include "common/app_logger.h"
#include "common/global_data.h"
#include "common/preference_store.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: veltra_state_save_loop <folder> <bytes>\n");
    return 64;
  }
  QCoreApplication app(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  veltra::AppLogger::initAt(QDir(folder).filePath(QStringLiteral("log")));
  veltra::PreferenceStore::setSharedDirectory(folder);
  veltra::GlobalData::init();
  // Each read message id "1234567," takes 8 bytes of the document.
  const auto ids = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10) / 8);
  veltra::GlobalData::appDataForTesting().readMsgIds.assign(ids, 1234567);
  for (;;) veltra::GlobalData::saveAppData(true);
}
