/*
 * Serves HTML pages that are extreme in nesting, tag count or size, and checks how a gateway send
 * through them ends. Each data row pairs a page with a reason; the test puts the page on a local
 * recording server, starts a send in a browser and branches on whether the reason is empty. An
 * empty reason means the form must be posted with the expected body; otherwise the send must fail
 * once, with that reason and no post. Either way the same browser must then load another page.
 */
#include "gateway/GatewaySend.h"
#include "gateway/browser/HtmlDocument.h"
#include "support/RecordingHttpServer.h"
#include "gateway/browser/WebBrowser.h"

#include <QSignalSpy>
#include <QTest>

using namespace koratel;
using namespace koratel::test;

namespace {

const QByteArray kFields = "<input type=hidden name=uri><input name=sender><input name=smsto><textarea name=smstext></textarea>";
const QByteArray kSendForm = "<form method=post action=/send>" + kFields + "</form>";

// Joins count copies of the pattern, with %d replaced by the copy's index from 0: numbered("a%d ",
// 3) gives "a0 a1 a2 ". The copies differ, so no two attributes or ids in a page are equal.
QByteArray numbered(const char *pattern, int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += QByteArray(pattern).replace("%d", QByteArray::number(i));
    return out;
}

} // namespace

// A send through pages that were built to hurt the parser: each one either goes out as usual or
// ends at once with a reason a person can read, and the browser stays usable for the next send.
class TestWorstPages final : public QObject
{
    Q_OBJECT

private slots:
    void send_data();
    void send();
};

void TestWorstPages::send_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QString>("reason"); // empty: the send goes through
    const QString deep = QStringLiteral("The page is too deeply nested to read");
    const QString tangled = QStringLiteral("The page is too tangled to read");
    QTest::newRow("an output, then objects and stray end tags")
        << "<form method=post action=/send><output name=o>" + QByteArray("<object></i>").repeated(20000) + kFields << deep;
    QTest::newRow("blocks with stray end tags") << QByteArray("<div></i>").repeated(20000) + kSendForm << deep;
    QTest::newRow("a new bold in every paragraph") << numbered("<p><b id=%d></p>", 3000) + kSendForm << deep;
    QTest::newRow("bold closed across blocks") << QByteArray("<b><div></b>").repeated(20000) + kSendForm << deep;
    QTest::newRow("blocks kept out of a table") << "<table>" + QByteArray("<div>x").repeated(20000) + kSendForm << deep;
    QTest::newRow("text under hundreds of formatting elements")
        << numbered("<b id=%d>", 400) + QByteArray(1100 * 1000, 'x') + kSendForm << tangled;
    QTest::newRow("thousands of attributes on one tag") << "<div " + numbered("a%d ", 20000) + ">" + kSendForm << tangled;
    // 400 levels, against 20000 in the rows above, must still be read: a lower depth limit would
    // break this row.
    QTest::newRow("hundreds of outputs in each other around the form")
        << "<form method=post action=/send>" + QByteArray("<output name=o>x").repeated(400) + kFields << QString();
    // Inputs without a name are not submitted, so the expected body stays the same as in the other
    // rows.
    QTest::newRow("100,000 inputs before the fields")
        << "<form method=post action=/send>" + QByteArray("<input type=hidden>").repeated(100000) + kFields << QString();
    QTest::newRow("unclosed paragraphs, items and cells")
        << QByteArray("<p>x<li>y<td>z<option>o").repeated(20000) + kSendForm << QString();
}

void TestWorstPages::send()
{
    QFETCH(QByteArray, page);
    QFETCH(QString, reason);
    RecordingHttpServer server;
    QVERIFY(server.start());
    server.on("/send-free-sms", HttpResponse::html(page));
    server.on("/send", HttpResponse::html("<title>SMS Sent</title>"));
    server.on("/next", HttpResponse::html("<title>Next</title>"));

    WebBrowser browser;
    GatewaySend send(browser);
    // The spies go in before start(): a refusal is checked as soon as start() returns, and only a
    // delivery is waited for.
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);
    QSignalSpy delivered(&send, &GatewaySend::delivered);
    QSignalSpy failed(&send, &GatewaySend::failed);
    send.start(
        server.urlString("/send-free-sms"), [](GatewayField field) {
        switch (field) {
        case GatewayField::Uri:
            return QString();
        case GatewayField::Smstext:
            return QStringLiteral("Hello");
        // Sender and smsto both get this number, as the body expected below shows.
        default:
            return QStringLiteral("03001234567");
        } }, [] { return false; });
    if (reason.isEmpty()) {
        QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(0).toString()));
        QTRY_COMPARE(delivered.size(), 1);
        QCOMPARE(server.requests().last().body, QByteArray("uri=&sender=03001234567&smsto=03001234567&smstext=Hello"));
    } else {
        QCOMPARE(failed.size(), 1);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(failed[0][0].toString().startsWith(reason), qPrintable(failed[0][0].toString()));
        QCOMPARE(failed[0][1].toBool(), false);
        QCOMPARE(browser.Document()->formCount(), 0);
        // The one request is the fetch of the page itself; a second would be the post.
        QCOMPARE(server.requestCount(), 1); // nothing was sent
    }
    // The browser goes on to the next page as usual.
    browser.Navigate2(server.urlString("/next"));
    QTRY_COMPARE(browser.Document()->title(), QStringLiteral("Next"));
}

QTEST_GUILESS_MAIN(TestWorstPages)
#include "TestWorstPages.moc"
