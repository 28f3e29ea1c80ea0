/*
 * Drives a WebBrowser through real page loads and checks both what it reports and what the server
 * received. Each test registers replies by path on a fresh server, attaches signal spies, starts a
 * load and then waits, because loads finish from the event loop after the call has returned. The
 * ready state is 0 before the first load, 1 once one starts, 3 while the title is reported and 4
 * when it has ended, well or badly. A load ends in DocumentComplete or NavigateError, and a failed
 * one leaves an empty document in place of the page. The server's list of requests then shows how
 * many hops were made and which headers, cookies and bodies they carried.
 */
#include "gateway/browser/HtmlDocument.h"
#include "support/ContentEncoding.h"
#include "support/RecordingHttpServer.h"
#include "gateway/browser/WebBrowser.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>


using namespace koratel;
using namespace koratel::test;
using namespace std::chrono_literals;

namespace {

// The hidden uri field starts as "x" so that exactRequestsOfASend can show a value set to empty
// replacing it and still being sent.
const QByteArray kSendPage = QByteArrayLiteral(
    "<!DOCTYPE html><title>Send free SMS</title>"
    "<form method=post action=/send><input type=hidden name=uri value=x><input name=sender>"
    "<input name=smsto><textarea name=smstext></textarea></form>");

} // namespace

// The browser against a real HTTP server on 127.0.0.1: loading, events, redirects, cookies,
// refreshes and the ways a load fails.
class TestWebBrowser final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init and cleanup around each test function and each data row, so replies,
    // recorded requests and held connections do not carry over between rows.
    void init();
    void cleanup();

    void readyStateAndEvents();
    void exactRequestsOfASend();
    void failedLoads_data();
    void failedLoads();
    void connectionRefused();
    void silenceTimeOut();
    void notAWebAddress();
    void bodySizeCapAfterDecompression();
    void gzipPage();
    void redirects_data();
    void redirects();
    void redirectHopCap();
    void redirectToOtherScheme();
    void cookiesAcrossARedirect();
    void metaRefreshAfterItsDelay();
    void refreshToItselfStops();
    void newNavigationSupersedesLoad();
    void navigateFromTitleChange();
    void oldDocumentCannotSubmit();
    void missingFormAndField();

private:
    // Lives from init to cleanup. The browsers are locals of the test functions, so they are gone
    // before the server is.
    std::unique_ptr<RecordingHttpServer> m_server;
};

void TestWebBrowser::init()
{
    m_server = std::make_unique<RecordingHttpServer>();
    QVERIFY(m_server->start());
}

void TestWebBrowser::cleanup()
{
    m_server.reset();
}

void TestWebBrowser::readyStateAndEvents()
{
    // The title has outer spaces, a newline and a tab; it must arrive trimmed, with each run of
    // white space reduced to one space.
    m_server->on("/page", HttpResponse::html("<title>  Send \n free\tSMS  </title><p>hello"));
    WebBrowser browser;
    QCOMPARE(browser.ReadyState(), 0);
    // A document exists before the first navigation, with an empty title.
    QVERIFY(browser.Document());
    QCOMPARE(browser.Document()->title(), QString());

    QList<int> statesAtTitle;
    // The state has to be read inside the signal: a spy keeps only the arguments, and by the time
    // wait returns the state is already 4.
    connect(&browser, &WebBrowser::TitleChange, this, [&] { statesAtTitle.append(browser.ReadyState()); });
    QSignalSpy titles(&browser, &WebBrowser::TitleChange);
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);

    browser.Navigate2(m_server->urlString("/page"));
    // Set before Navigate2 returns, so a caller that polls for 4 right afterwards cannot mistake
    // the previous page for the new one.
    QCOMPARE(browser.ReadyState(), 1);
    QVERIFY(complete.wait(5000));
    QCOMPARE(browser.ReadyState(), 4);
    QCOMPARE(titles.size(), 1);
    QCOMPARE(titles[0][0].toString(), QStringLiteral("Send free SMS"));
    QCOMPARE(statesAtTitle, QList<int>{3});
    QCOMPARE(complete[0][0].toUrl(), m_server->url("/page"));
    QCOMPARE(browser.Document()->url().toQUrl(), m_server->url("/page"));
    QCOMPARE(errors.size(), 0);

    // A second load of the same page leaves 4 at once and reports its title again.
    browser.Navigate2(m_server->urlString("/page"));
    QCOMPARE(browser.ReadyState(), 1);
    QVERIFY(complete.wait(5000));
    // The title text is the same as before, yet the signal fires again: it marks a page's title
    // being read, not a difference from the last one.
    QCOMPARE(titles.size(), 2);
}

