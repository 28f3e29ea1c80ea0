/*
 * Runs sanitizeRange, sanitizeEmail and hardWrapped on tables of strings and compares what each
 * returns with the text a form should send. Qt Test calls a slot ending in _data first, then the
 * slot of the same name without the suffix once per row. Columns are fetched by name and type, so
 * an addColumn and its QFETCH must change together. Rows share no state, so they can be added or
 * reordered freely.
 */
#include "gateway/browser/internal/FormValues.h"

#include <QTest>

using namespace koratel;

// The values a control sends that differ from what the page wrote: range inputs kept within their
// bounds and on their step, email lists, and textareas that wrap their text when sent.
class TestFormValues final : public QObject
{
    Q_OBJECT

private slots:
    void range_data();
    void range();
    void email_data();
    void email();
    void hardWrap_data();
    void hardWrap();
};

void TestFormValues::range_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("min");
    QTest::addColumn<QString>("max");
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("valueAttribute");
    QTest::addColumn<QString>("sent");

    // Stands for an attribute that the row leaves out. The expected values then follow from the
    // defaults: min 0, max 100, step 1.
    const QString none;
    QTest::newRow("inside the defaults") << "42" << none << none << none << none << "42";
    QTest::newRow("above max") << "50"
                               << "0"
                               << "10" << none << none << "10";
    QTest::newRow("below min") << "-3"
                               << "5"
                               << "10" << none << none << "5";
    // Text that is not a number is replaced by the middle of the bounds: (0 + 20) / 2 = 10.
    QTest::newRow("no number: halfway") << "bad"
                                        << "0"
                                        << "20" << none << none << "10";
    QTest::newRow("empty: halfway of the defaults") << "" << none << none << none << none << "50";
    // The middle of 0 and 5 is 2.5, which is off the default step of 1; the tie goes up to 3.
    QTest::newRow("halfway between odd bounds, rounded onto the step") << ""
                                                                       << "0"
                                                                       << "5" << none << none << "3";
    // With the bounds reversed min wins, so 7 becomes 10 and not 0.
    QTest::newRow("max below min is min") << "7"
                                          << "10"
                                          << "0" << none << none << "10";
    QTest::newRow("nearest step below") << "44"
                                        << "0"
                                        << "100"
                                        << "10" << none << "40";
    QTest::newRow("nearest step above") << "46"
                                        << "0"
                                        << "100"
                                        << "10" << none << "50";
    QTest::newRow("halfway between steps goes up") << "45"
                                                   << "0"
                                                   << "100"
                                                   << "10" << none << "50";
    // The steps from 3 are 3, 8, 13 and so on; 7 is 1 away from 8 and 4 away from 3. Counted from
    // 0 it would have given 5.
    QTest::newRow("step counted from min") << "7"
                                           << "3"
                                           << "100"
                                           << "5" << none << "8";
    // With no min the value attribute is the origin, so 44 is itself on a step. Counted from 0 it
    // would become 40.
    QTest::newRow("step counted from the value attribute without min") << "44" << none << none << "10"
                                                                       << "44"
                                                                       << "44";
    // The step nearest to 99 is 100, but that passes max, so the last step inside the bounds is
    // sent.
    QTest::newRow("upper step beyond max falls back below") << "99"
                                                            << "0"
                                                            << "99"
                                                            << "10" << none << "90";
    QTest::newRow("fractional step") << "1.3"
                                     << "1"
                                     << "2"
                                     << "0.5" << none << "1.5";
    // In binary floating point 3 * 0.1 comes out as 0.30000000000000004; the text sent must still
    // be "0.3".
    QTest::newRow("tenths keep their digits") << "0.29"
                                              << "0"
                                              << "1"
                                              << "0.1" << none << "0.3";
    QTest::newRow("step any keeps the value") << "12.345"
                                              << "0"
                                              << "100"
                                              << "any" << none << "12.345";
    // A negative step counts as the default of 1, so 4.6 goes to 5; steps of 2 would have given 4.
    QTest::newRow("invalid step is one") << "4.6"
                                         << "0"
                                         << "10"
                                         << "-2" << none << "5";
    QTest::newRow("exponent form") << "1e1"
                                   << "0"
                                   << "100" << none << none << "10";
    // Rounding goes to the nearest step on the negative side too: -7.4 is 0.4 from -7 and 0.6 from
    // -8.
    QTest::newRow("negative bounds") << "-7.4"
                                     << "-10"
                                     << "-1" << none << none << "-7";
}

void TestFormValues::range()
{
    QFETCH(QString, value);
    QFETCH(QString, min);
    QFETCH(QString, max);
    QFETCH(QString, step);
    QFETCH(QString, valueAttribute);
    QFETCH(QString, sent);
    // All five arguments are strings, so a swapped pair still compiles and shows only as failing
    // rows.
    QCOMPARE(sanitizeRange(value, min, max, step, valueAttribute), sent);
}

