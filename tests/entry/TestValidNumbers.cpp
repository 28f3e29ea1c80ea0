/*
 * Tests ValidNumbers, which filters a key code in place: a code that passes is left as it was, and
 * a refused one becomes 0. A table names the notable codes and the edges of each range, and a loop
 * then covers all codes from 0 to 32767.
 */
#include "entry/KeyFilter.h"

#include <QTest>

using koratel::ValidNumbers;

class TestValidNumbers final : public QObject
{
    Q_OBJECT

private slots:
    void filter_data();
    void filter();
    void everyPositiveCode();
};

void TestValidNumbers::filter_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("passes");

    // Zero looks the same passed or refused, since refusal also writes 0.
    QTest::newRow("zero") << 0 << true;
    QTest::newRow("Ctrl+A") << 1 << true;
    QTest::newRow("Ctrl+C") << 3 << true;
    QTest::newRow("backspace") << 8 << true;
    QTest::newRow("tab") << 9 << true;
    QTest::newRow("enter") << 13 << true;
    QTest::newRow("Ctrl+V") << 22 << true;
    QTest::newRow("Ctrl+X") << 24 << true;
    QTest::newRow("Ctrl+Z") << 26 << true;
    QTest::newRow("escape") << 27 << false;
    QTest::newRow("space") << 32 << false;
    QTest::newRow("plus") << 43 << false;
    QTest::newRow("minus") << 45 << false;
    QTest::newRow("slash, below the digits") << 47 << false;
    QTest::newRow("0") << 48 << true;
    QTest::newRow("5") << 53 << true;
    QTest::newRow("9") << 57 << true;
    QTest::newRow("colon, above the digits") << 58 << false;
    QTest::newRow("A") << 65 << false;
    QTest::newRow("z") << 122 << false;
    QTest::newRow("DEL") << 127 << false;
    // 0x0660 is a digit in Unicode, but only codes 48 to 57 count as digits here.
    QTest::newRow("Arabic-Indic digit zero") << 0x0660 << false;
    QTest::newRow("largest code") << 32767 << false;
    // Negative codes pass unchanged, and the loop below does not reach them, so these two rows
    // alone cover them.
    QTest::newRow("minus one") << -1 << true;
    QTest::newRow("most negative") << -32768 << true;
}

void TestValidNumbers::filter()
{
    QFETCH(int, code);
    QFETCH(bool, passes);

    qint16 key = static_cast<qint16>(code);
    ValidNumbers(key);
    QCOMPARE(key, passes ? static_cast<qint16>(code) : qint16(0));
}

// The net rule over the whole positive range: at most 26, or a digit.
void TestValidNumbers::everyPositiveCode()
{
    // The counter is an int because a qint16 could never exceed 32767 and end the loop.
    for (int code = 0; code <= 32767; ++code) {
        qint16 key = static_cast<qint16>(code);
        ValidNumbers(key);
        const bool passes = code <= 26 || (code >= '0' && code <= '9');
        // QFAIL leaves at the first mismatch and names the code, which a plain comparison inside
        // the loop would not show.
        if (key != (passes ? code : 0))
            QFAIL(qPrintable(QStringLiteral("code %1 came back as %2").arg(code).arg(key)));
    }
}

QTEST_GUILESS_MAIN(TestValidNumbers)
#include "TestValidNumbers.moc"
