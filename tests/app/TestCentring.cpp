/*
 * Checks the function that centres a window on a screen, first with a table of sizes and expected
 * corners, then on the real main window, which must already sit at that position before it is
 * shown and stay there afterwards.
 */
#include "app/Centring.h"
#include "WindowFixture.h"

#include <QScreen>

using namespace koratel;
using namespace koratel::test;

class TestCentring final : public QObject
{
    Q_OBJECT

private slots:
    void arithmetic_data();
    void arithmetic();
    void windowIsCentredBeforeItIsShown();
};

void TestCentring::arithmetic_data()
{
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QPoint>("topLeft");

    QTest::newRow("even sizes") << QSize(280, 400) << QRect(0, 0, 1024, 768) << QPoint(372, 184);
    // 683 - 138.5 and 384 - 206.5: halves go away from zero, on either side of it.
    QTest::newRow("odd window") << QSize(277, 413) << QRect(0, 0, 1366, 768) << QPoint(545, 178);
    QTest::newRow("same size") << QSize(275, 388) << QRect(0, 0, 275, 388) << QPoint(0, 0);
    // (200 - 277) / 2 is -38.5 and (300 - 413) / 2 is -56.5, which round to -39 and -57.
    QTest::newRow("screen smaller than the window") << QSize(277, 413) << QRect(0, 0, 200, 300) << QPoint(-39, -57);
    QTest::newRow("screen much smaller") << QSize(279, 410) << QRect(0, 0, 1, 1) << QPoint(-139, -205);
    // The screen's own origin is added to the offset of 372 and 184: 1920 + 372 and -100 + 184.
    QTest::newRow("second screen") << QSize(280, 400) << QRect(1920, -100, 1024, 768) << QPoint(2292, 84);
}

void TestCentring::arithmetic()
{
    QFETCH(QSize, window);
    QFETCH(QRect, screen);
    QFETCH(QPoint, topLeft);
    QCOMPARE(centredTopLeft(window, screen), topLeft);
}

void TestCentring::windowIsCentredBeforeItIsShown()
{
    installFontSubstitutes();
    frmMain window(testSettings());
    QVERIFY(!window.isVisible());
    // Creates the native window without showing it, so the frame can be read while hidden.
    window.winId();
    QVERIFY(!window.isVisible());
    const QRect screen = window.screen()->geometry();
    const QRect frame = window.frameGeometry();
    QCOMPARE(frame.topLeft(), centredTopLeft(frame.size(), screen));
    // The window is smaller than the screen here, so it lies wholly on it.
    QVERIFY(screen.contains(frame));

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.frameGeometry().topLeft(), frame.topLeft());
}

QTEST_MAIN(TestCentring)
#include "TestCentring.moc"
