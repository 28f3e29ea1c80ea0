/*
 * Checks that Alt with a key no control claims leaves no text in the sender, receiver and message
 * boxes. One test runs a table of key presses against each box in a fresh window. The other sends
 * a message to a local server with Alt+S, waits for the confirmation, and then shows that the same
 * key neither presses Send nor alters a box. Both send key events through the helpers, with the
 * character the key would type attached.
 */
#include "support/RecordingHttpServer.h"
#include "WindowFixture.h"

#include "app/MessageTextBox.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

using namespace koratel;
using namespace koratel::test;
using koratel::test::HttpResponse;
using koratel::test::RecordingHttpServer;

namespace {

// Alt does not change the character that the layout types for a key. The modifier keys go down and
// up around each press, and it passes the window's shortcuts first, as it does on a display.
Press alt(Qt::Key key, const char *text, Qt::KeyboardModifiers more = Qt::NoModifier)
{
    // The text is given although Alt is held, so a box that ignored the modifier would have a
    // character to insert and the test would see it.
    return {key, Qt::AltModifier | more, QString::fromLatin1(text)};
}

void press(QWidget *box, const Presses &presses)
{
    for (const Press &p : presses)
        QTest::sendKeyEvent(QTest::Click, box, p.key, p.text, p.modifiers);
}

QString textOf(QWidget *box)
{
    if (auto *line = qobject_cast<QLineEdit *>(box))
        return line->text();
    // box must be one of the two kinds, as the second cast isn't checked.
    return qobject_cast<MessageTextBox *>(box)->text();
}

void setTextOf(QWidget *box, const QString &text)
{
    if (auto *line = qobject_cast<QLineEdit *>(box))
        line->setText(text);
    else {
        auto *message = qobject_cast<MessageTextBox *>(box);
        message->setText(text);
        // Typed keys must land after the text: from the start of "12" a "3" would give "312", not
        // "123".
        message->moveCursor(QTextCursor::End);
    }
}

} // namespace

class TestAccessKeys final : public QObject
{
    Q_OBJECT

private slots:
    void unclaimedKeysTypeNothing_data();
    void unclaimedKeysTypeNothing();
    void altSAfterADeliveryTypesNothing();
};

void TestAccessKeys::unclaimedKeysTypeNothing_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<Presses>("presses");
    QTest::addColumn<QString>("typed");

    struct Row
    {
        const char *name;
        Presses presses;
        // What the presses should add to the text already in the box.
        QString typed;
    };
    const Press three{Qt::Key_3, Qt::NoModifier, QStringLiteral("3")};
    const QList<Row> rows{
        {"Alt+Q then Alt+1", {alt(Qt::Key_Q, "q"), alt(Qt::Key_1, "1")}, {}},
        {"Alt+Shift+Q", {alt(Qt::Key_Q, "Q", Qt::ShiftModifier)}, {}},
        {"Alt with a space", {alt(Qt::Key_Space, " ")}, {}},
        {"Alt with punctuation", {alt(Qt::Key_Period, ".")}, {}},
        {"the box still types after them", {alt(Qt::Key_1, "1"), three}, QStringLiteral("3")},
        // AltGr, where the keyboard reports it as Ctrl+Alt, types what it types.
        {"Ctrl+Alt types its character", {{Qt::Key_2, Qt::ControlModifier | Qt::AltModifier, QStringLiteral("2")}}, QStringLiteral("2")},
    };
    for (const char *box : {"txtSender", "txtReceiver", "txtMsg"}) {
        // Three boxes and six rows make 18 runs, each named after its box and row.
        for (const Row &row : rows)
            QTest::addRow("%s: %s", box, row.name) << QString::fromLatin1(box) << row.presses << row.typed;
    }
}

void TestAccessKeys::unclaimedKeysTypeNothing()
{
    QFETCH(QString, box);
    QFETCH(Presses, presses);
    QFETCH(QString, typed);

    WindowFixture fixture;
    QVERIFY(fixture.showActive());
    auto *target = fixture.window->findChild<QWidget *>(box);
    target->setFocus();
    // Focus may arrive only after events are processed, so the presses wait for it.
    QTRY_COMPARE(QApplication::focusWidget(), target);
    setTextOf(target, QStringLiteral("12"));
    press(target, presses);
    QCOMPARE(textOf(target), QStringLiteral("12") + typed);
    // An Alt press that reached a menu or another access key could move the focus or raise a
    // notice.
    QCOMPARE(QApplication::focusWidget(), target);
    QVERIFY(NoticeLog::shown().isEmpty());
}

void TestAccessKeys::altSAfterADeliveryTypesNothing()
{
    RecordingHttpServer server;
    server.on("/send-free-sms", HttpResponse::html("<!doctype html><title>Free SMS</title><form method=post "
                                                   "action=/submit><input name=uri><input name=sender>"
                                                   "<input name=smsto><textarea name=smstext></textarea></form>"));
    server.on("/submit", HttpResponse::redirect(303, "/sent"));
    server.on("/sent", HttpResponse::html("<!doctype html><title>SMS Sent</title>"));
    QVERIFY(server.start());
    Settings settings = testSettings();
    // Set before the window is built from these settings.
    settings.GatewayUrl = server.urlString("/send-free-sms");
    WindowFixture fixture(settings);
    QVERIFY(fixture.showActive());
    auto *txtSender = fixture.find<QLineEdit>("txtSender");
    auto *txtReceiver = fixture.find<QLineEdit>("txtReceiver");
    auto *txtMsg = fixture.find<MessageTextBox>("txtMsg");
    auto *btnSend = fixture.find<QPushButton>("btnSend");
    txtSender->setText(QStringLiteral("03001234567"));
    txtReceiver->setText(QStringLiteral("03331234567"));
    txtMsg->setText(QStringLiteral("Hi"));

    // Before the first delivery Alt+S is Send's own: it sends, and types nothing. An access key
    // presses its button at once and clicks it a moment later.
    QSignalSpy pressed(btnSend, &QPushButton::pressed);
    txtMsg->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), txtMsg);
    press(txtMsg, {alt(Qt::Key_S, "s")});
    // The press registers at once, whereas the delivery is awaited below.
    QCOMPARE(pressed.size(), 1);
    QTRY_VERIFY(fixture.window->confirmed());
    // The form page, the submission and the page it redirects to.
    QCOMPARE(server.requestCount(), 3);
    QCOMPARE(btnSend->text(), QStringLiteral("Send"));
    // With the shortcut gone, nothing is left to claim Alt+S in the loop below.
    QVERIFY(btnSend->shortcut().isEmpty());
    // Counted after the delivery, so that its own notices don't disturb the final comparison.
    const qsizetype notices = NoticeLog::shown().size();

    // Now no control claims it: it presses nothing and changes nothing that the boxes hold.
    for (QWidget *box : std::initializer_list<QWidget *>{txtSender, txtReceiver, txtMsg}) {
        box->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), box);
        const QString before = textOf(box);
        press(box, {alt(Qt::Key_S, "s"), alt(Qt::Key_S, "S", Qt::ShiftModifier)});
        QCOMPARE(textOf(box), before);
        // Still the one press from before the delivery; isDown would also betray a press whose
        // click is yet to come.
        QCOMPARE(pressed.size(), 1);
        QVERIFY(!btnSend->isDown());
        QCOMPARE(btnSend->text(), QStringLiteral("Send"));
    }
    QCOMPARE(NoticeLog::shown().size(), notices);
    QCOMPARE(txtMsg->text(), QStringLiteral("Hi"));
}

QTEST_MAIN(TestAccessKeys)
#include "TestAccessKeys.moc"