void TestWebBrowser::exactRequestsOfASend()
{
    m_server->on("/send-free-sms", HttpResponse::html(kSendPage));
    m_server->on("/send", HttpResponse::html("<title>SMS Sent</title>"));
    WebBrowser browser;
    browser.Navigate2(m_server->urlString("/send-free-sms"));
    QTRY_COMPARE(browser.ReadyState(), 4);

    auto form = browser.Document()->Forms(0);
    QVERIFY2(form, qPrintable(form.message()));
    for (auto [name, value] : {std::pair{"uri", ""}, {"sender", "03001234567"}, {"smsto", "03007654321"}, {"smstext", "Hi there\nbye & €"}}) {
        auto element = form->All(QString::fromLatin1(name));
        QVERIFY2(element, qPrintable(element.message()));
        // Euro sign and line break go in as plain text; the encoding happens when the form is
        // submitted.
        QVERIFY(element->setValue(QString::fromUtf8(value)));
    }
    // Created after the first load, so the send page's own title is not counted and the first
    // entry belongs to the answer.
    QSignalSpy titles(&browser, &WebBrowser::TitleChange);
    QVERIFY(browser.submit(*form));
    QCOMPARE(browser.ReadyState(), 1);
    QTRY_COMPARE(titles.size(), 1);
    QCOMPARE(titles[0][0].toString(), QStringLiteral("SMS Sent"));
    QTRY_COMPARE(browser.ReadyState(), 4);

    const QByteArray host = "127.0.0.1:" + QByteArray::number(m_server->port());
    // Fields follow their order in the page, with the emptied uri still present. A space becomes
    // "+", the line break becomes CR LF (%0D%0A), "&" becomes %26 and the euro sign its three
    // UTF-8 bytes.
    const QByteArray body = "uri=&sender=03001234567&smsto=03007654321&smstext=Hi+there%0D%0Abye+%26+%E2%82%AC";
    const QList<HttpRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 2);
    // Comparing raw bytes pins the order and spelling of the headers as well as their values. A
    // first navigation has no page behind it, hence no Referer.
    QCOMPARE(requests[0].raw,
             "GET /send-free-sms HTTP/1.1\r\n"
             "Host: "
                 + host + "\r\n"
                          "Accept-Encoding: deflate, gzip, br, zstd\r\n"
                          "User-Agent: Mozilla/5.0 (compatible; Koratel/1.0)\r\n"
                          "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                          "Accept-Language: en\r\n"
                          "\r\n");
    // The submit adds Referer with the full address of the form's page, but Origin with only
    // scheme, host and port. Content-Length is the size of the encoded body, not of the typed
    // text.
    QCOMPARE(requests[1].raw,
             "POST /send HTTP/1.1\r\n"
             "Host: "
                 + host + "\r\n"
                          "Accept-Encoding: deflate, gzip, br, zstd\r\n"
                          "User-Agent: Mozilla/5.0 (compatible; Koratel/1.0)\r\n"
                          "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                          "Accept-Language: en\r\n"
                          "Referer: http://"
                 + host + "/send-free-sms\r\n"
                          "Origin: http://"
                 + host + "\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: "
                 + QByteArray::number(body.size()) + "\r\n"
                                                     "\r\n"
                 + body);
}

