#include "gateway/browser/HtmlDocument.h"
#include "gateway/browser/WebBrowser.h"
#include "gateway/browser/internal/CurlLibrary.h"
#include "support/RecordingHttpServer.h"

#include <QSignalSpy>
#include <QTest>

using namespace koratel;
using namespace koratel::test;

// libcurl loads on a thread while the program starts: a page asked for before it is there waits for
// it, and every request after goes out on the one handle as if it were the first.
class TestLibraryLoading final : public QObject
{
    Q_OBJECT

private slots:
    void pageAskedForBeforeTheLibraryWaits();
    void requestsOnTheReusedHandleCarryOnlyTheirOwn();
};

void TestLibraryLoading::pageAskedForBeforeTheLibraryWaits()
{
    RecordingHttpServer server;
    server.on("/form", HttpResponse::html("<title>Form</title><form method=post action=/submit>"
                                          "<input name=sender></form>"));
    QVERIFY(server.start());
    WebBrowser browser;
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);
    WebBrowser::prepare();
    // The load has only just begun on its thread (if it had ended, this case would not be tested).
    if (CurlLibrary::get())
        QSKIP("libcurl loaded before the first navigation");
    browser.Navigate2(server.urlString("/form"));
    QCOMPARE(browser.ReadyState(), int(WebBrowser::Loading));
    QTRY_COMPARE(complete.size() + errors.size(), 1);
    QCOMPARE(errors.size(), 0);
    QCOMPARE(browser.Document()->title(), QStringLiteral("Form"));
    QCOMPARE(server.requests().size(), 1);
}

void TestLibraryLoading::requestsOnTheReusedHandleCarryOnlyTheirOwn()
{
    RecordingHttpServer server;
    server.on("/form", HttpResponse::html("<title>Form</title><form method=post action=/submit>"
                                          "<input name=sender value=a></form>"));
    server.on("/submit", HttpResponse::redirect(303, "/sent"));
    server.on("/sent", HttpResponse::html("<title>SMS Sent</title>"));
    QVERIFY(server.start());
    WebBrowser browser;
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);
    for (int round = 1; round <= 2; ++round) {
        browser.Navigate2(server.urlString("/form"));
        QTRY_COMPARE(complete.size(), 2 * round - 1);
        auto form = browser.Document()->Forms(0);
        QVERIFY(form);
        QVERIFY(browser.submit(*form));
        QTRY_COMPARE(complete.size(), 2 * round);
        QCOMPARE(browser.Document()->title(), QStringLiteral("SMS Sent"));
    }
    QCOMPARE(errors.size(), 0);

    const QList<HttpRequest> requests = server.requests();
    QCOMPARE(requests.size(), 6);
    for (int i = 0; i < requests.size(); ++i) {
        const HttpRequest &request = requests[i];
        const bool post = i % 3 == 1;
        QCOMPARE(request.method, post ? QByteArray("POST") : QByteArray("GET"));
        QCOMPARE(request.body, post ? QByteArray("sender=a") : QByteArray());
        // A GET after the post keeps none of the post's lines; each request has its own Referer.
        QCOMPARE(request.hasHeader("Content-Type"), post);
        QCOMPARE(request.hasHeader("Content-Length"), post);
        QCOMPARE(request.hasHeader("Origin"), post);
        QCOMPARE(request.hasHeader("Referer"), i % 3 != 0);
        QCOMPARE(request.header("User-Agent"), QByteArray("Mozilla/5.0 (compatible; Koratel/1.0)"));
        QCOMPARE(request.header("Accept-Language"), QByteArray("en"));
    }
}

QTEST_GUILESS_MAIN(TestLibraryLoading)

#include "TestLibraryLoading.moc"
