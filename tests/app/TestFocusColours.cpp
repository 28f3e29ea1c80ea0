#include "app/MessageTextBox.h"
#include "WindowFixture.h"

#include <QLineEdit>

using namespace koratel;
using namespace koratel::test;

namespace {

const QColor focusColour(218, 255, 191);
const QColor white(255, 255, 255);

} // namespace

class TestFocusColours final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void threeStatesThroughTabbing();
    void clickAndProgramFocus();
    void anotherWindowTakesNothing();

private:
    QList<QColor> colours() const;
    QColor standard() const { return QApplication::palette(m_sender).color(QPalette::Base); }

    std::unique_ptr<WindowFixture> m_fixture;
    QWidget *m_sender = nullptr;
    QWidget *m_receiver = nullptr;
    QWidget *m_message = nullptr;
};

void TestFocusColours::initTestCase()
{
    // The usual base colour is white already; a grey one tells "never focused" from "focused before".
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Base, QColor(230, 230, 230));
    QApplication::setPalette(palette);
}

void TestFocusColours::init()
{
    m_fixture = std::make_unique<WindowFixture>();
    m_sender = m_fixture->find<QLineEdit>("txtSender");
    m_receiver = m_fixture->find<QLineEdit>("txtReceiver");
    m_message = m_fixture->find<MessageTextBox>("txtMsg");
    QVERIFY(m_fixture->showActive());
    QCOMPARE(standard(), QColor(230, 230, 230));
}

void TestFocusColours::cleanup() { m_fixture.reset(); }

QList<QColor> TestFocusColours::colours() const
{
    return {baseColour(m_sender), baseColour(m_receiver), baseColour(m_message)};
}

void TestFocusColours::threeStatesThroughTabbing()
{
    QCOMPARE(QApplication::focusWidget(), m_sender);
    QCOMPARE(colours(), (QList<QColor>{focusColour, standard(), standard()}));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), m_receiver);
    QCOMPARE(colours(), (QList<QColor>{white, focusColour, standard()}));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), m_message);
    QCOMPARE(colours(), (QList<QColor>{white, white, focusColour}));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("btnSend"));
    QCOMPARE(colours(), (QList<QColor>{white, white, white}));

    // Round the window and back: the box that gets the focus again shows the focus colour again.
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), m_sender);
    QCOMPARE(colours(), (QList<QColor>{focusColour, white, white}));

    // The colour is what the box paints.
    const QImage image = m_sender->grab().toImage();
    QCOMPARE(QColor(image.pixel(image.width() - 4, image.height() / 2)), focusColour);
}

void TestFocusColours::clickAndProgramFocus()
{
    QTest::mouseClick(static_cast<MessageTextBox *>(m_message)->viewport(), Qt::LeftButton);
    QTRY_COMPARE(QApplication::focusWidget(), m_message);
    QCOMPARE(colours(), (QList<QColor>{white, standard(), focusColour}));

    m_receiver->setFocus(Qt::OtherFocusReason);
    QCOMPARE(colours(), (QList<QColor>{white, focusColour, white}));
}

void TestFocusColours::anotherWindowTakesNothing()
{
    QTest::keyClick(m_sender, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), m_receiver);

    // The focus leaves for another window and comes back: the window's own focus did not move.
    QWidget other;
    other.setGeometry(0, 0, 50, 50);
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QCOMPARE(colours(), (QList<QColor>{white, focusColour, standard()}));

    m_fixture->window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_fixture->window.get()));
    QTRY_COMPARE(QApplication::focusWidget(), m_receiver);
    QCOMPARE(colours(), (QList<QColor>{white, focusColour, standard()}));

    // Moved by the program while the window is inactive (as after a notice): the box that had the
    // focus loses it once the window is active again, whichever control takes it.
    for (const char *next : {"txtMsg", "btnSend"}) {
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        m_fixture->find<QWidget>(next)->setFocus(Qt::OtherFocusReason);
        m_fixture->window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_fixture->window.get()));
        QTRY_COMPARE(QApplication::focusWidget()->objectName(), QString::fromLatin1(next));
    }
    QCOMPARE(colours(), (QList<QColor>{white, white, white}));
}

QTEST_MAIN(TestFocusColours)
#include "TestFocusColours.moc"