void TestWebBrowser::failedLoads_data()
{
    QTest::addColumn<HttpResponse>("response");
    QTest::addColumn<QString>("reason");

    // The error page brings its own title and form, so failedLoads can show that neither reaches
    // the document.
    HttpResponse serverError = HttpResponse::html("<title>Oops</title><form><input name=a></form>");
    serverError.status = 500;
    QTest::newRow("HTTP 500") << serverError << QStringLiteral("The gateway answered 500 Internal Server Error.");
    HttpResponse notFound = HttpResponse::html("<title>Gone</title>");
    notFound.status = 404;
    QTest::newRow("HTTP 404") << notFound << QStringLiteral("The gateway answered 404 Not Found.");
    // A reason phrase sent by the server takes the place of the standard one for its status in the
    // message.
    HttpResponse ownPhrase = HttpResponse::html("");
    ownPhrase.status = 503;
    ownPhrase.reason = "Try Later";
    QTest::newRow("HTTP 503 with own phrase") << ownPhrase << QStringLiteral("The gateway answered 503 Try Later.");
    HttpResponse tooBig = HttpResponse::html(QByteArray(150000, 'x'));
    QTest::newRow("body over the cap") << tooBig << QStringLiteral("larger than the limit of 100000 bytes");
    // The 5000 tags of 5 bytes make about 25000 bytes, well under the 100000 byte cap, so the
    // depth limit is what stops this page.
    HttpResponse deep = HttpResponse::html(QByteArray("<div>").repeated(5000) + "<form><input name=a></form>");
    QTest::newRow("nested too deeply") << deep << QStringLiteral("The page is too deeply nested to read: its elements nest more than 512 deep.");
    // Promises 100 bytes, sends the 5 of "short" and closes. The reason is left empty, so the row
    // asks only that some message is given.
    HttpResponse cut;
    cut.raw = QByteArrayLiteral("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    QTest::newRow("connection closed mid-body") << cut << QString();
}

Q_DECLARE_METATYPE(koratel::test::HttpResponse)

void TestWebBrowser::failedLoads()
{
    QFETCH(HttpResponse, response);
    QFETCH(QString, reason);
    // A good page is loaded first, so there is a title, "Before", that the failed load has to
    // clear.
    m_server->on("/ok", HttpResponse::html("<title>Before</title>"));
    m_server->on("/bad", response);
    WebBrowser browser;
    browser.setMaximumBodySize(100000);
    browser.Navigate2(m_server->urlString("/ok"));
    QTRY_COMPARE(browser.ReadyState(), 4);

    // The spies start after the good load, so their counts concern the failing one alone.
    QSignalSpy titles(&browser, &WebBrowser::TitleChange);
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    int stateAtError = -1;
    // Catches the state at the moment of the signal: it must already be 4 when a handler hears of
    // the error.
    connect(&browser, &WebBrowser::NavigateError, this, [&] { stateAtError = browser.ReadyState(); });
    browser.Navigate2(m_server->urlString("/bad"));
    QVERIFY(errors.wait(5000));
    QCOMPARE(stateAtError, 4);
    QCOMPARE(errors[0][0].toUrl(), m_server->url("/bad"));
    const QString text = errors[0][1].toString();
    // Every string contains the empty string, so for the row without a reason the isEmpty check
    // does the work.
    QVERIFY2(text.contains(reason) && !text.isEmpty(), qPrintable(text));
    QCOMPARE(complete.size(), 0);
    // The failed page is held as an empty document, and the title change says so.
    QCOMPARE(browser.Document()->title(), QString());
    QCOMPARE(browser.Document()->formCount(), 0);
    // The empty document carries the address that failed, not that of the page shown before it.
    QCOMPARE(browser.Document()->url().toQUrl(), m_server->url("/bad"));
    QCOMPARE(titles.size(), 1);
    QCOMPARE(titles[0][0].toString(), QString());
}

void TestWebBrowser::connectionRefused()
{
    // Taken while the server is still running; after stop nothing listens on that port, which
    // gives a refusal and not a timeout.
    const QString url = m_server->urlString("/page");
    m_server->stop();
    WebBrowser browser;
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);
    browser.Navigate2(url);
    QVERIFY(errors.wait(5000));
    QCOMPARE(browser.ReadyState(), 4);
    QVERIFY2(errors[0][1].toString().contains(QStringLiteral("refused the connection")), qPrintable(errors[0][1].toString()));
}

