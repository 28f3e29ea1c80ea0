#include "app/MessageTextBox.h"
#include "entry/SendChecks.h"
#include "WindowFixture.h"

#include <QFocusEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

using namespace koratel;
using namespace koratel::test;

namespace {

const QColor grey(230, 230, 230);
const QColor white(255, 255, 255);
const QColor focusColour(218, 255, 191);
const QColor warning(255, 251, 207);

// Installed after the window's own filter, so it runs first: it sees a box's colour as the focus
// arrives, before the window paints the focus colour.
class FocusArrival final : public QObject
{
public:
    using QObject::QObject;
    QHash<QString, QColor> colours;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::FocusIn)
            colours.insert(watched->objectName(), baseColour(static_cast<QWidget *>(watched)));
        return false;
    }
};

} // namespace

class TestSendPrompts final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void checks_data();
    void checks();
    void warningStaysOnAFocusedReceiver();
    void realNoticeThenTheFocusMoves();

private:
    std::unique_ptr<WindowFixture> m_fixture;
};

void TestSendPrompts::initTestCase()
{
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Base, grey);
    QApplication::setPalette(palette);
}

void TestSendPrompts::init()
{
    m_fixture = std::make_unique<WindowFixture>();
    QVERIFY(m_fixture->showActive());
}

void TestSendPrompts::cleanup() { m_fixture.reset(); }

void TestSendPrompts::checks_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("receiver");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("focus");
    QTest::addColumn<QColor>("colourAsFocusArrives");

    // Which input is refused with which words is the rule's own table; here, one row for each thing
    // only the window does: where the focus goes, and the colour the box has as it arrives.
    const QString number = QStringLiteral("03001234567");
    const QString ten = QStringLiteral("0300123456");
    const QString text = QStringLiteral("Hello");
    const QString none;

    QTest::newRow("refused sender: focus to it, white") << none << none << none << "txtSender" << white;
    QTest::newRow("empty receiver: focus to it, unwarned") << number << none << text << "txtReceiver" << grey;
    QTest::newRow("short receiver: warned before the focus arrives") << number << ten << text << "txtReceiver" << warning;
    QTest::newRow("blank message: focus to it") << number << number << "     "
                                                << "txtMsg" << grey;
    // A passing row: no refusal, no focus move, and the submission starts.
    // What the message box hands to the check: its line breaks are no blank.
    QTest::newRow("message of line breaks passes") << number << number << "\r\n\r\n"
                                                   << none << QColor();
    QTest::newRow("preset values pass") << testSettings().PresetNumber << testSettings().PresetNumber
                                        << "In Office Now..." << none << QColor();
}

void TestSendPrompts::checks()
{
    QFETCH(QString, sender);
    QFETCH(QString, receiver);
    QFETCH(QString, message);
    QFETCH(QString, focus);
    QFETCH(QColor, colourAsFocusArrives);

    frmMain &window = *m_fixture->window;
    auto *txtSender = m_fixture->find<QLineEdit>("txtSender");
    auto *txtReceiver = m_fixture->find<QLineEdit>("txtReceiver");
    auto *txtMsg = m_fixture->find<MessageTextBox>("txtMsg");
    auto *btnSend = m_fixture->find<QPushButton>("btnSend");
    txtSender->setText(sender);
    txtReceiver->setText(receiver);
    txtMsg->setText(message);
    btnSend->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), btnSend);

    FocusArrival arrival;
    for (QWidget *box : std::initializer_list<QWidget *>{txtSender, txtReceiver, txtMsg})
        box->installEventFilter(&arrival);
    QSignalSpy accepted(&window, &frmMain::sendAccepted);
    QTest::mouseClick(btnSend, Qt::LeftButton);

    const std::optional<SendRefusal> refusal = checkSendRequest(sender, receiver, message);
    QCOMPARE(refusal.has_value(), !focus.isEmpty());
    if (!refusal) {
        QCOMPARE(accepted.count(), 1);
        // The send went ahead; the test's gateway is nowhere, so the one notice is about that.
        const QList<NoticeRecord> shown = NoticeLog::shown();
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown.first().prompt.startsWith(QStringLiteral("The message was not sent.")),
                 qPrintable(shown.first().prompt));
        return;
    }
    QCOMPARE(NoticeLog::shown(), (QList<NoticeRecord>{{refusal->prompt, 48, refusal->title}}));
    QCOMPARE(accepted.count(), 0);
    QCOMPARE(QApplication::focusWidget()->objectName(), focus);
    QCOMPARE(arrival.colours.keys(), QStringList{focus});
    QCOMPARE(arrival.colours.value(focus), colourAsFocusArrives);
    QCOMPARE(baseColour(QApplication::focusWidget()), focusColour);

    // A refusal changes nothing else.
    QCOMPARE(txtSender->text(), sender);
    QCOMPARE(txtReceiver->text(), receiver);
    QCOMPARE(txtMsg->text(), message);
    QVERIFY(btnSend->isEnabled());
    QCOMPARE(btnSend->text(), QStringLiteral("&Send"));
    QCOMPARE(window.windowTitle(), QStringLiteral("Koratel"));
    QVERIFY(!window.confirmed());
}

