/*
 * Drives WebBrowser against local servers that answer with exact, often broken, bytes, and checks
 * what the browser reports, shows and sends. Each case registers answers by path on a fresh
 * server, navigates through load() or submit(), and compares the reason from NavigateError with
 * the expected text. The server's record of requests is the second witness: it shows that nothing
 * was sent twice, followed too late or sent past a stop. The proxy cases also change the process
 * environment, which they must restore before the next case runs.
 */
#include "gateway/browser/HtmlDocument.h"
#include "support/ContentEncoding.h"
#include "support/MisbehavingServer.h"
#include "gateway/browser/WebBrowser.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>


using namespace koratel;
using namespace koratel::test;
using namespace std::chrono_literals;

namespace {

// Ends with its own line break, so further header lines can be appended directly.
const QByteArray Html = "Content-Type: text/html; charset=utf-8\r\n";
// Carries a form, so a broken response that was shown as a page after all would be noticed by its
// form count.
const QByteArray FormPage = "<title>Send</title><form method=post action=/submit><input name=sender></form>";

// Builds a 200 answer with the HTML content type. The extra headers must be empty or whole lines,
// each ended by "\r\n", since they are joined on as they are.
QByteArray page(QByteArrayView body, QByteArrayView headers = {})
{
    return MisbehavingServer::response(200, Html + headers.toByteArray(), body);
}

// Returns a script that answers any request as a proxy demanding Basic credentials.
MisbehavingServer::Script answer407()
{
    return [](RawConnection &c, const HttpRequest &) {
        c.send(MisbehavingServer::response(407, "Proxy-Authenticate: Basic realm=\"office\"\r\n", ""));
    };
}

} // namespace

// The page loader against servers that misbehave on the wire: decoding within the cap, reasons for
// broken responses, silence and deadlines, one submission only, and cookies within limits.
class TestPageLoading final : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before every test function and again for every data row, so request counts
    // start from zero and no answer is left over from another row.
    void init();
    void cleanup();

    void decoding_data();
    void decoding();
    void codings_data();
    void codings();
    void brokenResponsesFailAtOnce_data();
    void brokenResponsesFailAtOnce();
    void silenceNotDuration();
    void deadlineOverRedirects();
    void refreshLaterThanDeadlineNotWaitedFor();
    void submissionGoesOutOnce_data();
    void submissionGoesOutOnce();
    void stopEndsTheNavigation();
    void cookieLimits();
    void cookieRules_data();
    void cookieRules();
    void proxiesFromTheEnvironment();

private:
    // Loads path and waits until the page is complete or has failed; the reason, or "" on success.
    QString load(WebBrowser &browser, QByteArrayView path);
    // Owned by the fixture and replaced for each row; tests may hold no pointer to it beyond
    // cleanup().
    std::unique_ptr<MisbehavingServer> m_server;
};

void TestPageLoading::init()
{
    m_server = std::make_unique<MisbehavingServer>();
    QVERIFY(m_server->start());
}

void TestPageLoading::cleanup()
{
    m_server.reset();
}

// Both spies are set up before the navigation starts, so a signal sent from within Navigate2 is
// not lost. They live only for this call and therefore see this navigation alone. After 10 seconds
// without either signal the result is "(no end)", which matches neither success nor an expected
// reason, so a hang fails the caller's comparison.
QString TestPageLoading::load(WebBrowser &browser, QByteArrayView path)
{
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);
    browser.Navigate2(m_server->urlString(path));
    if (!QTest::qWaitFor([&] { return !complete.isEmpty() || !errors.isEmpty(); }, 10000))
        return QStringLiteral("(no end)");
    return errors.isEmpty() ? QString() : errors.first().at(1).toString();
}

void TestPageLoading::decoding_data()
{
    QTest::addColumn<QByteArray>("encoding");
    for (const char *encoding : {"gzip", "deflate", "br", "zstd"})
        QTest::newRow(encoding) << QByteArray(encoding);
}