void TestWebBrowser::silenceTimeOut()
{
    HttpResponse slow = HttpResponse::html("<title>Late</title>");
    // Longer than the 10 seconds the spy waits, so only the browser's own timeout of 300 ms can
    // end the test in time.
    slow.delay = 20s;
    m_server->on("/slow", slow);
    WebBrowser browser;
    // Pins the default before it is shortened for the test.
    QCOMPARE(browser.transferTimeout(), 30000ms);
    browser.setTransferTimeout(300ms);
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);
    QElapsedTimer clock;
    clock.start();
    browser.Navigate2(m_server->urlString("/slow"));
    QVERIFY(errors.wait(10000));
    // The 50 ms below the timeout leave room for a timer that fires slightly early, while an
    // immediate failure is still caught.
    QVERIFY(clock.elapsed() >= 250);
    QCOMPARE(browser.ReadyState(), 4);
    QCOMPARE(errors[0][1].toString(), QStringLiteral("The gateway at 127.0.0.1:%1 sent nothing for 0.3 seconds.").arg(m_server->port()));
}

void TestWebBrowser::notAWebAddress()
{
    WebBrowser browser;
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);
    browser.Navigate2(QStringLiteral("file:///etc/passwd"));
    // The address is hopeless, yet the call only sets the state; the error follows from the event
    // loop. The wait below depends on that, as it sees only signals emitted after it begins.
    QCOMPARE(browser.ReadyState(), 1);
    QVERIFY(errors.wait(5000));
    QCOMPARE(browser.ReadyState(), 4);
    QVERIFY(errors[0][1].toString().contains(QStringLiteral("not a web address")));
    // Has no scheme at all, unlike the file address above, but must end in the same signal.
    browser.Navigate2(QStringLiteral("not a url at all"));
    QVERIFY(errors.wait(5000));
    QCOMPARE(errors.size(), 2);
}

void TestWebBrowser::bodySizeCapAfterDecompression()
{
    // Small on the wire, over the cap once inflated.
    HttpResponse bomb = HttpResponse::html(encodeContent("gzip", QByteArray(200000, ' ')));
    bomb.header("Content-Encoding", "gzip");
    m_server->on("/bomb", bomb);
    WebBrowser browser;
    // The 200000 spaces are twice this cap. A check of Content-Length would let the page through,
    // because that counts the packed bytes; the limit has to apply to the decoded ones.
    browser.setMaximumBodySize(100000);
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);
    browser.Navigate2(m_server->urlString("/bomb"));
    QVERIFY(errors.wait(5000));
    QVERIFY2(errors[0][1].toString().contains(QStringLiteral("larger than the limit")), qPrintable(errors[0][1].toString()));
}

void TestWebBrowser::gzipPage()
{
    HttpResponse page = HttpResponse::html(encodeContent("gzip", "<title>Packed</title><form><input name=a></form>"));
    page.header("Content-Encoding", "gzip");
    m_server->on("/packed", page);
    WebBrowser browser;
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    browser.Navigate2(m_server->urlString("/packed"));
    QVERIFY(complete.wait(5000));
    QCOMPARE(browser.Document()->title(), QStringLiteral("Packed"));
    // Finding the form as well shows that the markup after the title was unpacked and parsed too.
    QVERIFY(browser.Document()->Forms(0));
}

void TestWebBrowser::redirects_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("followMethod");
    QTest::addColumn<bool>("bodyKept");

    for (int status : {301, 302, 303, 307, 308}) {
        // 307 and 308 repeat the request as it was, with method and body; after 301, 302 and 303 a
        // POST continues as a GET without a body.
        const bool keeps = status == 307 || status == 308;
        QTest::addRow("POST, %d", status) << status << QByteArray("post") << QByteArray(keeps ? "POST" : "GET") << keeps;
        QTest::addRow("GET, %d", status) << status << QByteArray("get") << QByteArray("GET") << false;
    }
}

