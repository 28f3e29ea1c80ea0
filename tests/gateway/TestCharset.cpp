/*
 * Checks the charset functions directly, without a browser or a server: label lookup, page
 * decoding and text encoding. Each test is a table of rows and a short body that makes one call
 * and compares exact results. Decoding rows fix the order in which the sources of an encoding are
 * asked: byte order mark, Content-Type header, meta tag, then windows-1252. Encoding rows fix the
 * bytes for each character and the decimal reference written for a character that the encoding
 * lacks.
 */
#include "gateway/browser/internal/Charset.h"

#include <QTest>

using namespace koratel;

// Which encoding a page is read in, and how a submission's texts are written out.
class TestCharset final : public QObject
{
    Q_OBJECT

private slots:
    void labels_data();
    void labels();
    void decodePage_data();
    void decodePage();
    void encode_data();
    void encode();
};

void TestCharset::labels_data()
{
    QTest::addColumn<QByteArray>("label");
    QTest::addColumn<QByteArray>("encoding");
    QTest::newRow("utf-8") << QByteArray("utf-8") << QByteArray("UTF-8");
    // Case is ignored and blanks at either end are trimmed; a blank inside the label, as in "utf
    // 8" below, makes it unknown.
    QTest::newRow("case and blanks") << QByteArray(" \tUtF8 \n") << QByteArray("UTF-8");
    // As on the web, the labels of Latin-1 and ASCII select windows-1252, its superset with
    // printable characters at 80 to 9F.
    QTest::newRow("latin1 is windows-1252") << QByteArray("latin1") << QByteArray("windows-1252");
    QTest::newRow("ISO-8859-1 is windows-1252") << QByteArray("ISO-8859-1") << QByteArray("windows-1252");
    QTest::newRow("us-ascii is windows-1252") << QByteArray("us-ascii") << QByteArray("windows-1252");
    QTest::newRow("ISO-8859-9 is windows-1254") << QByteArray("iso-8859-9") << QByteArray("windows-1254");
    QTest::newRow("cp1251") << QByteArray("cp1251") << QByteArray("windows-1251");
    QTest::newRow("latin2") << QByteArray("latin2") << QByteArray("ISO-8859-2");
    QTest::newRow("iso-8859-15") << QByteArray("ISO_8859-15") << QByteArray("ISO-8859-15");
    QTest::newRow("koi8") << QByteArray("koi8") << QByteArray("KOI8-R");
    QTest::newRow("sjis") << QByteArray("sjis") << QByteArray("Shift_JIS");
    QTest::newRow("utf-16 is little-endian") << QByteArray("utf-16") << QByteArray("UTF-16LE");
    // An unknown label gives an empty name, which is how a caller tells it from a known one.
    QTest::newRow("unknown") << QByteArray("utf-7") << QByteArray();
    QTest::newRow("empty") << QByteArray("") << QByteArray();
    QTest::newRow("inner blank") << QByteArray("utf 8") << QByteArray();
    QTest::newRow("very long") << QByteArray(100, 'a') << QByteArray();
}

void TestCharset::labels()
{
    QFETCH(QByteArray, label);
    QFETCH(QByteArray, encoding);
    QCOMPARE(charset::encodingForLabel(label), encoding);
}