void TestSendPrompts::warningStaysOnAFocusedReceiver()
{
    auto *txtSender = m_fixture->find<QLineEdit>("txtSender");
    auto *txtReceiver = m_fixture->find<QLineEdit>("txtReceiver");
    txtSender->setText(QStringLiteral("03001234567"));
    QTest::keyClick(txtSender, Qt::Key_Tab);
    QTest::keyClicks(txtReceiver, QStringLiteral("123"));
    // Send through its access key: the focus stays in the receiver, so moving it there paints nothing
    // over the warning colour.
    QTest::keyClick(txtReceiver, Qt::Key_S, Qt::AltModifier);
    QTRY_COMPARE(NoticeLog::shown().size(), 1);
    QCOMPARE(NoticeLog::shown().constFirst().title, QStringLiteral("Invalid Number"));
    QCOMPARE(QApplication::focusWidget(), txtReceiver);
    QCOMPARE(baseColour(txtReceiver), warning);

    // Leaving and coming back paints the usual colours over it.
    QTest::keyClick(txtReceiver, Qt::Key_Tab);
    QCOMPARE(baseColour(txtReceiver), white);
    txtReceiver->setFocus(Qt::BacktabFocusReason);
    QCOMPARE(baseColour(txtReceiver), focusColour);
}

void TestSendPrompts::realNoticeThenTheFocusMoves()
{
    NoticeLog::setHandler({});
    auto *txtSender = m_fixture->find<QLineEdit>("txtSender");
    auto *txtReceiver = m_fixture->find<QLineEdit>("txtReceiver");
    txtSender->setText(QStringLiteral("03001234567"));
    txtReceiver->setText(QStringLiteral("0300"));
    SeenBox seen;
    answerRealBox(this, &seen);
    // From the sender box, through the access key: the box takes the focus away from the window and
    // gives it back before the focus moves to the receiver.
    QTest::keyClick(txtSender, Qt::Key_S, Qt::AltModifier);
    QTRY_COMPARE(NoticeLog::shown().size(), 1);
    QCOMPARE(seen.title, QStringLiteral("Invalid Number"));
    QCOMPARE(int(seen.icon), int(QMessageBox::Warning));
    QCOMPARE(seen.text, QStringLiteral("Receiver number must be 11 characters long !\n\nExample: 03001234567"));
    // Whether the window is active again by now is up to the window manager; make sure it is.
    m_fixture->window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_fixture->window.get()));
    QTRY_COMPARE(QApplication::focusWidget(), txtReceiver);
    QCOMPARE(baseColour(txtReceiver), focusColour);
    QCOMPARE(baseColour(txtSender), white);
}

QTEST_MAIN(TestSendPrompts)
#include "TestSendPrompts.moc"