// Every encoding decodes, and a bomb in any of them stops at the cap rather than after inflating.
void TestPageLoading::decoding()
{
    QFETCH(QByteArray, encoding);
    const QByteArray header = "Content-Encoding: " + encoding + "\r\n";
    m_server->on("/page", page(encodeContent(encoding, "<title>Packed</title>" + QByteArray(5000, ' ')), header));
    // 16 MiB of spaces pack down to far less than the 1 MiB cap set below, so only a check on the
    // decoded size can stop this body.
    m_server->on("/bomb", page(encodeContent(encoding, QByteArray(16 * 1024 * 1024, ' ')), header));
    WebBrowser browser;
    browser.setMaximumBodySize(1024 * 1024);
    QCOMPARE(load(browser, "/page"), QString());
    QCOMPARE(browser.Document()->title(), QStringLiteral("Packed"));
    const QString reason = load(browser, "/bomb");
    QVERIFY2(reason.contains(QStringLiteral("larger than the limit of 1048576 bytes")), qPrintable(reason));
    // The request must have offered the coding too, or a real server would have no cause to use
    // it.
    QVERIFY(m_server->requests().first().header("Accept-Encoding").contains(encoding));
}

void TestPageLoading::codings_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("body");
    const QByteArray text = "<title>Packed</title>" + QByteArray(3000, ' ');
    // Serves the row without a wrapper below, which needs the raw stream cut out of this one.
    const QByteArray zlib = encodeContent("deflate", text);
    // Content-Encoding lists codings in the order they were applied, so the body is gzip inside br
    // and has to be undone from the last to the first.
    QTest::newRow("gzip, then br") << QByteArray("Content-Encoding: gzip, br\r\n")
                                   << encodeContent("br", encodeContent("gzip", text));
    // Two header lines count as one list in their order of arrival, here zstd first and gzip
    // outermost. The capitals check that coding names are matched without regard to case.
    QTest::newRow("in two headers") << QByteArray("Content-Encoding: zstd\r\nContent-Encoding: GZIP\r\n")
                                    << encodeContent("gzip", encodeContent("zstd", text));
    // Cuts off the 2 byte zlib header and the 4 byte checksum at the end, hence size less 6: of
    // 100 bytes, the 94 from offset 2 remain. Some servers send this bare form under the name
    // deflate.
    QTest::newRow("deflate without its zlib wrapper")
        << QByteArray("Content-Encoding: deflate\r\n") << zlib.mid(2, zlib.size() - 6);
    QTest::newRow("identity") << QByteArray("Content-Encoding: identity\r\n") << text;
    QTest::newRow("gzip with bytes after its end") << QByteArray("Content-Encoding: gzip\r\n")
                                                   << encodeContent("gzip", text) + "\n\n";
}

// Codings stacked as HTTP allows, and in the forms servers send them, decode to the page.
void TestPageLoading::codings()
{
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, body);
    m_server->on("/page", page(body, headers));
    // Announces gzip but sends no bytes, which a decoder waiting for the end of a stream would
    // take for a body cut short.
    m_server->on("/empty", page("", "Content-Encoding: gzip\r\n"));
    WebBrowser browser;
    QCOMPARE(load(browser, "/page"), QString());
    QCOMPARE(browser.Document()->title(), QStringLiteral("Packed"));
    // No body at all is whole in any coding, and a redirect's body is not read as a page.
    QCOMPARE(load(browser, "/empty"), QString());
    // Half a gzip stream cannot be decoded, so the load below succeeds only if the redirect is
    // followed without judging its body.
    const QByteArray packed = encodeContent("gzip", "<title>Moved</title>" + QByteArray(3000, ' '));
    m_server->on("/moved", MisbehavingServer::response(302, "Location: /empty\r\nContent-Encoding: gzip\r\n", packed.first(packed.size() / 2)));
    QCOMPARE(load(browser, "/moved"), QString());
}