void TestCharset::decodePage_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QString>("text");

    const QString cafe = QStringLiteral("caf\u00e9");
    QTest::newRow("UTF-8 from the header") << QByteArray("caf\xC3\xA9") << QByteArray("text/html; charset=UTF-8") << QByteArray("UTF-8") << cafe;
    QTest::newRow("quoted charset") << QByteArray("caf\xC3\xA9") << QByteArray("text/html;charset=\"utf-8\"") << QByteArray("UTF-8") << cafe;
    // Byte 80 is the euro sign in windows-1252, so this row also tells the fallback apart from
    // real ISO-8859-1, where 80 is a control character.
    QTest::newRow("windows-1252 when nothing says") << QByteArray("caf\xE9 \x80") << QByteArray("text/html") << QByteArray("windows-1252")
                                                    << QStringLiteral("caf\u00e9 \u20ac");
    QTest::newRow("ISO-8859-1 header reads as windows-1252") << QByteArray("\x80\x93") << QByteArray("text/html; charset=iso-8859-1")
                                                             << QByteArray("windows-1252") << QStringLiteral("\u20ac\u201c");
    // The tag only selects the encoding and stays in the decoded text; B1 is U+0105 in ISO-8859-2
    // but a plus-minus sign in windows-1252.
    QTest::newRow("meta charset") << QByteArray("<meta charset=\"iso-8859-2\">\xB1") << QByteArray("text/html") << QByteArray("ISO-8859-2")
                                  << QStringLiteral("<meta charset=\"iso-8859-2\">\u0105");
    QTest::newRow("meta http-equiv") << QByteArray("<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=windows-1251'>\xE0")
                                     << QByteArray() << QByteArray("windows-1251")
                                     << QStringLiteral("<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=windows-1251'>\u0430");
    // A content attribute counts only beside http-equiv=Content-Type, so the koi8-r given here is
    // passed over and the fallback applies.
    QTest::newRow("meta content without http-equiv is ignored") << QByteArray("<meta content='text/html; charset=koi8-r'>") << QByteArray()
                                                                << QByteArray("windows-1252") << QStringLiteral("<meta content='text/html; charset=koi8-r'>");
    QTest::newRow("meta inside a comment is ignored") << QByteArray("<!-- <meta charset=utf-8> -->") << QByteArray() << QByteArray("windows-1252")
                                                      << QStringLiteral("<!-- <meta charset=utf-8> -->");
    // The blanks fill the whole 1024 bytes that are searched for a declaration, so the tag starts
    // just past the end.
    QTest::newRow("meta after 1024 bytes is not seen") << QByteArray(1024, ' ') + "<meta charset=utf-8>" << QByteArray() << QByteArray("windows-1252")
                                                       << QString(1024, u' ') + QStringLiteral("<meta charset=utf-8>");
    // The search has to step over quoted attribute values as a parser would; a plain search for
    // "<meta" would find this one.
    QTest::newRow("meta in an attribute value is not seen") << QByteArray("<a title='<meta charset=utf-8>'>") << QByteArray()
                                                            << QByteArray("windows-1252") << QStringLiteral("<a title='<meta charset=utf-8>'>");
    // A tag that could be read byte by byte as ASCII cannot be in a UTF-16 page, so such a
    // declaration is taken as UTF-8.
    QTest::newRow("meta utf-16 means UTF-8") << QByteArray("<meta charset=utf-16>\xC3\xA9") << QByteArray() << QByteArray("UTF-8")
                                             << QStringLiteral("<meta charset=utf-16>\u00e9");
    QTest::newRow("header wins over meta") << QByteArray("<meta charset=utf-8>\xE9") << QByteArray("text/html; charset=windows-1252")
                                           << QByteArray("windows-1252") << QStringLiteral("<meta charset=utf-8>\u00e9");
    // An unknown charset in the header counts as none given, so the search goes on to the meta tag
    // instead of stopping at the fallback.
    QTest::newRow("unknown header charset falls to meta") << QByteArray("<meta charset=utf-8>\xC3\xA9") << QByteArray("text/html; charset=bogus")
                                                          << QByteArray("UTF-8") << QStringLiteral("<meta charset=utf-8>\u00e9");
    // The mark outranks even an explicit header, and its three bytes do not show up in the text.
    QTest::newRow("BOM wins over header") << QByteArray("\xEF\xBB\xBF\xC3\xA9") << QByteArray("text/html; charset=windows-1252") << QByteArray("UTF-8")
                                          << QStringLiteral("\u00e9");
    // The length is given because the literal holds zero bytes; without it the array would end at
    // the first one.
    QTest::newRow("UTF-16LE BOM") << QByteArray("\xFF\xFEh\0i\0", 6) << QByteArray() << QByteArray("UTF-16LE") << QStringLiteral("hi");
    QTest::newRow("UTF-16BE BOM") << QByteArray("\xFE\xFF\0h\0i", 6) << QByteArray() << QByteArray("UTF-16BE") << QStringLiteral("hi");
    // The literal is split before "b" because b is a hex digit and would otherwise be read as part
    // of the \xFF escape.
    QTest::newRow("invalid UTF-8 becomes U+FFFD") << QByteArray("a\xFF"
                                                                "b")
                                                  << QByteArray("text/html; charset=utf-8") << QByteArray("UTF-8")
                                                  << QStringLiteral("a\ufffdb");
    QTest::newRow("KOI8-R") << QByteArray("\xC1") << QByteArray("text/html; charset=koi8-r") << QByteArray("KOI8-R") << QStringLiteral("\u0430");
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray("windows-1252") << QString();
    // The quote and the tag never close, so no charset is taken from it even though "utf-8" is
    // there in full.
    QTest::newRow("unterminated meta") << QByteArray("<meta charset=\"utf-8") << QByteArray() << QByteArray("windows-1252")
                                       << QStringLiteral("<meta charset=\"utf-8");
}

