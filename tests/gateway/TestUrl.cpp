/*
 * Feeds text to an address parser and compares either the serialized result or the refusal with
 * what a data row expects. Qt Test runs each test function once per row added by the function of
 * the same name ending in _data, so new cases usually need only a new row. Where a base is
 * involved it is parsed first and handed over by pointer; the encoding rows pass an encoding name
 * as a third argument. The last pair goes one step further and compares what a QUrl built from the
 * parsed address would send. The test functions share no state, so their order does not matter.
 */
#include "gateway/browser/Url.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace koratel;

// The address parser against the URL standard's own table (the rows whose base and result are
// http or https), then what that table does not cover: queries in a page's encoding, schemes we
// refuse, and what a QUrl made from an address keeps of it.
class TestUrl final : public QObject
{
    Q_OBJECT

private slots:
    void standardTable_data();
    void standardTable();
    void queryEncoding_data();
    void queryEncoding();
    void otherSchemesRefused_data();
    void otherSchemesRefused();
    void qtKeepsTheBytes_data();
    void qtKeepsTheBytes();
};

void TestUrl::standardTable_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("failure");
    QTest::addColumn<QByteArray>("href");

    QFile file(QStringLiteral(KORATEL_URL_TESTDATA));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    QJsonParseError error;
    const QJsonDocument table = QJsonDocument::fromJson(file.readAll(), &error);
    // Also false for valid JSON that holds an object instead of a list; the error text explains
    // only a failed parse.
    QVERIFY2(table.isArray(), qPrintable(error.errorString()));
    // The table must hold objects only: toObject turns anything else into an empty object, which
    // would become a row expecting empty input to parse to an empty href.
    for (const QJsonValue &row : table.array()) {
        const QJsonObject test = row.toObject();
        const QString input = test.value(u"input").toString();
        // A null or missing base reads as an empty string, which standardTable treats as no base.
        const QString base = test.value(u"base").toString();
        const QByteArray name
            = (input + QStringLiteral(" against ") + (base.isEmpty() ? QStringLiteral("nothing") : base)).toUtf8();
        // A missing "failure" reads as false. Rows that expect failure may lack an href, since
        // standardTable ignores it for them.
        QTest::newRow(name.constData()) << input << base << test.value(u"failure").toBool()
                                        << test.value(u"href").toString().toUtf8();
    }
}

void TestUrl::standardTable()
{
    QFETCH(QString, input);
    QFETCH(QString, base);
    QFETCH(bool, failure);
    QFETCH(QByteArray, href);

    // about:blank cannot be a base for anything, which is the same as having none.
    std::optional<Url> baseUrl;
    if (!base.isEmpty() && base != u"about:blank") {
        Result<Url> parsed = Url::parse(base);
        QVERIFY2(parsed, qPrintable(parsed.message()));
        // Copied out because parsed dies with this block, while the parse below needs a pointer to
        // a base that is still alive.
        baseUrl = *parsed;
    }
    const Result<Url> url = Url::parse(input, baseUrl ? &*baseUrl : nullptr);
    if (failure) {
        // The message shows what an unexpectedly accepted address became. Its condition keeps href
        // from being read out of a refused result.
        QVERIFY2(!url, url ? url->href().constData() : "");
        QVERIFY(!url.message().isEmpty());
    } else {
        QVERIFY2(url, qPrintable(url.message()));
        QCOMPARE(url->href(), href);
    }
}

void TestUrl::queryEncoding_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QByteArray>("href");

    const QString cafe = QStringLiteral("/gw/caf\u00e9?q=caf\u00e9#caf\u00e9");
    QTest::newRow("windows-1252 page: only the query in its encoding")
        << cafe << QByteArray("windows-1252") << QByteArray("http://gw.test/gw/caf%C3%A9?q=caf%E9#caf%C3%A9");
    QTest::newRow("UTF-8 page") << cafe << QByteArray("UTF-8")
                                << QByteArray("http://gw.test/gw/caf%C3%A9?q=caf%C3%A9#caf%C3%A9");
    QTest::newRow("UTF-16 page submits as UTF-8")
        << QStringLiteral("?q=\u00e9") << QByteArray("UTF-16LE") << QByteArray("http://gw.test/base/page?q=%C3%A9");
    // U+65E5 is 26085 in decimal, so the encoder writes &#26085; and then escapes its &, # and ;
    // as %26, %23 and %3B.
    QTest::newRow("character the encoding lacks becomes an escaped reference")
        << QStringLiteral("?q=\u65e5") << QByteArray("windows-1252")
        << QByteArray("http://gw.test/base/page?q=%26%2326085%3B");
    // Here the ampersand and semicolon come from the input, so they stay bare; only references
    // made by the encoder get them escaped.
    QTest::newRow("a reference written in the page stays as written")
        << QStringLiteral("?q=&%2326085;") << QByteArray("windows-1252")
        << QByteArray("http://gw.test/base/page?q=&%2326085;");
    QTest::newRow("Shift_JIS page") << QStringLiteral("?q=\u65e5") << QByteArray("Shift_JIS")
                                    << QByteArray("http://gw.test/base/page?q=%93%FA");
    // U+FEFF is 65279 and windows-1252 lacks it, hence the reference. Dropping it as a mark would
    // leave just "?=x".
    QTest::newRow("a leading zero-width no-break space is a character, not a byte order mark")
        << QStringLiteral("?\ufeff=x") << QByteArray("windows-1252")
        << QByteArray("http://gw.test/base/page?%26%2365279%3B=x");
    // ESC $ B (%1B$B) switches to two-byte Japanese and ESC ( B back to ASCII. U+00FC is not
    // encodable, so the encoder must leave Japanese before writing &#252; and enter it again for
    // the last character.
    QTest::newRow("ISO-2022-JP page: one encoder, the reference in ASCII")
        << QStringLiteral("?q=\u65e5\u00fc\u672c") << QByteArray("ISO-2022-JP")
        << QByteArray("http://gw.test/base/page?q=%1B$BF|%1B(B%26%23252%3B%1B$BK\\%1B(B");
    QTest::newRow("quote in a query is escaped, a lone percent is not")
        << QStringLiteral("/gw/submit?d='e'&p=100%zz%4") << QByteArray("UTF-8")
        << QByteArray("http://gw.test/gw/submit?d=%27e%27&p=100%zz%4");
}