void TestPageLoading::brokenResponsesFailAtOnce_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("reason");

    // The length of 10 is needed because the literal holds zero bytes; without it the array would
    // end at the first of them, after three bytes.
    QTest::newRow("broken gzip stream") << page(QByteArray("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + "garbage, not deflate",
                                                "Content-Encoding: gzip\r\n")
                                        << QStringLiteral("compressed body cannot be decoded");
    QTest::newRow("broken zstd stream") << page(QByteArray("\x28\xb5\x2f\xfd", 4) + QByteArray(64, '\xee'),
                                                "Content-Encoding: zstd\r\n")
                                        << QStringLiteral("compressed body cannot be decoded");
    // The first chunk is sound, 5 bytes for "<form", so the failure comes in mid-body: "zz" is no
    // hexadecimal size.
    QTest::newRow("malformed chunk size") << QByteArray(
        "HTTP/1.1 200 OK\r\n" + Html + "Transfer-Encoding: chunked\r\n\r\n5\r\n<form\r\nzz\r\nmore\r\n0\r\n\r\n")
                                          << QStringLiteral("chunked framing is malformed");
    QTest::newRow("1 MiB header line") << page(FormPage, "X-Filler: " + QByteArray(1024 * 1024, 'a') + "\r\n")
                                       << QStringLiteral("headers");
    // The counterpart of the single long line: 20000 short lines that come to about 389,000 bytes
    // together.
    QByteArray flood;
    for (int i = 0; i < 20000; ++i)
        flood += "X-Flood-" + QByteArray::number(i) + ": yes\r\n";
    QTest::newRow("header flood") << page(FormPage, flood) << QStringLiteral("headers");
    QTest::newRow("garbage status line") << QByteArray("SMS/9 OK fine\r\n\r\n<title>x</title>")
                                         << QStringLiteral("not HTTP");
    for (const char *encoding : {"gzip", "deflate", "br", "zstd"}) {
        // Dropping the last 4 bytes leaves a stream that starts well but never reaches its end. A
        // loader that kept whatever had been decoded so far could pass it off as a page.
        const QByteArray packed = encodeContent(encoding, "<title>Packed</title>" + QByteArray(5000, ' ') + FormPage);
        QTest::addRow("%s stream cut short", encoding)
            << page(packed.first(packed.size() - 4), "Content-Encoding: " + QByteArray(encoding) + "\r\n")
            << QStringLiteral("compressed body cannot be decoded");
    }
    // Must fail rather than show the undecoded bytes, even though the body here is in fact plain
    // HTML.
    QTest::newRow("a coding nobody knows") << page(FormPage, "Content-Encoding: compress\r\n")
                                           << QStringLiteral("compressed body cannot be decoded");
    QTest::newRow("two different lengths")
        << QByteArray("HTTP/1.1 200 OK\r\n" + Html + "Content-Length: 5\r\nContent-Length: " + QByteArray::number(FormPage.size()) + "\r\n\r\n" + FormPage)
        << QStringLiteral("two different lengths");
    QTest::newRow("two lengths in one header")
        << QByteArray("HTTP/1.1 200 OK\r\n" + Html + "Content-Length: 5, 6\r\n\r\n" + FormPage)
        << QStringLiteral("two different lengths");
    // Each block is only 61 bytes, but 6000 of them make 366,000, above the 262,144 allowed. The
    // limit has to add up over all the header blocks of one answer, not start again with each.
    QByteArray hints;
    for (int i = 0; i < 6000; ++i)
        hints += "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
    QTest::newRow("a flood of 103 blocks") << hints + page(FormPage) << QStringLiteral("headers larger than 262144 bytes");
    // The length is 2^31, one more than a signed 32 bit integer can hold. Only "<title>" follows,
    // so the refusal has to come from the announced length and not from counting bytes.
    QTest::newRow("2 GB length") << QByteArray("HTTP/1.1 200 OK\r\n" + Html
                                               + "Content-Length: 2147483648\r\n\r\n<title>")
                                 << QStringLiteral("larger than the limit");
}