void TestCharset::decodePage()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, encoding);
    QFETCH(QString, text);
    // One call returns both the encoding chosen and the text, so a row fails if either the choice
    // or the conversion is wrong.
    const charset::DecodedPage page = charset::decodePage(bytes, contentType);
    QCOMPARE(page.encoding, encoding);
    QCOMPARE(page.text, text);
}

void TestCharset::encode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("UTF-8") << QStringLiteral("\u00e9\u20ac") << QByteArray("UTF-8") << QByteArray("\xC3\xA9\xE2\x82\xAC");
    QTest::newRow("ASCII in windows-1252") << QStringLiteral("abc") << QByteArray("windows-1252") << QByteArray("abc");
    QTest::newRow("euro in windows-1252") << QStringLiteral("\u20ac\u00e9") << QByteArray("windows-1252") << QByteArray("\x80\xE9");
    // U+03A9 is 937 in decimal. The reference is written in ASCII bytes in place of the character,
    // and the text after it goes on as usual.
    QTest::newRow("outside windows-1252") << QStringLiteral("a\u03a9b") << QByteArray("windows-1252") << QByteArray("a&#937;b");
    // The character is a surrogate pair in the QString, yet it must give one reference to the
    // whole code point, 0x1F4A9 = 128169, not one for each half.
    QTest::newRow("astral outside windows-1252") << QStringLiteral("\U0001F4A9") << QByteArray("windows-1252") << QByteArray("&#128169;");
    // windows-1250 has no U+00E0. A converter with best-fit mapping would write a plain "a" and
    // silently change the text; a reference is wanted instead.
    QTest::newRow("no best fit") << QStringLiteral("\u00e0") << QByteArray("windows-1250") << QByteArray("&#224;");
    QTest::newRow("windows-1251") << QStringLiteral("\u0430\u00e9") << QByteArray("windows-1251") << QByteArray("\xE0&#233;");
    QTest::newRow("ISO-8859-2") << QStringLiteral("\u0105") << QByteArray("ISO-8859-2") << QByteArray("\xB1");
    QTest::newRow("KOI8-R") << QStringLiteral("\u0430") << QByteArray("KOI8-R") << QByteArray("\xC1");

    // The East Asian encoders, against the Encoding standard's indexes.
    const QByteArray jp = "ISO-2022-JP";
    QTest::newRow("ISO-2022-JP ASCII") << QStringLiteral("ok \\~") << jp << QByteArray("ok \\~");
    // ESC $ B switches to the two-byte set and ESC ( B back to ASCII. The three characters share
    // one switch, and the text must end in ASCII.
    QTest::newRow("ISO-2022-JP one switch for a run, back to ASCII at the end")
        << QStringLiteral("\u65e5\u672c\u8a9e") << jp << QByteArray("\x1B$BF|K\\8l\x1B(B");
    // U+00FC is not in the two-byte set. Its reference is ASCII text, so the encoder switches out
    // before it and in again for the next character; without that the digits would be read as
    // halves of pairs.
    QTest::newRow("ISO-2022-JP reference in ASCII, then the run goes on")
        << QStringLiteral("\u65e5\u00fc\u672c x") << jp << QByteArray("\x1B$BF|\x1B(B&#252;\x1B$BK\\\x1B(B x");
    // The encoding has no halfwidth katakana, so U+FF71, U+FF70 and U+FF9E are written as the
    // pairs of their fullwidth forms. The sound mark stays a character of its own.
    QTest::newRow("ISO-2022-JP halfwidth katakana as fullwidth")
        << QStringLiteral("\uff71\uff70\uff9e") << jp << QByteArray("\x1B$B%\"!<!+\x1B(B");
    QTest::newRow("ISO-2022-JP minus sign as fullwidth hyphen-minus")
        << QStringLiteral("\u2212") << jp << QByteArray("\x1B$B!]\x1B(B");
    // Each of these characters has more than one place in the index, and the lowest must be
    // chosen. U+2170 comes out as 7C 71, which is row 92.
    QTest::newRow("ISO-2022-JP first pointer of a duplicate, NEC and IBM rows")
        << QStringLiteral("\u2252\u2460\u2170") << jp << QByteArray("\x1B$B\"b-!|q\x1B(B");
    // ESC ( J selects Roman, where 5C is the yen sign and 7E the overline. "a" is the same in both
    // sets and causes no switch, but the backslash needs ASCII again. The text then already ends
    // in ASCII, so no closing escape follows.
    QTest::newRow("ISO-2022-JP yen sign and overline in Roman")
        << QStringLiteral("\u00a5a\u203e\\") << jp << QByteArray("\x1B(J\\a~\x1B(B\\");
    // These three control characters would be read back as switches of the character set. They are
    // reported as U+FFFD (65533) rather than by their own numbers, and the harmless "(J" after the
    // escape stays.
    QTest::newRow("ISO-2022-JP escape, shift out and shift in refused")
        << QStringLiteral("\x1b(J\x0e\x0f") << jp << QByteArray("&#65533;(J&#65533;&#65533;");
    // The same refusal in the middle of a two-byte run: the switch to ASCII has to come first,
    // then the reference.
    QTest::newRow("ISO-2022-JP escape after JIS X 0208")
        << QStringLiteral("\u65e5\x1b") << jp << QByteArray("\x1B$BF|\x1B(B&#65533;");
    QTest::newRow("ISO-2022-JP lacks what JIS X 0212 alone has")
        << QStringLiteral("\u4e02") << jp << QByteArray("&#19970;");
    // The yen sign and overline fall on the single bytes 5C and 7E, the minus sign becomes the
    // fullwidth pair 81 7C, and halfwidth katakana and U+0080 stay single bytes.
    QTest::newRow("Shift_JIS Yen sign, overline, minus sign and halfwidth katakana")
        << QStringLiteral("\u00a5\u203e\u2212\uff71\u0080") << QByteArray("Shift_JIS") << QByteArray("\x5C\x7E\x81\x7C\xB1\x80");
    // U+2170 is also found in rows 89 to 92; skipping them gives FA 40. The other two keep their
    // first places, 87 40 and 81 E0.
    QTest::newRow("Shift_JIS passes over the IBM rows 89 to 92, not NEC's")
        << QStringLiteral("\u2170\u2460\u2252") << QByteArray("Shift_JIS") << QByteArray("\xFA\x40\x87\x40\x81\xE0");
    QTest::newRow("Shift_JIS writes no private-use character")
        << QStringLiteral("\ue000\u65e5") << QByteArray("Shift_JIS") << QByteArray("&#57344;\x93\xFA");
    // Halfwidth katakana take the prefix byte 8E here, so U+FF71 is 8E B1 where Shift_JIS writes
    // B1 alone.
    QTest::newRow("EUC-JP Yen sign, overline, minus sign and halfwidth katakana")
        << QStringLiteral("\u00a5\u203e\u2212\uff71") << QByteArray("EUC-JP") << QByteArray("\x5C\x7E\xA1\xDD\x8E\xB1");
    // FC F1 is the 7C 71 of the ISO-2022-JP row with the high bit set on both bytes. U+0080 has no
    // single byte here, unlike in Shift_JIS.
    QTest::newRow("EUC-JP keeps the IBM rows and writes no JIS X 0212")
        << QStringLiteral("\u2170\u4e02\u0080") << QByteArray("EUC-JP") << QByteArray("\xFC\xF1&#19970;&#128;");
    QTest::newRow("Big5 HKSCS") << QStringLiteral("\u347a\U000200cc") << QByteArray("Big5") << QByteArray("\xFA\x68\xC8\x7A");
    // A few characters occur twice in the Big5 index and must use the later place, against the
    // usual rule of the first.
    QTest::newRow("Big5 last pointer of the six") << QStringLiteral("\u2550\u5341") << QByteArray("Big5") << QByteArray("\xF9\xF9\xA4\x51");
    QTest::newRow("Big5 writes no HKSCS pointer below A1 40")
        << QStringLiteral("\u00ca\U00020021") << QByteArray("Big5") << QByteArray("&#202;&#131105;");
    // Trail bytes run from 40 to 7E and go on at A1, so both trails here, A4 and E5, test the jump
    // over the gap.
    QTest::newRow("Big5 trail above 7E") << QStringLiteral("\u4e2d\u6587") << QByteArray("Big5") << QByteArray("\xA4\xA4\xA4\xE5");
    QTest::newRow("GBK private-use E5E5 is an error")
        << QStringLiteral("\ue5e5\u3000") << QByteArray("GBK") << QByteArray("&#58853;\xA1\xA1");
    // GBK writes the euro sign as the single byte 80, while gb18030 uses the pair A2 E3 (see
    // below); the two otherwise share their pairs.
    QTest::newRow("GBK euro") << QStringLiteral("\u20ac") << QByteArray("GBK") << QByteArray("\x80");
    QTest::newRow("GBK lacks four-byte characters")
        << QStringLiteral("\u00fc\U0001F600") << QByteArray("GBK") << QByteArray("\xA8\xB9&#128512;");
    // Two characters share one pair each time: U+FE10 and the private-use U+E78D both give A6 D9,
    // and U+9FBB and U+E864 both give FE A0.
    QTest::newRow("GBK pairs of 2022 and their private-use characters")
        << QStringLiteral("\ufe10\ue78d\ufe11\ufe12\u9fbb\ue864") << QByteArray("GBK")
        << QByteArray("\xA6\xD9\xA6\xD9\xA6\xDB\xA6\xDA\xFE\xA0\xFE\xA0");
    QTest::newRow("gb18030 euro as a pair") << QStringLiteral("\u20ac") << QByteArray("gb18030") << QByteArray("\xA2\xE3");
    QTest::newRow("gb18030 E5E5 is an error too") << QStringLiteral("\ue5e5") << QByteArray("gb18030") << QByteArray("&#58853;");
    // For U+1F600 the pointer is 189000 + 0xF600 = 251976. Divided by 12600, 1260 and 10 it leaves
    // 19, 9, 123 and 6, which added to 81, 30, 81 and 30 give 94 39 FC 36. The other three lie at
    // the ends of the ranges.
    QTest::newRow("gb18030 four bytes from the ranges")
        << QStringLiteral("\u0080\uffff\U0001F600\U0010FFFF") << QByteArray("gb18030")
        << QByteArray("\x81\x30\x81\x30\x84\x31\xA4\x39\x94\x39\xFC\x36\xE3\x32\x9A\x35");
    // U+E7C7 has a pointer of its own, 7457, outside the ranges. It splits into 0, 5, 115 and 7
    // and so gives 81 35 F4 37.
    QTest::newRow("gb18030 E7C7") << QStringLiteral("\ue7c7") << QByteArray("gb18030") << QByteArray("\x81\x35\xF4\x37");
}

void TestCharset::encode()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, encoding);
    QFETCH(QByteArray, bytes);
    QCOMPARE(charset::encode(text, encoding), bytes);
}

QTEST_GUILESS_MAIN(TestCharset)
#include "TestCharset.moc"
