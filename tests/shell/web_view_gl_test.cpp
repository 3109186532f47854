#include "ui/ports/web_view_window_qt.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QOpenGLContext>

namespace veltra {
namespace {

// The application starts without shared GL contexts (they load the GL driver); the web view's
// port makes the context QtWebEngine needs before the engine loads, once.
TEST(WebViewGlContextTest, SharedContextIsMadeOnlyWhenTheWebViewLoads) {
  ASSERT_EQ(QOpenGLContext::globalShareContext(), nullptr);
  ASSERT_FALSE(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts));

  // A missing web-view library still leaves the context made first.
  QtWebViewPort port(QStringLiteral("/nonexistent/libveltra_webview.so"));
  EXPECT_FALSE(port.isAvailable());
  QOpenGLContext* made = QOpenGLContext::globalShareContext();
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts));

  ensureSharedGlContext();
  EXPECT_EQ(QOpenGLContext::globalShareContext(), made) << "a second call makes another context";
}

}  // namespace
}  // namespace veltra