// Each gets its own reason as soon as it arrives, never a time-out or an empty page.
void TestPageLoading::brokenResponsesFailAtOnce()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, reason);
    // The script keeps its own copy of raw and leaves the connection open after sending, so the
    // browser gets no help from a close in noticing the fault.
    m_server->on("/page", [raw](RawConnection &connection, const HttpRequest &) {
        connection.send(raw);
        connection.hold();
    });
    WebBrowser browser;
    // Both limits are far above the 10 seconds load() waits. A fault that was only noticed by a
    // time-out would come back as "(no end)" and not as its reason.
    browser.setTransferTimeout(60s);
    browser.setNavigationDeadline(60s);
    const QString why = load(browser, "/page");
    QVERIFY2(why.contains(reason), qPrintable(why));
    // Parts of the page may have arrived, some of them with a whole form, but none of it may
    // become the document.
    QCOMPARE(browser.Document()->formCount(), 0);
}

// A page that keeps coming loads however long it takes as a whole; only silence fails it.
void TestPageLoading::silenceNotDuration()
{
    const QByteArray body = "<title>Slow but steady</title>" + QByteArray(300, ' ') + FormPage;
    // The pauses of 60 ms stay well below the 400 ms silence limit set later, while the answer as
    // a whole takes longer than that limit.
    m_server->on("/steady",
                 [body](RawConnection &connection, const HttpRequest &) { connection.trickle(page(body), 40, 60ms); });
    m_server->on("/silent", [](RawConnection &connection, const HttpRequest &) {
        // Promises 100 bytes and sends 7, so the browser has to go on waiting until the silence
        // limit ends it.
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<title>");
        connection.hold();
    });
    WebBrowser browser;
    // The defaults are read before the setters change them.
    QCOMPARE(browser.transferTimeout(), 30000ms);
    QCOMPARE(browser.navigationDeadline(), 30000ms);
    browser.setTransferTimeout(400ms);
    QCOMPARE(load(browser, "/steady"), QString()); // over 600 ms in all
    QCOMPARE(browser.Document()->title(), QStringLiteral("Slow but steady"));
    QCOMPARE(load(browser, "/silent"),
             QStringLiteral("The gateway at 127.0.0.1:%1 sent nothing for 0.4 seconds.").arg(m_server->port()));
}

// Redirects each quick enough for the silence limit still end at the navigation's deadline.
void TestPageLoading::deadlineOverRedirects()
{
    m_server->on("/hop", [](RawConnection &connection, const HttpRequest &request) {
        // When pause() returns false the script ends without an answer.
        if (!connection.pause(250ms))
            return;
        // Skips the "n=" of the query, so "n=3" gives 3 and the answer points to n=4. Every hop
        // has a new address, and the chain has no end of its own.
        const int n = request.query().mid(2).toInt();
        connection.send(MisbehavingServer::response(302, "Location: /hop?n=" + QByteArray::number(n + 1) + "\r\n", ""));
    });
    WebBrowser browser;
    browser.setTransferTimeout(1s);
    browser.setNavigationDeadline(900ms);
    // Watches the whole test, unlike the spies inside load(), so the final count shows that the
    // ended navigation did not report a second error later.
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);
    QCOMPARE(load(browser, "/hop?n=0"), QStringLiteral("The gateway did not finish its answer within 0.9 seconds."));
    QCOMPARE(browser.ReadyState(), 4);
    // With 250 ms per hop, requests go out at about 0, 250, 500 and 750 ms, so four fit into 900
    // ms. One more or fewer is allowed for timing.
    const int made = m_server->requestCount();
    QVERIFY2(made >= 3 && made <= 5, qPrintable(QString::number(made)));
    // Nothing more goes out for it: the next navigation's page is the next request.
    m_server->on("/after", page("<title>After</title>"));
    QCOMPARE(load(browser, "/after"), QString());
    QCOMPARE(m_server->requests().last().path(), QByteArray("/after"));
    QCOMPARE(m_server->requestCount(), made + 1);
    QCOMPARE(errors.size(), 1);
}

