/*
 * Feeds single key presses (key, modifiers and typed text) to keyAsciiCodes and compares what
 * comes back with a table of expected codes. Each row of codes_data becomes one run of codes. Two
 * outcomes that look alike are kept apart: a dropped press returns no value, while a press that
 * raises nothing returns an empty list. Where rows share a key or a text, the difference between
 * them shows which argument decides the outcome.
 */
#include "entry/KeyCodes.h"

#include <QTest>

using koratel::keyAsciiCodes;

using Codes = QList<int>;

class TestKeyCodes final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds the table by name: the function that fills it must be called like the test
    // plus "_data", so rename both together.
    void codes_data();
    void codes();
};

void TestKeyCodes::codes_data()
{
    // Every row must stream its values in this column order and with exactly these types. That is
    // why keys are wrapped in int() and the modifiers come from typed constants: a bare
    // Qt::NoModifier is a Qt::KeyboardModifier, not the flags type of the column.
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("dropped");
    QTest::addColumn<Codes>("codes");

    const Qt::KeyboardModifiers none = Qt::NoModifier;
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    const QString nothing;

    QTest::newRow("a digit") << int(Qt::Key_5) << none << QStringLiteral("5") << false << Codes{'5'};
    QTest::newRow("a letter is its own code") << int(Qt::Key_A) << none << QStringLiteral("a") << false << Codes{'a'};
    QTest::newRow("several characters in one press, in order")
        << int(Qt::Key_unknown) << none << QStringLiteral("1a2") << false << Codes{'1', 'a', '2'};
    QTest::newRow("Ctrl+A as its control code") << int(Qt::Key_A) << ctrl << QStringLiteral("\x01") << false << Codes{1};
    // The same code is expected whether the text holds the control character or the letter: 'a' is
    // 97, and 97 - 96 = 1.
    QTest::newRow("Ctrl+A handed over as the plain letter") << int(Qt::Key_A) << ctrl << QStringLiteral("a") << false
                                                            << Codes{1};
    // Capitals count from 64, so 'V' gives 86 - 64 = 22. The parentheses are needed because <<
    // binds tighter than |.
    QTest::newRow("Ctrl+Shift+V handed over as the capital") << int(Qt::Key_V) << (ctrl | Qt::ShiftModifier)
                                                             << QStringLiteral("V") << false << Codes{22};
    // AltGr is Ctrl+Alt on some keyboards: the letter it types is a letter.
    QTest::newRow("Ctrl+Alt with a letter types the letter") << int(Qt::Key_E) << (ctrl | Qt::AltModifier)
                                                             << QStringLiteral("e") << false << Codes{'e'};
    // Alt with a character goes to the window's access keys, claimed or not, and never into the box.
    const Qt::KeyboardModifiers alt = Qt::AltModifier;
    QTest::newRow("Alt with a digit is dropped") << int(Qt::Key_1) << alt << QStringLiteral("1") << true << Codes{};
    QTest::newRow("Alt with a letter is dropped") << int(Qt::Key_S) << alt << QStringLiteral("s") << true << Codes{};
    QTest::newRow("Alt+Shift with a capital is dropped") << int(Qt::Key_Q) << (alt | Qt::ShiftModifier)
                                                         << QStringLiteral("Q") << true << Codes{};
    QTest::newRow("Alt with a space is dropped") << int(Qt::Key_Space) << alt << QStringLiteral(" ") << true << Codes{};
    // Alt drops printable characters, but Backspace carries control character 8, which still gets
    // through.
    QTest::newRow("Alt with Backspace still raises 8") << int(Qt::Key_Backspace) << alt << QStringLiteral("\b") << false
                                                       << Codes{8};
    QTest::newRow("Alt with an arrow raises nothing") << int(Qt::Key_Left) << alt << nothing << false << Codes{};
    QTest::newRow("Ctrl+Alt with a digit types the digit") << int(Qt::Key_2) << (ctrl | Qt::AltModifier)
                                                           << QStringLiteral("2") << false << Codes{'2'};
    QTest::newRow("Ctrl with a digit keeps the digit") << int(Qt::Key_1) << ctrl << QStringLiteral("1") << false << Codes{'1'};
    // Only Ctrl with an ASCII letter folds to a control code; U+00E9 stays 233.
    QTest::newRow("Ctrl with a non-ASCII letter keeps it") << int(Qt::Key_unknown) << ctrl << QStringLiteral("\u00e9") << false
                                                           << Codes{0xE9};
    QTest::newRow("Backspace raises 8") << int(Qt::Key_Backspace) << none << QStringLiteral("\b") << false << Codes{8};
    QTest::newRow("Return raises 13") << int(Qt::Key_Return) << none << QStringLiteral("\r") << false << Codes{13};
    QTest::newRow("Escape raises 27") << int(Qt::Key_Escape) << none << QStringLiteral("\x1b") << false << Codes{27};
    QTest::newRow("Tab raises 9") << int(Qt::Key_Tab) << none << QStringLiteral("\t") << false << Codes{9};
    // Text alone can't settle this case: U+007F from the Delete key gives an empty list, yet the
    // same text under an unknown key gives 127 in a later row.
    QTest::newRow("Delete as U+007F raises nothing") << int(Qt::Key_Delete) << none << QStringLiteral("\x7f") << false
                                                     << Codes{};
    QTest::newRow("Delete with no text raises nothing") << int(Qt::Key_Delete) << none << nothing << false << Codes{};
    // 0xF702 is 63234, above the 32767 limit, so a range check on the text alone would drop the
    // press. The expected result is an empty list instead, which makes the key matter here.
    QTest::newRow("an arrow in the private-use range raises nothing")
        << int(Qt::Key_Left) << none << QString(QChar(0xF702)) << false << Codes{};
    QTest::newRow("Home raises nothing") << int(Qt::Key_Home) << none << nothing << false << Codes{};
    QTest::newRow("a function key with a character raises nothing")
        << int(Qt::Key_F5) << none << QString(QChar(0xF708)) << false << Codes{};
    QTest::newRow("typed U+007F is its own code") << int(Qt::Key_unknown) << none << QStringLiteral("\x7f") << false
                                                  << Codes{127};
    QTest::newRow("largest code that fits") << int(Qt::Key_unknown) << none << QString(QChar(0x7FFF)) << false
                                            << Codes{0x7FFF};
    QTest::newRow("code 32768 does not fit") << int(Qt::Key_unknown) << none << QString(QChar(0x8000)) << true << Codes{};
    // In a QString this character is the surrogate pair 0xD835 0xDFCE, both units above 0x7FFF.
    // The 1 passed to fromUcs4 counts code points, not UTF-16 units.
    QTest::newRow("a character past 16 bits does not fit")
        << int(Qt::Key_unknown) << none << QString::fromUcs4(U"\U0001D7CE", 1) << true << Codes{};
    // A string holding one null character has length 1, unlike the empty text of the arrow and
    // Home rows, so it is dropped rather than raising nothing.
    QTest::newRow("code 0 does not fit") << int(Qt::Key_unknown) << none << QString(QChar(0)) << true << Codes{};
    // No partial result is allowed: the leading "1" would give 49 by itself, but it is lost with
    // the rest.
    QTest::newRow("one character that does not fit drops the whole press")
        << int(Qt::Key_unknown) << none << (QStringLiteral("1") + QChar(0x8000)) << true << Codes{};
}

void TestKeyCodes::codes()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QString, text);
    QFETCH(bool, dropped);
    QFETCH(Codes, codes);

    const auto result = keyAsciiCodes(key, modifiers, text);
    QCOMPARE(!result.has_value(), dropped);
    // A dropped press has no list to dereference, so the codes column of such a row is never
    // compared; its Codes{} is only there to fill the column.
    if (!result)
        return;
    // Copied into a list of int because QCOMPARE needs the same type on both sides.
    Codes actual;
    for (qint16 code : *result)
        actual.append(code);
    QCOMPARE(actual, codes);
}

QTEST_GUILESS_MAIN(TestKeyCodes)
#include "TestKeyCodes.moc"