void TestFormValues::email_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("multiple");
    QTest::addColumn<QString>("sent");
    QTest::newRow("single trimmed") << " a@b.test \n"
                                    << false << "a@b.test";
    // Without multiple a comma is ordinary text, so only the two ends are trimmed.
    QTest::newRow("single keeps inner commas and spaces") << " a@b.test , c@d.test " << false << "a@b.test , c@d.test";
    QTest::newRow("multiple, each trimmed")
        << " a@b.test , c@d.test,\te@f.test " << true << "a@b.test,c@d.test,e@f.test";
    // The blank middle entry and the one after the last comma shrink to nothing, but their commas
    // stay, so the number of entries does not change.
    QTest::newRow("multiple keeps empty entries") << "a@b.test, ,c@d.test," << true << "a@b.test,,c@d.test,";
    // Line breaks go from inside an entry as well, where trimming alone would leave them.
    QTest::newRow("multiple drops line breaks") << "a@b.\ntest,\r\nc@d.test" << true << "a@b.test,c@d.test";
    QTest::newRow("multiple of nothing") << "  " << true << "";
}

void TestFormValues::email()
{
    QFETCH(QString, value);
    QFETCH(bool, multiple);
    QFETCH(QString, sent);
    QCOMPARE(sanitizeEmail(value, multiple), sent);
}

void TestFormValues::hardWrap_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("cols");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("sent");
    // Rows of 1 with text of several lines: the width is cols, as beside a scrollbar.
    QTest::newRow("fits") << "short text" << 10 << 1 << "short text";
    // "the office," would take 11 columns, so the line breaks after "the ". The space before a
    // break stays at the end of its line.
    QTest::newRow("breaks after the space that ends a word")
        << "Sent with love from the office, have a good day" << 10 << 1
        << "Sent with \nlove from \nthe \noffice, \nhave a \ngood day";
    // "aaaa bbbbb" fills the 10 columns exactly; the space after it may hang past the edge without
    // moving the word.
    QTest::newRow("a word that reaches the column keeps its space")
        << "aaaa bbbbb cc dd" << 10 << 1 << "aaaa bbbbb \ncc dd";
    QTest::newRow("a word longer than a line is cut")
        << QString(46, u'a') << 20 << 1 << QString(20, u'a') + u'\n' + QString(20, u'a') + u'\n' + QString(6, u'a');
    // The long word does not fill up the line behind "ab "; it moves down whole and is then cut
    // into 10 and 2.
    QTest::newRow("a long word after a short one starts its own line")
        << "ab cccccccccccc" << 10 << 1 << "ab \ncccccccccc\ncc";
    QTest::newRow("spaces at a break stay on the line") << "aaaa     bbbb" << 5 << 1 << "aaaa     \nbbbb";
    // Spaces past the column cause a break only when a word follows them.
    QTest::newRow("trailing spaces do not force a break") << "abcde   " << 5 << 1 << "abcde   ";
    // The column count restarts at the page's own break, and "four five" needs 9 columns, so
    // "five" moves down.
    QTest::newRow("the page's own line breaks start over")
        << "one two three\nfour five six" << 8 << 1 << "one two \nthree\nfour \nfive six";
    QTest::newRow("empty lines kept") << "a\n\nb\n"
                                      << 3 << 1 << "a\n\nb\n";
    QTest::newRow("leading spaces are a break before a long word") << "   abcdefgh" << 4 << 1 << "   \nabcd\nefgh";
    // Text that fits in rows lines needs no scrollbar, and one character more fits on each.
    QTest::newRow("no scrollbar: one column more") << "aaaa bbbbbb cc" << 10 << 2 << "aaaa bbbbbb \ncc";
    // At 11 columns the 13 letters take two lines, which is within rows, so the wider width holds.
    QTest::newRow("no scrollbar: a long word cut one later") << "aaaaaaaaaaaaa" << 10 << 2 << "aaaaaaaaaaa\naa";
    // At 11 columns this text needs three lines, more than the two rows, so it is wrapped again
    // from the start at 10 columns and ends up with four.
    QTest::newRow("scrollbar once the wider lines pass rows")
        << "aaaa bbbbbb cc dddd eeeeee ff" << 10 << 2 << "aaaa \nbbbbbb cc \ndddd \neeeeee ff";
}

void TestFormValues::hardWrap()
{
    QFETCH(QString, text);
    QFETCH(int, cols);
    QFETCH(int, rows);
    QFETCH(QString, sent);
    QCOMPARE(hardWrapped(text, cols, rows), sent);
}

// The guiless main creates a QCoreApplication, so no display is needed. The moc file has to be
// included below because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestFormValues)
#include "TestFormValues.moc"