void TestPageLoading::refreshLaterThanDeadlineNotWaitedFor()
{
    // A refresh due in a day cannot come before the 2 second deadline, so the page itself counts
    // as the result. The second page asks for the same through a header, with 5 seconds.
    m_server->on("/wait", page("<title>Please wait</title><meta http-equiv=refresh content='86400; url=/done'>"));
    m_server->on("/header", page("<title>Header</title>", "Refresh: 5\r\n"));
    WebBrowser browser;
    browser.setNavigationDeadline(2s);
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    QCOMPARE(load(browser, "/wait"), QString());
    QCOMPARE(browser.Document()->title(), QStringLiteral("Please wait"));
    QCOMPARE(load(browser, "/header"), QString());
    // One request for each page: neither /done nor a reload of /header was asked for.
    QCOMPARE(m_server->requestCount(), 2);
}

void TestPageLoading::submissionGoesOutOnce_data()
{
    using Script = MisbehavingServer::Script;
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<Script>("answer");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("reason");

    QTest::newRow("closed without an answer")
        << QByteArray("post") << Script([](RawConnection &c, const HttpRequest &) { c.close(); }) << true
        << QStringLiteral("closed the connection without an answer");
    QTest::newRow("reset") << QByteArray("post") << Script([](RawConnection &c, const HttpRequest &) { c.reset(); })
                           << true << QStringLiteral("broke off before its answer was complete");
    // Here the status line and part of the body have arrived, so the reason must differ from that
    // of a connection closed with no answer at all.
    QTest::newRow("half an answer, then closed")
        << QByteArray("post") << Script([](RawConnection &c, const HttpRequest &) {
               c.send("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<title>SMS");
               c.close();
           })
        << true << QStringLiteral("closed the connection before its answer was complete");
    QTest::newRow("silence after the post")
        << QByteArray("post") << Script([](RawConnection &c, const HttpRequest &) { c.hold(); }) << true
        << QStringLiteral("sent nothing for 0.5 seconds");
    // The failure lies in the page after the post, not in the post. The message must still count
    // as sent.
    QTest::newRow("answer redirects to a failing page")
        << QByteArray("post") << Script([](RawConnection &c, const HttpRequest &) {
               c.send(MisbehavingServer::response(303, "Location: /broken\r\n", ""));
           })
        << true << QStringLiteral("The gateway answered 500");
    // A 307 repeats the method and the body, so following it would post the message again. The
    // fragment is not part of a request, which makes "/submit#again" the same target.
    QTest::newRow("307 back to where it was sent")
        << QByteArray("post") << Script([](RawConnection &c, const HttpRequest &) {
               c.send(MisbehavingServer::response(307, "Location: /submit#again\r\n", ""));
           })
        << true << QStringLiteral("asked for the message to be sent once more");
    // The same danger with a GET form: the message travels in the query, and the redirect names
    // exactly that target.
    QTest::newRow("form sent in the query, redirected back to itself")
        << QByteArray("get") << Script([](RawConnection &c, const HttpRequest &request) {
               c.send(MisbehavingServer::response(302, "Location: " + request.target + "\r\n", ""));
           })
        << true << QStringLiteral("asked for the message to be sent once more");
    QTest::newRow("form sent in the query, no answer")
        << QByteArray("get") << Script([](RawConnection &c, const HttpRequest &) { c.hold(); }) << true
        << QStringLiteral("sent nothing for 0.5 seconds");
    QTest::newRow("form sent in the query, closed without an answer")
        << QByteArray("get") << Script([](RawConnection &c, const HttpRequest &) { c.close(); }) << true
        << QStringLiteral("closed the connection without an answer");
}

Q_DECLARE_METATYPE(koratel::test::MisbehavingServer::Script)

