/*
 * Runs a WebBrowser against a local HTTP server and checks redirects and refreshes by the requests
 * that the server records. The server starts once for the class and serves a fixed /done. Each
 * data row then installs its own answer at /start, navigates there and waits for a signal. A
 * followed address must produce a second request with the expected target, while a refused one
 * must end in NavigateError with nothing more sent.
 */
#include "support/RecordingHttpServer.h"
#include "gateway/browser/WebBrowser.h"

#include <QSignalSpy>
#include <QTest>

using namespace koratel;
using namespace koratel::test;

// Addresses that a response gives (a Location header, a refresh in a header or in the page) and
// those typed into Navigate2, as the request that reaches the server spells them.
class TestAddresses final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void followed_data();
    void followed();
    void refused_data();
    void refused();

private:
    RecordingHttpServer m_server;
};

void TestAddresses::initTestCase()
{
    QVERIFY(m_server.start());
    m_server.on("/done", HttpResponse::html("<title>Done</title>"));
}

void TestAddresses::cleanupTestCase()
{
    m_server.stop();
}

void TestAddresses::followed_data()
{
    QTest::addColumn<HttpResponse>("start");
    QTest::addColumn<QByteArray>("target"); // what the last request asked for

    const QByteArray latin1 = "text/html; charset=windows-1252";
    // Header bytes are read as UTF-8 here, so C3 A9 comes back as %C3%A9, although the two rows in
    // windows-1252 below send the same letter as %E9.
    QTest::newRow("Location is UTF-8 whatever the page")
        << HttpResponse::redirect(302, "/done?q=caf\xC3\xA9") << QByteArray("/done?q=caf%C3%A9");
    // Backslashes count as slashes, so the path is /x/../done and shrinks to /done; the
    // apostrophes in the query become %27.
    QTest::newRow("Location with backslashes and dot segments")
        << HttpResponse::redirect(303, "\\x\\..\\done?a='b'") << QByteArray("/done?a=%27b%27");
    QTest::newRow("Location relative to the address redirected from")
        << HttpResponse::redirect(302, "./done") << QByteArray("/done");
    // Blanks around the address are trimmed and the tab inside it is dropped, which joins "/do"
    // and "ne".
    QTest::newRow("Location with spaces around and a tab inside")
        << HttpResponse::redirect(302, "  /do\tne  ") << QByteArray("/done");
    QTest::newRow("meta refresh in the page's encoding")
        << HttpResponse::html("<meta http-equiv=refresh content='0; url=/done?q=caf\xE9'>", latin1)
        << QByteArray("/done?q=caf%E9");
    QTest::newRow("Refresh header in the page's encoding")
        << HttpResponse::html("<p>moved", latin1).header("Refresh", "0;url=/done?q=caf\xE9")
        << QByteArray("/done?q=caf%E9");
    QTest::newRow("meta refresh against the base")
        << HttpResponse::html("<base href=/x/><meta http-equiv=refresh content='0;url=../done'>")
        << QByteArray("/done");
}

void TestAddresses::followed()
{
    QFETCH(HttpResponse, start);
    QFETCH(QByteArray, target);

    m_server.clearRequests();
    m_server.on("/start", start);
    WebBrowser browser;
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    QSignalSpy failed(&browser, &WebBrowser::NavigateError);
    browser.Navigate2(m_server.urlString("/start"));
    // Waiting for either signal lets a failed navigation end the wait at once instead of running
    // into the timeout.
    QTRY_VERIFY(complete.count() + failed.count() > 0);
    const QList<HttpRequest> requests = m_server.requests();
    // One request for /start and one for the target; a further hop or a repeated request would
    // fail here.
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.last().target, target);
    QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(1).toString()));
}

void TestAddresses::refused_data()
{
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QString>("reason");
    QTest::newRow("to another scheme") << QByteArray("ftp://127.0.0.1/done") << QStringLiteral("not a web address");
    QTest::newRow("to a script") << QByteArray("javascript:alert(1)") << QStringLiteral("not a web address");
    // The bracket of the IPv6 host is never closed, so the address cannot be parsed at all.
    QTest::newRow("to a broken host") << QByteArray("http://[::1/done") << QStringLiteral("not a web address");
}

void TestAddresses::refused()
{
    QFETCH(QByteArray, location);
    QFETCH(QString, reason);

    m_server.clearRequests();
    m_server.on("/start", HttpResponse::redirect(302, location));
    WebBrowser browser;
    QSignalSpy failed(&browser, &WebBrowser::NavigateError);
    browser.Navigate2(m_server.urlString("/start"));
    QTRY_COMPARE(failed.count(), 1);
    QVERIFY2(failed[0][1].toString().contains(reason), qPrintable(failed[0][1].toString()));
    // The one request is /start itself, which shows that the refusal came before anything was sent
    // to the new address.
    QCOMPARE(m_server.requestCount(), 1);
}

QTEST_GUILESS_MAIN(TestAddresses)
#include "TestAddresses.moc"