void TestWebBrowser::redirects()
{
    QFETCH(int, status);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, followMethod);
    QFETCH(bool, bodyKept);
    // The value "a b" contains a space, so a body that is kept must show up again in its encoded
    // form, "msg=a+b".
    m_server->on("/form", HttpResponse::html("<form method=" + method + " action=/go><input name=msg value='a b'></form>"));
    m_server->on("/go", HttpResponse::redirect(status, "/landed?x=1"));
    m_server->on("/landed", HttpResponse::html("<title>Landed</title>"));
    WebBrowser browser;
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    browser.Navigate2(m_server->urlString("/form"));
    QVERIFY(complete.wait(5000));
    QVERIFY(browser.submit(*browser.Document()->Forms(0)));
    QVERIFY(complete.wait(5000));
    // One for the form page and one for the landing page; the redirect in between reports nothing
    // of its own.
    QCOMPARE(complete.size(), 2);
    QCOMPARE(complete[1][0].toUrl(), m_server->url("/landed?x=1"));
    QCOMPARE(browser.Document()->title(), QStringLiteral("Landed"));

    const QList<HttpRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests[2].method, followMethod);
    // With method get, the submitted field travels in the query of /go. The redirect's address
    // brings its own query, so nothing of msg may be left in the target.
    QCOMPARE(requests[2].target, QByteArray("/landed?x=1"));
    if (bodyKept) {
        QCOMPARE(requests[2].body, QByteArray("msg=a+b"));
        QCOMPARE(requests[2].header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    } else {
        QCOMPARE(requests[2].body, QByteArray());
        QVERIFY(!requests[2].hasHeader("Content-Type"));
        // A request without a body may leave the length out or give it as 0; both are accepted.
        QVERIFY(!requests[2].hasHeader("Content-Length") || requests[2].header("Content-Length") == "0");
    }
}

void TestWebBrowser::redirectHopCap()
{
    int hops = 0;
    // Each hop leads to a new address, n=1, n=2 and so on, so the cap has to count hops; looking
    // for a repeated address would not end this chain.
    m_server->on("/hop", [&hops](const HttpRequest &) { return HttpResponse::redirect(302, "/hop?n=" + QByteArray::number(++hops)); });
    WebBrowser browser;
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);
    browser.Navigate2(m_server->urlString("/hop"));
    QVERIFY(errors.wait(10000));
    QCOMPARE(errors[0][1].toString(), QStringLiteral("The gateway redirected more than 20 times."));
    // The first request plus 20 followed redirects. The reply to the 21st is one redirect too many
    // and is not followed.
    QCOMPARE(m_server->requestCount(), 21);

    // Twenty hops are allowed.
    m_server->clearRequests();
    m_server->on("/twenty", [](const HttpRequest &request) {
        // Skips "n=" to read the number. Values 0 to 19 redirect and 20 delivers the page: 20
        // redirects, 21 requests.
        const int n = request.query().mid(2).toInt();
        return n < 20 ? HttpResponse::redirect(302, "/twenty?n=" + QByteArray::number(n + 1)) : HttpResponse::html("<title>End</title>");
    });
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    browser.Navigate2(m_server->urlString("/twenty?n=0"));
    QVERIFY(complete.wait(10000));
    QCOMPARE(m_server->requestCount(), 21);
}

void TestWebBrowser::redirectToOtherScheme()
{
    m_server->on("/away", HttpResponse::redirect(302, "file:///etc/passwd"));
    WebBrowser browser;
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);
    browser.Navigate2(m_server->urlString("/away"));
    QVERIFY(errors.wait(5000));
    // The message names the redirect and its target, so the blame falls on the gateway and not on
    // the address the caller gave.
    QCOMPARE(errors[0][1].toString(), QStringLiteral("The gateway redirected to file:///etc/passwd, which is not a web address."));
    QCOMPARE(m_server->requestCount(), 1);
}

void TestWebBrowser::cookiesAcrossARedirect()
{
    // This cookie arrives on the redirect reply itself, so it must be stored before the next
    // request goes out.
    m_server->on("/login", HttpResponse::redirect(302, "/home").header("Set-Cookie", "sid=abc123; Path=/; HttpOnly"));
    m_server->on("/home", HttpResponse::html("<title>Home</title>").header("Set-Cookie", "step=2; Path=/"));
    m_server->on("/next", HttpResponse::html("<title>Next</title>"));
    WebBrowser browser;
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    browser.Navigate2(m_server->urlString("/login"));
    QVERIFY(complete.wait(5000));
    browser.Navigate2(m_server->urlString("/next"));
    QVERIFY(complete.wait(5000));

    const QList<HttpRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 3);
    // A new browser starts with no cookies.
    QVERIFY(!requests[0].hasHeader("Cookie"));
    QCOMPARE(requests[1].header("Cookie"), QByteArray("sid=abc123"));
    QByteArrayList sent = requests[2].header("Cookie").split(';');
    for (QByteArray &cookie : sent)
        cookie = cookie.trimmed();
    // Sorted because the test does not depend on the order in which the browser sends its cookies.
    std::sort(sent.begin(), sent.end());
    QCOMPARE(sent, (QByteArrayList{"sid=abc123", "step=2"}));
    QByteArrayList names = browser.cookieNames();
    std::sort(names.begin(), names.end());
    // The HttpOnly cookie is listed as well.
    QCOMPARE(names, (QByteArrayList{"sid", "step"}));
}