// However the answer fails, the gateway saw one post, and the browser knows that it went out. The
// send page's connection stays open: a post that reused it and met no answer is what libcurl
// would send again on its own.
void TestPageLoading::submissionGoesOutOnce()
{
    QFETCH(QByteArray, method);
    QFETCH(MisbehavingServer::Script, answer);
    QFETCH(bool, sent);
    QFETCH(QString, reason);
    const QByteArray form = "<title>Send</title><form method=" + method + " action=/submit><input name=sender></form>";
    m_server->on("/form", [form](RawConnection &c, const HttpRequest &) { c.send(page(form)); });
    m_server->on("/submit", answer);
    m_server->on("/broken",
                 [](RawConnection &c, const HttpRequest &) { c.send(MisbehavingServer::response(500, Html, "")); });
    WebBrowser browser;
    // Short enough for the rows that hold the connection to fail quickly, and the source of the
    // "0.5 seconds" in their reasons.
    browser.setTransferTimeout(500ms);
    QCOMPARE(load(browser, "/form"), QString());
    // Fetching the page that holds the form is not yet a submission.
    QVERIFY(!browser.submissionSent());

    // Created after the form has loaded, so its first entry belongs to the submission. wait()
    // counts only signals that arrive while it runs, so the failure has to be reported after
    // submit() has returned.
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);
    QVERIFY(browser.submit(*browser.Document()->Forms(0)));
    QVERIFY(errors.wait(10000));
    QVERIFY2(errors.first().at(1).toString().contains(reason), qPrintable(errors.first().at(1).toString()));
    QCOMPARE(browser.submissionSent(), sent);
    // Compares the path without its query, so a GET submission such as "/submit?sender=" is
    // counted like a post.
    const auto submissions = [this] {
        int count = 0;
        for (const HttpRequest &request : m_server->requests())
            count += request.path() == "/submit";
        return count;
    };
    QCOMPARE(submissions(), 1);

    // A new navigation starts afresh.
    QCOMPARE(load(browser, "/form"), QString());
    QVERIFY(!browser.submissionSent());
    // Loading the form again must not bring the old submission back.
    QCOMPARE(submissions(), 1);
}

void TestPageLoading::stopEndsTheNavigation()
{
    // The refresh is due at once, so it would follow immediately if Stop() did not cancel it.
    m_server->on("/again", page("<title>Again</title><meta http-equiv=refresh content=0>"));
    m_server->on("/other", page("<title>Other</title>"));
    WebBrowser browser;
    QCOMPARE(browser.ReadyState(), 0);
    // Stopping with nothing under way must leave the state at 0 and not move it to 4.
    browser.Stop();
    QCOMPARE(browser.ReadyState(), 0);
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    // Calls Stop() from within the browser's own signal, while the page is still being taken in.
    // The title check keeps the later load of /other from being stopped as well.
    connect(&browser, &WebBrowser::TitleChange, this, [&browser](const QString &title) {
        if (title == u"Again")
            browser.Stop();
    });
    browser.Navigate2(m_server->urlString("/again"));
    QTRY_COMPARE(browser.ReadyState(), 4);
    // A stopped navigation reaches state 4 without announcing a finished document.
    QCOMPARE(complete.size(), 0);
    // The refresh never went out: the next request is the next navigation's.
    QCOMPARE(load(browser, "/other"), QString());
    QCOMPARE(m_server->requestCount(), 2);
}

