/*
 * Tests WindowFrame in two forms: the kit form, built by createKit from a FrameKitApi record of
 * function pointers, and the plain Qt form from createQt. fakeKit fills each record member with a
 * captureless lambda. Most append a readable entry to the shared kitCalls list; the handler
 * members store the callback and context they are handed in file-scope globals. A test then fires
 * those callbacks itself, as a runner would, and compares the recorded list with the order of
 * calls it made.
 */
#include "ui/ports/window_frame.h"
#include "veltra/runner/frame_kit_api.h"

#include "veltra/test/qt_async.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QStringList>
#include <QWidget>

#include <cstddef>
#include <stdexcept>

namespace veltra {
namespace {

// A function-local static, built on first use; captureless lambdas convert to plain function
// pointers, so they can only reach state at file scope like this.
QStringList& kitCalls() {
  static QStringList calls;
  return calls;
}
// Whatever the frame registers with the kit lands here, so a test can later call it with its
// context exactly as the runner would.
FrameKitCallback readyCallback = nullptr;
void* readyContext = nullptr;
FrameKitCallback closeCallback = nullptr;
void* closeContext = nullptr;
FrameKitCallback userCloseCallback = nullptr;
void* userCloseContext = nullptr;

FrameKitApi fakeKit() {
  // Value-initialised, so any member this function does not set stays null.
  FrameKitApi api{};
  api.version = VELTRA_FRAME_KIT_API_VERSION;
  // The full record size; tests shrink it afterwards to stand in for a shorter, older record.
  api.size = sizeof(FrameKitApi);
  // A null window records "attach null", so the expected "attach" shows the frame passed a real
  // window through.
  api.attachWindow = [](void* w) { kitCalls() << (w != nullptr ? "attach" : "attach null"); };
  api.onWindowReady = [](FrameKitCallback cb, void* ctx) {
    readyCallback = cb;
    readyContext = ctx;
  };
  api.setMinimumSize = [](int32_t w, int32_t h) { kitCalls() << QStringLiteral("min %1x%2").arg(w).arg(h); };
  api.setMaximumSize = [](int32_t w, int32_t h) { kitCalls() << QStringLiteral("max %1x%2").arg(w).arg(h); };
  api.setSize = [](int32_t w, int32_t h) { kitCalls() << QStringLiteral("size %1x%2").arg(w).arg(h); };
  api.center = [] { kitCalls() << "center"; };
  api.setTitle = [](const char* t) { kitCalls() << QStringLiteral("title ") + QString::fromUtf8(t); };
  api.show = [] { kitCalls() << "show"; };
  api.hide = [] { kitCalls() << "hide"; };
  api.minimize = [] { kitCalls() << "minimize"; };
  api.close = [] { kitCalls() << "close"; };
  // Always 1, so the check at the end proves isVisible returns the kit's answer.
  api.isVisible = [] { return int32_t{1}; };
  api.startDrag = [] { kitCalls() << "drag"; };
  api.toggleMaximize = [] { kitCalls() << "toggle"; };
  api.setCloseHandler = [](FrameKitCallback cb, void* ctx) {
    closeCallback = cb;
    closeContext = ctx;
  };
  api.quit = [](int32_t code) { kitCalls() << QStringLiteral("quit %1").arg(code); };
  api.setUserCloseHandler = [](FrameKitCallback cb, void* ctx) {
    userCloseCallback = cb;
    userCloseContext = ctx;
  };
  return api;
}

TEST(WindowFrame, KitFormPassesEveryCallToTheRunnersRecord) {
  kitCalls().clear();
  const FrameKitApi api = fakeKit();
  auto frame = WindowFrame::createKit(&api);
  ASSERT_NE(frame, nullptr);
  QWidget window;
  frame->attachWindow(&window);
  int ready = 0;
  frame->onWindowReady([&] { ++ready; });
  ASSERT_NE(readyCallback, nullptr);
  EXPECT_EQ(ready, 0) << "runs only when the kit says the first frame is drawn";
  // The frame's callback only runs when the stored pointer is called with the stored context.
  readyCallback(readyContext);
  EXPECT_EQ(ready, 1);
  frame->setMinimumSize({500, 700});
  frame->setSize({500, 700});
  frame->setMaximumSize({500, 700});
  frame->center();
  // The fake decodes with fromUtf8 and the expected list holds the same character, so this checks
  // the title reaches the kit as UTF-8.
  frame->setTitle(QStringLiteral("Veltra ü"));
  frame->show();
  frame->hide();
  frame->minimize();
  frame->startDrag();
  frame->toggleMaximize();
  int closes = 0;
  frame->setCloseHandler([&] {
    ++closes;
    throw std::runtime_error("a failing handler must not escape into the kit");
  });
  // If the handler's exception passed through this call the test would end here; reaching the next
  // line shows the frame contains it.
  closeCallback(closeContext);
  EXPECT_EQ(closes, 1);
  frame->quit(0);
  EXPECT_TRUE(frame->isVisible());
  // isVisible and the close handler add no entries, so the list holds only the forwarded calls, in
  // the order they were made.
  EXPECT_EQ(kitCalls(),
            (QStringList{"attach", "min 500x700", "size 500x700", "max 500x700", "center", "title Veltra ü",
                         "show", "hide", "minimize", "drag", "toggle", "quit 0"}));
}

// The user's closes have a handler of their own; a kit whose record ends before that member (an
// older runner) is never asked for it, and its closes stay close requests.
TEST(WindowFrame, KitFormHandsTheUsersCloseToItsOwnHandlerWhereTheRecordHasIt) {
  struct Case {
    const char* name;
    uint32_t size;
    bool reaches;
  };
  // The second case sets size to the offset of setUserCloseHandler, so the record ends just before
  // that member; the fake still fills it in, so only the size can stop the frame from using it.
  for (const Case& c : {Case{"this record", uint32_t{sizeof(FrameKitApi)}, true},
                        Case{"a record of version 1 without it",
                             uint32_t{offsetof(FrameKitApi, setUserCloseHandler)}, false}}) {
    SCOPED_TRACE(c.name);
    // Reset each time, since the first case leaves a callback stored.
    userCloseCallback = nullptr;
    FrameKitApi api = fakeKit();
    api.size = c.size;
    auto frame = WindowFrame::createKit(&api);
    ASSERT_NE(frame, nullptr);
    int userCloses = 0;
    frame->setUserCloseHandler([&] {
      ++userCloses;
      throw std::runtime_error("a failing handler must not escape into the kit");
    });
    EXPECT_EQ(userCloseCallback != nullptr, c.reaches);
    if (userCloseCallback != nullptr) userCloseCallback(userCloseContext);
    EXPECT_EQ(userCloses, c.reaches ? 1 : 0);
  }
}

TEST(WindowFrame, RecordsThatAreTooShortOrAbsentAreRefused) {
  FrameKitApi api = fakeKit();
  // Sixteen bytes, a record cut short well before most of its members.
  api.size = 16;
  EXPECT_EQ(WindowFrame::createKit(&api), nullptr);
  EXPECT_EQ(WindowFrame::createKit(nullptr), nullptr);
  // No kit exported by this test program: plain Qt.
  EXPECT_NE(WindowFrame::create(), nullptr);
}

TEST(WindowFrame, QtFormSizesShowsAndRoutesClosesToTheHandler) {
  // The Qt form drives the QWidget directly; the ready callback arrives through the event loop, so
  // spinUntil runs it until the flag is set.
  auto frame = WindowFrame::createQt();
  QWidget window;
  frame->attachWindow(&window);
  bool ready = false;
  frame->onWindowReady([&] {
    ready = true;
    frame->setMinimumSize({500, 700});
    frame->setSize({500, 700});
    frame->setMaximumSize({500, 700});
    frame->setTitle(QStringLiteral("Veltra"));
    frame->show();
  });
  ASSERT_TRUE(test::spinUntil([&] { return ready; }));
  EXPECT_EQ(window.size(), QSize(500, 700));
  // Equal minimum and maximum sizes mean the window was fixed at 500x700.
  EXPECT_EQ(window.minimumSize(), window.maximumSize());
  EXPECT_EQ(window.windowTitle(), "Veltra");
  EXPECT_TRUE(frame->isVisible());
  int closes = 0;
  frame->setCloseHandler([&] { ++closes; });
  frame->close();
  EXPECT_EQ(closes, 1);
  // close only calls the handler; the window stays shown until the handler acts.
  EXPECT_TRUE(window.isVisible()) << "the handler decides; the window is not closed under it";
  frame->hide();
  EXPECT_FALSE(frame->isVisible());
}

}  // namespace
}  // namespace veltra
