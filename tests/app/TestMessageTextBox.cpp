/*
 * Checks the message box inside the real window: what it accepts up to its limit of 125, how its
 * text reads back, and how it wraps. Each test, and each row of a table, gets a fresh window from
 * init, with the focus already in the box because the input is sent as key presses. The length is
 * that of the text with its breaks as CR LF, so a line break takes two of the 125 places.
 */
#include "app/MessageTextBox.h"
#include "WindowFixture.h"

#include <QClipboard>
#include <QInputMethodEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

using namespace koratel;
using namespace koratel::test;

namespace {

// The ways text can enter the box. Each reaches it by another path, so the limit has to hold on
// all of them.
enum class Action {
    Type,
    Enter,
    ShiftEnter,
    Paste,
    Compose
};

// Runs through the alphabet again and again, so a text cut at the wrong place or from the wrong
// end differs from the expected one. Index 124, the 125th letter, is 24 * 5 + 4 = 4 past 'q', that
// is 'u'.
QString letters(int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text.append(QChar(u'a' + i % 26));
    return text;
}

} // namespace

// Lets QTest store an Action in a data column.
Q_DECLARE_METATYPE(Action)

class TestMessageTextBox final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void limit_data();
    void limit();
    void textReadsBackWithCrLf_data();
    void textReadsBackWithCrLf();
    void fullBoxStillEdits();
    void wrapsWithoutScrollBars();

private:
    std::unique_ptr<WindowFixture> m_fixture;
    MessageTextBox *m_box = nullptr;
};

// Runs before each row too, so no text, selection or undo step carries over from the row before.
void TestMessageTextBox::init()
{
    m_fixture = std::make_unique<WindowFixture>();
    QVERIFY(m_fixture->showActive());
    m_box = m_fixture->find<MessageTextBox>("txtMsg");
    m_box->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), m_box);
}

// The box goes with its window, so m_box must not be used again until init has set it.
void TestMessageTextBox::cleanup() { m_fixture.reset(); }

void TestMessageTextBox::limit_data()
{
    QTest::addColumn<QString>("initial");
    QTest::addColumn<bool>("selectAll");
    QTest::addColumn<Action>("action");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    QTest::newRow("125th character typed") << letters(124) << false << Action::Type << "z" << letters(124) + u'z';
    QTest::newRow("126th character refused") << letters(125) << false << Action::Type << "z" << letters(125);
    // 123 letters and the two places of a break make exactly 125.
    QTest::newRow("Enter fits in two") << letters(123) << false << Action::Enter << ""
                                       << letters(123) + QStringLiteral("\r\n");
    // One place is left and a break needs two. It is refused whole, so no half of a CR LF gets in.
    QTest::newRow("Enter refused with one left") << letters(124) << false << Action::Enter << "" << letters(124);
    QTest::newRow("Shift+Enter is a plain break") << "ab" << false << Action::ShiftEnter << ""
                                                  << "ab\r\n";
    // The selected text is about to go, so its 125 places count as free for the new character.
    QTest::newRow("typed over a selection in a full box") << letters(125) << true << Action::Type << "z"
                                                          << "z";
    QTest::newRow("paste cut to fit") << letters(120) << false << Action::Paste << "0123456789"
                                      << letters(120) + QStringLiteral("01234");
    // After "abc" the length is 124 and the break does not fit. The paste ends there: "def" must
    // not move up to fill the last place.
    QTest::newRow("paste cut before a break that does not fit") << letters(121) << false << Action::Paste
                                                                << "abc\r\ndef" << letters(121) + QStringLiteral("abc");
    // The lone LF counts as two: 120 + 1 + 2 leaves room for "bc".
    QTest::newRow("paste keeps a break that fits") << letters(120) << false << Action::Paste << "a\nbcdef"
                                                   << letters(120) + QStringLiteral("a\r\nbc");
    QTest::newRow("paste into a full box refused") << letters(125) << false << Action::Paste << "x" << letters(125);
    // The 156 pasted letters replace the selection and are cut to 125.
    QTest::newRow("paste over everything") << letters(125) << true << Action::Paste << letters(26).repeated(6)
                                           << letters(26).repeated(6).left(125);
    // The character takes two UTF-16 units and one place is left, so nothing is inserted rather
    // than half a pair.
    QTest::newRow("paste never splits a pair") << letters(124) << false << Action::Paste
                                               << QString::fromUcs4(U"\U0001F600", 1) << letters(124);
    QTest::newRow("composed text cut to fit") << letters(123) << false << Action::Compose << "xyz"
                                              << letters(123) + QStringLiteral("xy");
}

