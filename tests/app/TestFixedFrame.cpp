#include "WindowFixture.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

using namespace koratel;
using namespace koratel::test;

namespace {

struct FreeReply
{
    void operator()(void *reply) const { std::free(reply); }
};

// One property of a window as 32-bit items; empty when it is not set.
QList<quint32> windowProperty(xcb_connection_t *connection, xcb_window_t window, const char *name)
{
    const std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> atom(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<quint16>(qstrlen(name)), name), nullptr));
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return {};
    const std::unique_ptr<xcb_get_property_reply_t, FreeReply> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr));
    if (!reply || reply->format != 32)
        return {};
    const auto *items = static_cast<const quint32 *>(xcb_get_property_value(reply.get()));
    return QList<quint32>(items, items + xcb_get_property_value_length(reply.get()) / 4);
}

} // namespace

// The hints that a window manager on X reads for the frame, as the shown window carries them.
class TestFixedFrame final : public QObject
{
    Q_OBJECT

private slots:
    void hintsOfAFixedFrameWithACloseBox();
};

void TestFixedFrame::hintsOfAFixedFrameWithACloseBox()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        QSKIP("needs an X display (run under xvfb-run with QT_QPA_PLATFORM=xcb)");
    WindowFixture fixture;
    fixture.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    xcb_connection_t *connection = x11->connection();
    const auto window = static_cast<xcb_window_t>(fixture.window->winId());

    // Motif: flags (functions and decorations given), functions, decorations.
    const QList<quint32> motif = windowProperty(connection, window, "_MOTIF_WM_HINTS");
    QVERIFY(motif.size() >= 3);
    QCOMPARE(motif.at(0) & 3u, 3u);
    const quint32 resize = 2, move = 4, minimize = 8, maximize = 16, close = 32;
    QCOMPARE(motif.at(1) & (resize | move | minimize | maximize | close), move | close);
    const quint32 border = 2, resizeHandles = 4, title = 8, menu = 16, minimizeBox = 32, maximizeBox = 64;
    QCOMPARE(motif.at(2) & (border | resizeHandles | title | menu | minimizeBox | maximizeBox), border | title | menu);

    // WM_NORMAL_HINTS: flags, x, y, width, height, minimum width and height, maximum width and height.
    const QList<quint32> normal = windowProperty(connection, window, "WM_NORMAL_HINTS");
    QVERIFY(normal.size() >= 9);
    const quint32 minSize = 16, maxSize = 32;
    QCOMPARE(normal.at(0) & (minSize | maxSize), minSize | maxSize);
    const qreal ratio = fixture.window->devicePixelRatio();
    const QSize device = fixture.window->size() * ratio;
    QCOMPARE(QSize(int(normal.at(5)), int(normal.at(6))), device);
    QCOMPARE(QSize(int(normal.at(7)), int(normal.at(8))), device);

    // A window of its own in the taskbar: transient for nothing.
    QVERIFY(windowProperty(connection, window, "WM_TRANSIENT_FOR").isEmpty());
}

QTEST_MAIN(TestFixedFrame)
#include "TestFixedFrame.moc"