void TestWebBrowser::metaRefreshAfterItsDelay()
{
    // The capital in "Refresh" and the single quotes around the address must both be handled: the
    // quotes may not end up in the request.
    m_server->on("/wait", HttpResponse::html("<title>Please wait</title><meta http-equiv=Refresh content=\"0.4; url='/done?ok=1'\">"));
    m_server->on("/done", HttpResponse::html("<title>SMS Sent</title>"));
    WebBrowser browser;
    QSignalSpy titles(&browser, &WebBrowser::TitleChange);
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    QElapsedTimer clock;
    browser.Navigate2(m_server->urlString("/wait"));
    // "0.4" is a delay of 0 whole seconds: browsers drop the fraction.
    QVERIFY(complete.wait(5000));
    // The waiting page reports its title, but the only DocumentComplete is that of the page it
    // leads to, so a listener is not told of the page in between.
    QCOMPARE(titles.size(), 2);
    QCOMPARE(titles[1][0].toString(), QStringLiteral("SMS Sent"));
    QCOMPARE(complete.size(), 1);
    QCOMPARE(complete[0][0].toUrl(), m_server->url("/done?ok=1"));
    // A refresh names the page that asked for it as Referer, as a followed link would.
    QCOMPARE(m_server->requests()[1].header("Referer"), m_server->url("/wait").toEncoded());

    // Replaces the earlier reply for this path. The page has no title, so the third title signal
    // below tells of an empty one.
    m_server->on("/wait", HttpResponse::html("<meta http-equiv=refresh content='1;url=/done'>"));
    browser.Navigate2(m_server->urlString("/wait"));
    QTRY_COMPARE(titles.size(), 3);
    clock.start();
    QCOMPARE(browser.ReadyState(), 4); // the waiting page is complete while it waits
    // State 4 does not bring DocumentComplete here: the signal is held back until the refresh has
    // been followed.
    QCOMPARE(complete.size(), 1);
    QVERIFY(complete.wait(5000));
    // The delay is 1000 ms, but the clock starts only once polling has noticed the title, a little
    // after the delay began; the 100 ms allow for that.
    QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
}

void TestWebBrowser::refreshToItselfStops()
{
    // A refresh without an address loads the same page again, so only the browser's own limit ends
    // it.
    m_server->on("/self", HttpResponse::html("<title>Again</title><meta http-equiv=refresh content=0>"));
    WebBrowser browser;
    browser.setMaximumRefreshes(3);
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    browser.Navigate2(m_server->urlString("/self"));
    QVERIFY(complete.wait(5000));
    // The first load and the 3 refreshes allowed above. The fourth copy still asks for a refresh,
    // but is treated as the final page and reports completion.
    QCOMPARE(m_server->requestCount(), 4);
    QCOMPARE(complete.size(), 1);
    QCOMPARE(browser.ReadyState(), 4);

    // The Refresh header loops the same way, and the count starts again for a new navigation.
    m_server->clearRequests();
    m_server->on("/header", HttpResponse::html("<title>Hdr</title>").header("Refresh", "0"));
    browser.Navigate2(m_server->urlString("/header"));
    QVERIFY(complete.wait(5000));
    // The count was cleared, so 4 again means the browser started from zero too; with the 3 used
    // refreshes carried over, there would be just 1 request.
    QCOMPARE(m_server->requestCount(), 4);
}

