/*
 * Replays lists of key presses on the sender and receiver boxes and compares the text and the
 * clipboard they leave. A row gives the start text, the clipboard and the presses; numberBox
 * applies them in that order in a window that init makes anew for each row. The presses are built
 * by hand, so a row can choose the text a key carries apart from its key code. The last test sends
 * the message box keys that the number boxes drop.
 */
#include "app/MessageTextBox.h"
#include "WindowFixture.h"

#include <QClipboard>
#include <QLineEdit>

using namespace koratel;
using namespace koratel::test;

namespace {

// With an unknown key code, only the text is left to decide whether the press passes.
Press typed(QChar c) { return {Qt::Key_unknown, Qt::NoModifier, QString(c)}; }
// The text is the control character of the key, the letter's place in the alphabet: 1 for A, 3 for
// C, 22 for V.
Press ctrl(Qt::Key key, char16_t code) { return {key, Qt::ControlModifier, QString(QChar(code))}; }
Press plain(Qt::Key key) { return {key, Qt::NoModifier, {}}; }

// '5' becomes Qt::Key_5 with the text "5". The text must hold nothing but 0 to 9, as other
// characters would give an unrelated key code.
Presses digits(const char *text)
{
    Presses presses;
    for (const char *c = text; *c; ++c)
        presses.append({static_cast<Qt::Key>(Qt::Key_0 + (*c - '0')), Qt::NoModifier, QString(QChar::fromLatin1(*c))});
    return presses;
}

} // namespace

class TestNumberBoxKeys final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void numberBox_data();
    void numberBox();
    void messageBoxTakesEveryKey();

private:
    std::unique_ptr<WindowFixture> m_fixture;
};

// Qt Test calls this before each data row; the window has to be active, or the box could not take
// the focus.
void TestNumberBoxKeys::init()
{
    m_fixture = std::make_unique<WindowFixture>();
    QVERIFY(m_fixture->showActive());
}

void TestNumberBoxKeys::cleanup() { m_fixture.reset(); }

void TestNumberBoxKeys::numberBox_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<Presses>("presses");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("clipboardAfter");

    const Press selectAll = ctrl(Qt::Key_A, 1);
    struct Row
    {
        const char *name;
        QString initial;
        QString clipboard;
        Presses presses;
        QString expected;
        QString clipboardAfter;
    };
    const QString none;
    // Presses are judged by their whole text: "12" passes, "1a2" adds nothing. Pastes are not
    // filtered but cut to 11 characters, so 9 and 1234567890123 leave 91234567890. In the row of
    // keys without text, Left puts the cursor between 1 and 2, the 5 makes 152, and Home and
    // Delete leave 52.
    const QList<Row> rows{
        {"digits pass", none, none, digits("0123456789"), QStringLiteral("0123456789"), none},
        {"letters are dropped", QStringLiteral("1"), none, {{Qt::Key_A, Qt::NoModifier, QStringLiteral("a")}, {Qt::Key_Z, Qt::ShiftModifier, QStringLiteral("Z")}}, QStringLiteral("1"), none},
        {"space 32 is dropped", QStringLiteral("1"), none, {{Qt::Key_Space, Qt::NoModifier, QStringLiteral(" ")}}, QStringLiteral("1"), none},
        {"plus, minus and punctuation are dropped", QStringLiteral("1"), none, {typed(u'+'), typed(u'-'), typed(u'.'), typed(u'('), typed(u'/'), typed(u':')}, QStringLiteral("1"), none},
        {"Escape 27 is dropped", QStringLiteral("1"), none, {{Qt::Key_Escape, Qt::NoModifier, QStringLiteral("\x1b")}}, QStringLiteral("1"), none},
        {"Backspace 8 passes", QStringLiteral("12"), none, {{Qt::Key_Backspace, Qt::NoModifier, QStringLiteral("\b")}}, QStringLiteral("1"), none},
        {"Ctrl+A 1 passes", QStringLiteral("12"), none, Presses{selectAll} + digits("5"), QStringLiteral("5"), none},
        {"Ctrl+C 3 passes", QStringLiteral("12"), QStringLiteral("old"), {selectAll, ctrl(Qt::Key_C, 3)}, QStringLiteral("12"), QStringLiteral("12")},
        {"Ctrl+X 24 passes", QStringLiteral("12"), QStringLiteral("old"), {selectAll, ctrl(Qt::Key_X, 24)}, none, QStringLiteral("12")},
        {"Ctrl+V 22 pastes anything", none, QStringLiteral("ab +1"), {ctrl(Qt::Key_V, 22)}, QStringLiteral("ab +1"), QStringLiteral("ab +1")},
        {"a paste is cut at 11", QStringLiteral("9"), QStringLiteral("1234567890123"), {ctrl(Qt::Key_V, 22)}, QStringLiteral("91234567890"), QStringLiteral("1234567890123")},
        {"Ctrl+Z 26 passes", none, none, digits("12") + Presses{ctrl(Qt::Key_Z, 26)}, none, none},
        {"keys that type nothing pass", QStringLiteral("12"), none,
         Presses{plain(Qt::Key_Left)} + digits("5") + Presses{plain(Qt::Key_Home), plain(Qt::Key_Delete)},
         QStringLiteral("52"), none},
        {"Delete handed over as U+007F deletes", QStringLiteral("123"), none, {plain(Qt::Key_Home), {Qt::Key_Delete, Qt::NoModifier, QStringLiteral("\x7f")}}, QStringLiteral("23"), none},
        {"a twelfth digit is refused", QStringLiteral("12345678901"), none, digits("2"), QStringLiteral("12345678901"),
         none},
        {"code 32768 does not fit", QStringLiteral("1"), none, {typed(QChar(0x8000))}, QStringLiteral("1"), none},
        {"other scripts' digits are dropped", QStringLiteral("1"), none, {typed(QChar(0x0663)), typed(QChar(0x00B2))}, QStringLiteral("1"), none},
        {"several digits in one press pass", none, none, {{Qt::Key_unknown, Qt::NoModifier, QStringLiteral("12")}}, QStringLiteral("12"), none},
        {"a press with a letter among digits is dropped", none, none, {{Qt::Key_unknown, Qt::NoModifier, QStringLiteral("1a2")}}, none, none},
    };
    for (const char *box : {"txtSender", "txtReceiver"}) {
        for (const Row &row : rows) {
            QTest::addRow("%s: %s", box, row.name) << QString::fromLatin1(box) << row.initial << row.clipboard
                                                   << row.presses << row.expected << row.clipboardAfter;
        }
    }
}