void TestPageLoading::cookieLimits()
{
    // Sixty cookies, c0 to c59, against a limit of 50 per response: c49 is the last one kept and
    // c50 the first one dropped.
    QByteArray many;
    for (int i = 0; i < 60; ++i)
        many += "Set-Cookie: c" + QByteArray::number(i) + "=" + QByteArray(1000, 'v') + "; Path=/\r\n";
    m_server->on("/set", page("<title>Set</title>", many));
    // Name and value count together: "huge" makes 4 + 4096 = 4100 bytes and is refused, "fits"
    // makes 4 + 4092 = 4096 and is just allowed.
    m_server->on("/big",
                 page("<title>Big</title>", "Set-Cookie: huge=" + QByteArray(4096, 'h') + "; Path=/\r\nSet-Cookie: fits=" + QByteArray(4092, 'f') + "; Path=/\r\n"));
    QByteArray flood;
    for (int i = 0; i < 5000; ++i)
        flood += "Set-Cookie: f" + QByteArray::number(i) + "=1\r\n";
    m_server->on("/flood", page("<title>Flood</title>", flood));
    m_server->on("/next", page("<title>Next</title>"));

    // One response sets 50 at most; a cookie of more than 4096 bytes is refused.
    WebBrowser browser;
    QCOMPARE(load(browser, "/set"), QString());
    QCOMPARE(load(browser, "/big"), QString());
    QByteArrayList names = browser.cookieNames();
    QVERIFY(names.contains("c49"));
    QVERIFY(!names.contains("c50"));
    QVERIFY(names.contains("fits"));
    QVERIFY(!names.contains("huge"));

    // Thousands of them load at once and still leave a bounded header behind.
    QCOMPARE(load(browser, "/flood"), QString());
    QCOMPARE(load(browser, "/next"), QString());
    names = browser.cookieNames();
    QVERIFY(names.contains("f49"));
    QVERIFY(!names.contains("f50"));
    // The c cookies alone would bring some 50,000 bytes of values, so the header can stay within
    // 8192 only if the browser leaves some of them out.
    const QByteArray sent = m_server->requests().last().header("Cookie");
    QVERIFY(!sent.isEmpty());
    QVERIFY(sent.size() <= 8 * 1024);
}

void TestPageLoading::cookieRules_data()
{
    QTest::addColumn<QByteArray>("host"); // empty: the test server itself, 127.0.0.1
    QTest::addColumn<QByteArray>("setCookie");
    QTest::addColumn<bool>("kept");

    QTest::newRow("plain") << QByteArray() << QByteArray("a=1") << true;
    QTest::newRow("Domain that is the address") << QByteArray() << QByteArray("a=1; Domain=127.0.0.1") << true;
    QTest::newRow("Domain that ends the address") << QByteArray() << QByteArray("a=1; Domain=.0.0.1") << false;
    QTest::newRow("Domain that ends the address, no dot") << QByteArray() << QByteArray("a=1; Domain=0.0.1") << false;
    QTest::newRow("__Host- with a Domain")
        << QByteArray() << QByteArray("__Host-a=1; Secure; Path=/; Domain=127.0.0.1") << false;
    QTest::newRow("__Host- without Secure") << QByteArray() << QByteArray("__Host-a=1; Path=/") << false;
    QTest::newRow("__Host- on a narrower path") << QByteArray() << QByteArray("__Host-a=1; Secure; Path=/x") << false;
    QTest::newRow("__Secure- without Secure") << QByteArray() << QByteArray("__Secure-a=1; Path=/") << false;

    // Names, through a proxy, so that no name has to resolve.
    QTest::newRow("a domain of its own") << QByteArray("sms.example.co.uk")
                                         << QByteArray("a=1; Domain=example.co.uk") << true;
    // Differs from the row above only in reaching one label higher: example.co.uk belongs to one
    // owner, while co.uk is shared by many.
    QTest::newRow("a public suffix") << QByteArray("sms.example.co.uk") << QByteArray("a=1; Domain=co.uk") << false;
    QTest::newRow("another domain") << QByteArray("sms.example.co.uk") << QByteArray("a=1; Domain=example.org")
                                    << false;
    QTest::newRow("Secure over http") << QByteArray("sms.example.co.uk") << QByteArray("a=1; Secure") << false;
    QTest::newRow("__Secure- over http")
        << QByteArray("sms.example.co.uk") << QByteArray("__Secure-a=1; Secure; Domain=example.co.uk") << false;
}

