/*
 * Checks which send requests koratel::checkSendRequest refuses, and with what answer. One table
 * lists sender, receiver and message combinations that must be refused, together with the box,
 * prompt, title and warning flag expected; the other lists combinations that must pass, for which
 * the function returns no value. Together they pin down the limits of the rules: numbers are
 * judged by length and not by content, and only spaces count as blank.
 */
#include "entry/SendChecks.h"

#include <QTest>

using koratel::SendRefusal;
using Box = SendRefusal::Box;

// Lets Box serve as the type of a test data column. The macro has to stand outside any namespace
// and before the first addColumn<Box>.
Q_DECLARE_METATYPE(SendRefusal::Box)

namespace {
// One valid and one short number shared by both tables; their lengths, 11 and 10, are what
// matters, so keep them if the digits change.
const QString eleven = QStringLiteral("03001234567");
const QString ten = QStringLiteral("0300123456");
// Compared character for character, including the space before the exclamation mark and the \r\n
// pairs, so any change of wording in the checks must be repeated here.
const QString senderLength = QStringLiteral("From number must be 11 characters long !\r\n\r\nExample: 03001234567");
const QString receiverLength = QStringLiteral("Receiver number must be 11 characters long !\r\n\r\nExample: 03001234567");
} // namespace

class TestSendRules final : public QObject
{
    Q_OBJECT

private slots:
    void refusals_data();
    void refusals();
    void accepted_data();
    void accepted();
};

void TestSendRules::refusals_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("receiver");
    QTest::addColumn<QString>("message");
    QTest::addColumn<Box>("box");
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("warnReceiver");

    const QString specifyFrom = QStringLiteral("Please specify From number first !");
    const QString specifyReceiver = QStringLiteral("Please specify Receiver number first !");
    const QString blankMessage = QStringLiteral("Message can not be left blank !");
    const QString invalid = QStringLiteral("Invalid Number");

    QTest::newRow("all empty") << QString() << QString() << QString() << Box::Sender << specifyFrom << invalid << false;
    // Three spaces also have the wrong length, yet the prompt asks for a number: the blank check
    // comes before the length check.
    QTest::newRow("sender only spaces") << QStringLiteral("   ") << eleven << QStringLiteral("hi") << Box::Sender
                                        << specifyFrom << invalid << false;
    QTest::newRow("ten-digit sender") << ten << eleven << QStringLiteral("hi") << Box::Sender << senderLength << invalid
                                      << false;
    QTest::newRow("twelve-character sender") << eleven + u'1' << eleven << QStringLiteral("hi") << Box::Sender
                                             << senderLength << invalid << false;
    // All three fields are bad here and only the sender is reported, so its length is checked
    // before the other two fields.
    QTest::newRow("sender wins over bad receiver and message")
        << ten << ten << QString() << Box::Sender << senderLength << invalid << false;
    // A tab gets the length prompt, not the "specify" one. Trimming all white space in the blank
    // check would break this row.
    QTest::newRow("sender tab is not blank") << QStringLiteral("\t") << eleven << QStringLiteral("hi") << Box::Sender
                                             << senderLength << invalid << false;
    QTest::newRow("empty receiver") << eleven << QString() << QStringLiteral("hi") << Box::Receiver << specifyReceiver
                                    << invalid << false;
    QTest::newRow("receiver only spaces") << eleven << QStringLiteral(" ") << QStringLiteral("hi") << Box::Receiver
                                          << specifyReceiver << invalid << false;
    // The only row that expects warnReceiver to be true; an empty or blank receiver leaves it
    // false.
    QTest::newRow("ten-digit receiver") << eleven << ten << QStringLiteral("hi") << Box::Receiver << receiverLength
                                        << invalid << true;
    QTest::newRow("empty message") << eleven << eleven << QString() << Box::Message << blankMessage
                                   << QStringLiteral("OOps") << false;
    QTest::newRow("message only spaces") << eleven << eleven << QStringLiteral("     ") << Box::Message << blankMessage
                                         << QStringLiteral("OOps") << false;
}

void TestSendRules::refusals()
{
    QFETCH(QString, sender);
    QFETCH(QString, receiver);
    QFETCH(QString, message);

    const auto refusal = koratel::checkSendRequest(sender, receiver, message);
    // Must come before the lines that dereference refusal: QVERIFY leaves the function when there
    // is no value.
    QVERIFY(refusal.has_value());
    // QTEST reads the expected value from the named column itself, which is why these four columns
    // have no QFETCH.
    QTEST(refusal->box, "box");
    QTEST(refusal->prompt, "prompt");
    QTEST(refusal->title, "title");
    QTEST(refusal->warnReceiver, "warnReceiver");
}

void TestSendRules::accepted_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("receiver");
    QTest::addColumn<QString>("message");

    QTest::newRow("plain") << eleven << QStringLiteral("03331234567") << QStringLiteral("Hello");
    QTest::newRow("sender equals receiver") << eleven << eleven << QStringLiteral("In Office Now...");
    // Both strings have 11 characters, the space included (1 + 10 and 10 + 1), so a check that
    // trimmed them or insisted on digits would fail this row.
    QTest::newRow("numbers with spaces and letters") << QStringLiteral(" 0300123456") << QStringLiteral("abcdefghij ")
                                                     << QStringLiteral("x");
    // Line breaks are not spaces, so this message is not blank, just as the tab in the next row is
    // not.
    QTest::newRow("message of line breaks only") << eleven << eleven << QStringLiteral("\r\n\r\n");
    QTest::newRow("message of a tab only") << eleven << eleven << QStringLiteral("\t");
}

void TestSendRules::accepted()
{
    QFETCH(QString, sender);
    QFETCH(QString, receiver);
    QFETCH(QString, message);
    QVERIFY(!koratel::checkSendRequest(sender, receiver, message).has_value());
}

QTEST_GUILESS_MAIN(TestSendRules)
#include "TestSendRules.moc"