void TestNumberBoxKeys::numberBox()
{
    QFETCH(QString, box);
    QFETCH(QString, initial);
    QFETCH(QString, clipboard);
    QFETCH(Presses, presses);
    QFETCH(QString, expected);
    QFETCH(QString, clipboardAfter);

    auto *line = m_fixture->window->findChild<QLineEdit *>(box);
    line->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), line);
    // setText also puts the cursor at the end and clears the undo history, so Ctrl+Z can undo only
    // what the row typed.
    line->setText(initial);
    // Set for each row, even when empty, so that an earlier row's copy or paste text cannot
    // satisfy clipboardAfter.
    QGuiApplication::clipboard()->setText(clipboard);
    for (const Press &press : presses) {
        QKeyEvent down(QEvent::KeyPress, press.key, press.modifiers, press.text);
        // sendEvent delivers at once, so the results can be compared without waiting.
        QApplication::sendEvent(line, &down);
        QKeyEvent up(QEvent::KeyRelease, press.key, press.modifiers, press.text);
        QApplication::sendEvent(line, &up);
    }
    QCOMPARE(line->text(), expected);
    QCOMPARE(QGuiApplication::clipboard()->text(), clipboardAfter);
}

void TestNumberBoxKeys::messageBoxTakesEveryKey()
{
    auto *message = m_fixture->find<MessageTextBox>("txtMsg");
    message->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), message);
    QTest::keyClicks(message, QStringLiteral("Hi all, +1 -2 (3)!"));
    QTest::keyClick(message, Qt::Key_Escape);
    QTest::keyClick(message, Qt::Key_Return);
    QTest::keyClicks(message, QStringLiteral("z"));
    QKeyEvent wide(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(QChar(0x8000)));
    QApplication::sendEvent(message, &wide);
    // Return reads back as CR LF, Escape leaves no character, and code 32768, which the number
    // boxes drop, is kept.
    QCOMPARE(message->text(), QStringLiteral("Hi all, +1 -2 (3)!\r\nz") + QChar(0x8000));
}

QTEST_MAIN(TestNumberBoxKeys)
#include "TestNumberBoxKeys.moc"