void TestUrl::queryEncoding()
{
    QFETCH(QString, input);
    QFETCH(QByteArray, encoding);
    QFETCH(QByteArray, href);

    // Rows starting with "?" keep this path and replace only the query; rows starting with "/"
    // replace the path too.
    const Result<Url> base = Url::parse(u"http://gw.test/base/page");
    QVERIFY(base);
    const Result<Url> url = Url::parse(input, &*base, encoding);
    QVERIFY2(url, qPrintable(url.message()));
    QCOMPARE(url->href(), href);
}

void TestUrl::otherSchemesRefused_data()
{
    QTest::addColumn<QString>("input");
    QTest::newRow("javascript") << QStringLiteral("javascript:submit()");
    QTest::newRow("ftp") << QStringLiteral("ftp://gw.test/");
    QTest::newRow("file") << QStringLiteral("file:///etc/passwd");
    QTest::newRow("mailto") << QStringLiteral("mailto:gw@example.org");
    QTest::newRow("data") << QStringLiteral("data:text/html,<title>SMS Sent</title>");
    QTest::newRow("scheme in capitals") << QStringLiteral("JavaScript:void(0)");
    // Even one letter before a colon counts as a scheme, so this is not a relative path.
    QTest::newRow("made-up scheme") << QStringLiteral("a:b");
}

void TestUrl::otherSchemesRefused()
{
    QFETCH(QString, input);
    const Result<Url> base = Url::parse(u"http://gw.test/send");
    QVERIFY(base);
    const Result<Url> url = Url::parse(input, &*base);
    QVERIFY(!url);
    // A base was supplied, so the refusal cannot be for want of one; the text check ties it to the
    // scheme.
    QVERIFY2(url.message().contains(u"only http and https"), qPrintable(url.message()));
}

void TestUrl::qtKeepsTheBytes_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QByteArray>("sent");
    // Backslashes act as slashes, "." disappears and ".." removes "x", which leaves /gw/back.
    QTest::newRow("backslashes and dot segments") << QStringLiteral("\\gw\\.\\x\\..\\back") << QByteArray("/gw/back");
    // Decoding %2F or %26 would create a new separator, and %E9 alone is not valid UTF-8, so each
    // must survive as written.
    QTest::newRow("escapes kept") << QStringLiteral("/a%2Fb%20c?x=%2F%26+%E9") << QByteArray("/a%2Fb%20c?x=%2F%26+%E9");
    QTest::newRow("sub-delimiters as they are")
        << QStringLiteral("/p;a=1,b!$&'()*+?q=;,/:@!$()*") << QByteArray("/p;a=1,b!$&'()*+?q=;,/:@!$()*");
    // Qt's two liberties, which servers cannot tell apart from the original.
    QTest::newRow("an escaped tilde may be decoded") << QStringLiteral("/%7Euser") << QByteArray("/~user");
    QTest::newRow("escapes may come out in capitals") << QStringLiteral("/a%2fb") << QByteArray("/a%2Fb");
}

void TestUrl::qtKeepsTheBytes()
{
    QFETCH(QString, input);
    QFETCH(QByteArray, sent);
    const Result<Url> base = Url::parse(u"http://gw.test/");
    QVERIFY(base);
    const Result<Url> url = Url::parse(input, &*base);
    QVERIFY(url);
    const QUrl qurl = url->toQUrl();
    QVERIFY(qurl.isValid());
    // Without scheme and authority, what remains is the path and query, the part that goes into a
    // request line.
    QCOMPARE(qurl.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority), sent);
}

QTEST_GUILESS_MAIN(TestUrl)
#include "TestUrl.moc"
