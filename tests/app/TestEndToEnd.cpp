/*
 * Types a two-line message into the real window, presses Send and compares what arrives at the far
 * end with what was typed. Both tests start a GatewayProcess and hand it to typeAndSend, which
 * drives the window up to its first notice. They then read the message from the other side, one
 * from the gateway's outbox, the other from what Kannel passed on. The gateway has to run before
 * the window is built, because its address goes into the window's settings.
 */
#include "support/gateway/GatewayProcess.h"
#include "support/gateway/KannelProcesses.h"
#include "WindowFixture.h"

#include "app/MessageTextBox.h"

#include <QLineEdit>
#include <QPushButton>

using namespace koratel;
using namespace koratel::test;

namespace {

const QString Sender = QStringLiteral("03001234567");
const QString Receiver = QStringLiteral("03331234567");
// Typed as a person would: a line break and text from outside any 8-bit code page.
const QString TypedFirst = QStringLiteral("Grüße aus Köln,");
const QString TypedSecond = QStringLiteral("سلام \u20AC5");
// The box reads a line break back as CR LF, so the single Return pressed between the two parts
// stands here as two characters.
const QString Sent = TypedFirst + QStringLiteral("\r\n") + TypedSecond;

// keyClicks takes Latin-1 only; a keyboard types any character.
void typeText(QWidget *box, const QString &text)
{
    // Goes by UTF-16 unit, which is one character each for the texts here; a character beyond
    // U+FFFF would arrive as two halves.
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

} // namespace

// The real window, the reference gateway as its own process, and behind it the outbox or Kannel.
class TestEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    void toOutbox();
    void throughKannel();

private:
    // Types the message into a window pointed at gateway and presses Send; true once delivered.
    static bool typeAndSend(const GatewayProcess &gateway);
};

bool TestEndToEnd::typeAndSend(const GatewayProcess &gateway)
{
    Settings settings = testSettings();
    settings.GatewayUrl = gateway.url().toString();
    WindowFixture w(settings);
    if (!w.showActive())
        return false;
    QTest::keyClicks(w.find<QLineEdit>("txtSender"), Sender);
    QTest::keyClicks(w.find<QLineEdit>("txtReceiver"), Receiver);
    auto *message = w.find<MessageTextBox>("txtMsg");
    message->setFocus();
    typeText(message, TypedFirst);
    QTest::keyClick(message, Qt::Key_Return);
    typeText(message, TypedSecond);
    // Checked before Send, so that a difference found at the far end cannot come from the typing.
    if (message->text() != Sent)
        return false;

    QTest::mouseClick(w.find<QPushButton>("btnSend"), Qt::LeftButton);
    // A notice of either kind ends the wait; the check after it tells success from failure.
    if (!QTest::qWaitFor([] { return !NoticeLog::shown().isEmpty(); }, 15000))
        return false;
    const NoticeRecord notice = NoticeLog::shown().first();
    if (notice.prompt != QStringLiteral("Message Delivered Successfully To: ") + Receiver || notice.style != 64) {
        qWarning() << "notice:" << notice.prompt;
        return false;
    }
    return w.window->confirmed();
}

void TestEndToEnd::toOutbox()
{
    GatewayProcess gateway;
    QVERIFY2(gateway.start(), qPrintable(gateway.errorString()));
    QVERIFY2(typeAndSend(gateway), gateway.log().constData());

    QString error;
    const QList<OutboxMessage> outbox = gateway.outboxMessages(&error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(outbox.size(), 1);
    QCOMPARE(outbox.first().sender, Sender);
    QCOMPARE(outbox.first().receiver, Receiver);
    QCOMPARE(outbox.first().text, Sent);
}

void TestEndToEnd::throughKannel()
{
    if (const QString missing = KannelProcesses::missing(); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    // Started before the gateway, whose arguments come from it, and declared first so that it is
    // destroyed after the gateway.
    KannelProcesses kannel;
    QVERIFY2(kannel.start(), qPrintable(kannel.errorString()));
    GatewayProcess gateway;
    QVERIFY2(gateway.start(kannel.gatewayArguments()), qPrintable(gateway.errorString()));
    QVERIFY2(typeAndSend(gateway), gateway.log().constData());

    // The message may get here later than the window's notice, so the count is polled for up to 10
    // seconds.
    QTRY_COMPARE_WITH_TIMEOUT(kannel.receivedMessages().size(), 1, 10000);
    const SmsCentreMessage received = kannel.receivedMessages().first();
    QCOMPARE(received.from, Sender);
    QCOMPARE(received.to, Receiver);
    QCOMPARE(received.text, Sent);
}

QTEST_MAIN(TestEndToEnd)
#include "TestEndToEnd.moc"