void TestMessageTextBox::limit()
{
    QFETCH(QString, initial);
    QFETCH(bool, selectAll);
    QFETCH(Action, action);
    QFETCH(QString, input);
    QFETCH(QString, expected);

    m_box->setText(initial);
    // The input is meant to follow the initial text, so the cursor goes to its end first.
    m_box->moveCursor(QTextCursor::End);
    if (selectAll)
        m_box->selectAll();
    switch (action) {
    case Action::Type:
        QTest::keyClicks(m_box, input);
        break;
    case Action::Enter:
        QTest::keyClick(m_box, Qt::Key_Return);
        break;
    case Action::ShiftEnter:
        QTest::keyClick(m_box, Qt::Key_Return, Qt::ShiftModifier);
        break;
    case Action::Paste:
        QGuiApplication::clipboard()->setText(input);
        QTest::keyClick(m_box, Qt::Key_V, Qt::ControlModifier);
        break;
    // An input method commits its text in an event of its own, without key presses, so a limit
    // kept in the key handling alone would miss it.
    case Action::Compose: {
        QInputMethodEvent compose;
        compose.setCommitString(input);
        QApplication::sendEvent(m_box, &compose);
        break;
    }
    }
    QCOMPARE(m_box->text(), expected);
    QVERIFY(MessageTextBox::countedLength(m_box->text()) <= 125);
}

void TestMessageTextBox::textReadsBackWithCrLf_data()
{
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("read");

    QTest::newRow("CR LF") << "one\r\ntwo\r\n\r\nthree"
                           << "one\r\ntwo\r\n\r\nthree";
    QTest::newRow("LF alone") << "one\ntwo"
                              << "one\r\ntwo";
    QTest::newRow("CR alone") << "one\rtwo"
                              << "one\r\ntwo";
    QTest::newRow("trailing break") << "one\r\n"
                                    << "one\r\n";
    // Qt's toPlainText() turns U+00A0 into an ordinary space, so text() cannot simply return that.
    QTest::newRow("no-break space kept") << QStringLiteral("a\u00A0b") << QStringLiteral("a\u00A0b");
    QTest::newRow("blanks and tabs kept") << "  \t x \t "
                                          << "  \t x \t ";
    QTest::newRow("cut at the limit") << letters(200) << letters(125);
    // As with a paste, the text ends before the break that does not fit, and the "z" behind it is
    // dropped as well.
    QTest::newRow("cut before a break at the limit") << letters(124) + QStringLiteral("\r\nz") << letters(124);
}

void TestMessageTextBox::textReadsBackWithCrLf()
{
    QFETCH(QString, written);
    QFETCH(QString, read);
    m_box->setText(written);
    QCOMPARE(m_box->text(), read);
}

// Refusing input at the limit must not refuse the keys that remove, select or cut text.
void TestMessageTextBox::fullBoxStillEdits()
{
    m_box->setText(letters(125));
    m_box->moveCursor(QTextCursor::End);
    QTest::keyClick(m_box, Qt::Key_Backspace);
    QCOMPARE(m_box->text(), letters(124));
    QTest::keyClicks(m_box, QStringLiteral("z"));
    QTest::keyClick(m_box, Qt::Key_A, Qt::ControlModifier);
    // selectedText() gives breaks as U+2029; this text is a single line, so it can be compared
    // directly.
    QCOMPARE(m_box->textCursor().selectedText(), letters(124) + u'z');
    QTest::keyClick(m_box, Qt::Key_X, Qt::ControlModifier);
    QCOMPARE(m_box->text(), QString());
    QCOMPARE(QGuiApplication::clipboard()->text(), letters(124) + u'z');
}

void TestMessageTextBox::wrapsWithoutScrollBars()
{
    QCOMPARE(m_box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(m_box->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(m_box->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(m_box->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);

    // A long sentence is broken between its words, not inside them.
    m_box->setText(QStringLiteral("Sending a short message to a friend with several words in it"));
    QTextBlock block = m_box->document()->firstBlock();
    // The lines exist once the layout has run, so their number is polled.
    QTRY_VERIFY(block.layout()->lineCount() > 1);
    const QTextLine first = block.layout()->lineAt(0);
    const QString firstLine = block.text().mid(first.textStart(), first.textLength());
    // The blank at which a line is broken stays at its end, so a line that ends in a letter was
    // cut inside a word.
    QVERIFY2(firstLine.endsWith(u' '), qPrintable(firstLine));
    QVERIFY(!m_box->verticalScrollBar()->isVisible());

    // Comes last because the focus leaves the box. Tab has to move on to the button and leave no
    // tab character behind.
    QTest::keyClick(m_box, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("btnSend"));
    QVERIFY(!m_box->text().contains(u'\t'));
}

QTEST_MAIN(TestMessageTextBox)
#include "TestMessageTextBox.moc"