// The cookie standard's rules: prefixes, host-only cookies on addresses, the public suffixes. A
// cookie refused is not sent back, even to the host that set it.
void TestPageLoading::cookieRules()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, setCookie);
    QFETCH(bool, kept);

    // Runs on every way out, including the early return of a failed QVERIFY, so the proxy setting
    // cannot leak into later tests.
    const auto restore = qScopeGuard([] { qunsetenv("http_proxy"); });
    QString set = m_server->urlString("/set");
    QString next = m_server->urlString("/next");
    if (!host.isEmpty()) {
        // The test server plays the proxy itself. A proxy is sent the whole address on the request
        // line, so the answers are registered under full addresses instead of paths.
        qputenv("http_proxy", "http://127.0.0.1:" + QByteArray::number(m_server->port()));
        set = QString::fromLatin1("http://" + host + "/set");
        next = QString::fromLatin1("http://" + host + "/next");
        m_server->on(set.toLatin1(), page("<title>Set</title>", "Set-Cookie: " + setCookie + "\r\n"));
        m_server->on(next.toLatin1(), page("<title>Next</title>"));
    } else {
        m_server->on("/set", page("<title>Set</title>", "Set-Cookie: " + setCookie + "\r\n"));
        m_server->on("/next", page("<title>Next</title>"));
    }
    WebBrowser browser;
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    browser.Navigate2(set);
    QVERIFY(complete.wait(5000));
    browser.Navigate2(next);
    QVERIFY(complete.wait(5000));
    // Makes sure that both requests reached this server, so that the last one recorded is the one
    // for /next.
    QCOMPARE(m_server->requests().size(), 2);
    // Looks for the text "a=1", which is also found within "__Host-a=1" and "__Secure-a=1", so one
    // check serves every row.
    QCOMPARE(m_server->requests().last().header("Cookie").contains("a=1"), kept);
    QCOMPARE(browser.cookieNames().isEmpty(), !kept);
}

// The proxy variables are libcurl's; a proxy that fails is named as the proxy, not the gateway.
void TestPageLoading::proxiesFromTheEnvironment()
{
    // A proxy sees the whole address on the request line, and is routed by it.
    const QByteArray address = m_server->url("/page").toEncoded();
    MisbehavingServer proxy;
    proxy.on(address, page("<title>Through the proxy</title>"));
    QVERIFY(proxy.start());
    m_server->on("/page", page("<title>Direct</title>"));
    MisbehavingServer closed;
    // Started only to be given a free port and then stopped, which leaves an address where nothing
    // listens.
    QVERIFY(closed.start());
    const QByteArray closedProxy = "http://127.0.0.1:" + QByteArray::number(closed.port());
    closed.stop();
    const auto restore = qScopeGuard([] {
        qunsetenv("http_proxy");
        qunsetenv("no_proxy");
    });
    // Created before any proxy variable is set and used for all four loads, so the variables have
    // to be read anew for each navigation.
    WebBrowser browser;

    qputenv("http_proxy", "http://127.0.0.1:" + QByteArray::number(proxy.port()));
    QCOMPARE(load(browser, "/page"), QString());
    QCOMPARE(browser.Document()->title(), QStringLiteral("Through the proxy"));
    QCOMPARE(proxy.requests().last().target, address);

    // Names the gateway's own address as an exception. The proxy is still set, yet the request
    // must go straight to the server.
    qputenv("no_proxy", "localhost,127.0.0.1");
    QCOMPARE(load(browser, "/page"), QString());
    QCOMPARE(browser.Document()->title(), QStringLiteral("Direct"));
    // Without this the next load would pass the proxy by and never meet its 407.
    qunsetenv("no_proxy");

    proxy.on(address, answer407());
    QCOMPARE(
        load(browser, "/page"),
        QStringLiteral("The proxy 127.0.0.1:%1 asks for credentials, which Koratel does not have.").arg(proxy.port()));

    // Now the proxy cannot be reached although the gateway is running, so the message has to blame
    // the proxy's port and not the gateway's.
    qputenv("http_proxy", closedProxy);
    QCOMPARE(load(browser, "/page"),
             QStringLiteral("The proxy 127.0.0.1:%1 refused the connection or cannot be reached.").arg(closed.port()));
}

QTEST_GUILESS_MAIN(TestPageLoading)
#include "TestPageLoading.moc"