void TestWebBrowser::newNavigationSupersedesLoad()
{
    HttpResponse slow = HttpResponse::html("<title>Slow</title>");
    // The server keeps this reply back, so the load is certain to be unfinished when the next one
    // starts.
    slow.held = true;
    m_server->on("/slow", slow);
    m_server->on("/fast", HttpResponse::html("<title>Fast</title>"));
    WebBrowser browser;
    QSignalSpy titles(&browser, &WebBrowser::TitleChange);
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);
    browser.Navigate2(m_server->urlString("/slow"));
    // Waits until the request has reached the server. Otherwise the second navigation could come
    // before there was a connection to close, and the disconnect count below would stay at 0.
    QTRY_COMPARE(m_server->heldCount(), 1);
    browser.Navigate2(m_server->urlString("/fast"));
    QVERIFY(complete.wait(5000));
    // The superseded load is given up: its connection closes, so its page can never arrive.
    QTRY_COMPARE(m_server->disconnectCount(), 1);
    QCOMPARE(m_server->heldCount(), 0);
    QCOMPARE(titles.size(), 1);
    QCOMPARE(titles[0][0].toString(), QStringLiteral("Fast"));
    // Giving up a load for a newer one is not a failure, so nothing is reported for it.
    QCOMPARE(errors.size(), 0);
}

void TestWebBrowser::navigateFromTitleChange()
{
    m_server->on("/a", HttpResponse::html("<title>A</title>"));
    m_server->on("/b", HttpResponse::html("<title>B</title>"));
    WebBrowser browser;
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    // The handler navigates while the browser is still inside its own signal for page A. When it
    // returns, the browser must notice the new load and drop the rest of A's, or A would report
    // completion and set the state to 4 under B.
    connect(&browser, &WebBrowser::TitleChange, this, [&](const QString &title) {
        if (title == u"A")
            browser.Navigate2(m_server->urlString("/b"));
    });
    browser.Navigate2(m_server->urlString("/a"));
    QVERIFY(complete.wait(5000));
    QCOMPARE(complete.size(), 1);
    // The only completion is B's.
    QCOMPARE(complete[0][0].toUrl(), m_server->url("/b"));
    QCOMPARE(browser.ReadyState(), 4);
}

void TestWebBrowser::oldDocumentCannotSubmit()
{
    m_server->on("/form", HttpResponse::html("<form action=/x><input name=a></form>"));
    m_server->on("/other", HttpResponse::html("<title>Other</title>"));
    WebBrowser browser;
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    browser.Navigate2(m_server->urlString("/form"));
    QVERIFY(complete.wait(5000));
    // Keeps hold of the first page's document, whose forms can still be read after the browser has
    // moved on.
    auto old = browser.Document();
    browser.Navigate2(m_server->urlString("/other"));
    QVERIFY(complete.wait(5000));
    auto form = old->Forms(0);
    QVERIFY(form);
    // Being able to read the old form is not enough: submit accepts forms of the current document
    // only, and reports the refusal in its return value.
    const Status status = browser.submit(*form);
    QVERIFY(!status);
    QVERIFY(status.message().contains(QStringLiteral("no longer")));
    // Just the two page loads; the refused submit sent nothing.
    QCOMPARE(m_server->requestCount(), 2);
}

void TestWebBrowser::missingFormAndField()
{
    m_server->on("/none", HttpResponse::html("<title>No form here</title><p>Maintenance"));
    m_server->on("/form", HttpResponse::html("<form><input name=sender></form>"));
    WebBrowser browser;
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    browser.Navigate2(m_server->urlString("/none"));
    QVERIFY(complete.wait(5000));
    auto form = browser.Document()->Forms(0);
    // A missing form or field comes back as a result with a message, so callers have to test it
    // before using the value.
    QVERIFY(!form);
    QCOMPARE(form.message(), QStringLiteral("The page has no form."));

    browser.Navigate2(m_server->urlString("/form"));
    QVERIFY(complete.wait(5000));
    form = browser.Document()->Forms(0);
    QVERIFY(form);
    // The lookup is for a field this form lacks; the message repeats the name so that the user can
    // see which one the page no longer offers.
    auto field = form->All(QStringLiteral("smsto"));
    QVERIFY(!field);
    QCOMPARE(field.message(), QStringLiteral("The form has no field named \"smsto\"."));
    // Forms counts from 0 while the message counts from 1, so index 1 is reported as form number
    // 2.
    QCOMPARE(browser.Document()->Forms(1).message(), QStringLiteral("The page has 1 form; there is no form number 2."));
}

// Provides an application object without a GUI, whose event loop the waits and the network traffic
// need. The moc file is included below because the Q_OBJECT class is declared in this source file
// and not in a header.
QTEST_GUILESS_MAIN(TestWebBrowser)
#include "TestWebBrowser.moc"
