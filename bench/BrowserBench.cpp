// Prints how long the browser's own work takes: parsing a page and reading its forms for pages of
// growing size (the time per byte should stay flat), and a whole send (load the send page, fill its
// form, submit, load the answer) against a server on 127.0.0.1.
#include "gateway/browser/HtmlDocument.h"
#include "Measure.h"
#include "support/RecordingHttpServer.h"
#include "gateway/browser/Url.h"
#include "gateway/browser/WebBrowser.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace koratel;
using namespace koratel::bench;

namespace {

// Times page parsing, address resolution and complete sends, and prints the figures to standard
// output. main runs the three in that order. The form held here opens each generated page and is
// also what the local server hands out, so the parse and send timings fill the same markup. Parses
// and sends are timed one by one and reduced to a median; addresses are timed as a batch and given
// as a mean. The application object must exist before the sends, because waitFor drives its event
// loop.
const QByteArray kSendForm = QByteArrayLiteral(
    "<form method=post action=/send><input type=hidden name=uri value=x><input name=sender>"
    "<input name=smsto><textarea name=smstext></textarea><input type=submit value=Send></form>");

// A page of about size bytes: the send form, then rows of text, links and a second form's controls.
QByteArray makePage(qsizetype size, const QByteArray &charsetMeta)
{
    // The send form comes first, so Forms(0) in benchParse finds it whatever the page's size; the
    // form opened after it takes the filler controls.
    QByteArray page = "<!DOCTYPE html><html><head>" + charsetMeta + "<title>Send free SMS</title></head><body>" + kSendForm + "<form>";
    // The loop stops after the row that reaches size, so the page runs over by at most one row and
    // the closing tags. The spare 512 bytes hold that, and the buffer need not grow while rows are
    // added.
    page.reserve(size + 512);
    for (int i = 0; page.size() < size; ++i) {
        // Byte E9 is an accented e in windows-1252, but with a space after it it is malformed
        // UTF-8, so the pages labelled UTF-8 make the decoder deal with one bad byte in each row.
        page += "<div class=row><p>Lorem ipsum dolor sit amet, caf\xE9 consectetur <a href=/x?i=" + QByteArray::number(i)
            + ">link</a> &amp; more text.</p><input type=hidden name=h" + QByteArray::number(i) + " value=v"
            + QByteArray::number(i) + "><select name=s" + QByteArray::number(i) + "><option>a<option selected>b</select></div>\n";
    }
    page += "</form></body></html>";
    return page;
}

// Parses the page anew in each run, so that no run starts from a document already built. page must
// not be empty, since the time is divided by its size.
void benchParse(const char *label, const QByteArray &page, const QByteArray &contentType, int runs)
{
    const QUrl url(QStringLiteral("http://gateway.test/send-free-sms"));
    std::vector<double> times;
    int forms = 0;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        auto document = HtmlDocument::parse(url, page, contentType);
        auto form = document->Forms(0);
        (void)form->All(QStringLiteral("smstext"))->setValue(QStringLiteral("Hello"));
        auto request = form->submission();
        forms = document->formCount();
        // The clock is read while the document and the request still exist, so freeing them is not
        // part of the figure.
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (!request)
            std::printf("unexpected: %s\n", qPrintable(request.message()));
    }
    // With an even number of runs median takes the upper of the two middle values: the seventh
    // smallest of 12. A median of 10 ms for 1,048,576 bytes prints as 9.5 ns/byte.
    const double ms = median(times);
    std::printf("  %-28s %8lld bytes  %8.3f ms  %6.1f ns/byte  (%d forms, median of %d)\n", label, static_cast<long long>(page.size()), ms,
                ms * 1e6 / double(page.size()), forms, runs);
}

// Each address of a page (action, base, refresh) and of a response (Location) goes through the
// parser once; printed beside QUrl's resolution of the same text for scale.
void benchAddresses(int rounds)
{
    // Both bases are parsed once, outside the clocks; only the address under test is parsed in
    // each round.
    const Url base = *Url::parse(u"http://gateway.test/sms/send-free-sms?lang=en");
    const QUrl qtBase(QStringLiteral("http://gateway.test/sms/send-free-sms?lang=en"));
    struct Kind
    {
        const char *label;
        QString text;
        QByteArray encoding;
    };
    const std::vector<Kind> kinds = {
        {"relative path", QStringLiteral("submit.php"), "UTF-8"},
        {"absolute path with a query", QStringLiteral("/gw/submit?session=a1b2c3&step=2"), "UTF-8"},
        {"full address", QStringLiteral("https://sms.example.net:8443/gw/submit?x=1#top"), "UTF-8"},
        {"dot segments, backslashes", QStringLiteral("..\\gw/./a/../submit"), "UTF-8"},
        {"query in windows-1252", QStringLiteral("/gw/submit?q=caf\u00e9&r=\u20ac"), "windows-1252"},
        {"international host name", QStringLiteral("http://b\u00fccher.example/send"), "UTF-8"},
        {"IPv4 in hex", QStringLiteral("http://0x7f.0.0.1:8629/send"), "UTF-8"},
        {"IPv6 host", QStringLiteral("http://[2001:db8::1]:8080/send"), "UTF-8"},
    };
    for (const Kind &kind : kinds) {
        QElapsedTimer clock;
        clock.start();
        // The sum of the output lengths is used in the printf below, so the compiler cannot drop
        // the parses as work without effect.
        qsizetype bytes = 0;
        for (int i = 0; i < rounds; ++i)
            bytes += Url::parse(kind.text, &base, kind.encoding)->href().size();
        const double ours = double(clock.nsecsElapsed()) / rounds;
        // The second loop also parses, resolves and writes out the text, so the two figures cover
        // like steps; QUrl is not given the encoding, though.
        clock.restart();
        for (int i = 0; i < rounds; ++i)
            bytes += qtBase.resolved(QUrl(kind.text)).toEncoded().size();
        const double qt = double(clock.nsecsElapsed()) / rounds;
        std::printf("  %-30s %8.0f ns per address  (QUrl resolved: %6.0f ns)%s\n", kind.label, ours, qt, bytes ? "" : " ");
    }
    std::printf("  (mean of %d parses each)\n", rounds);
}

// Runs the event loop until the browser reports state or the time is up. The state is read once
// more at the end, so one reached just at the deadline still counts.
bool waitFor(WebBrowser &browser, int state, int timeoutMs = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (browser.ReadyState() != state && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    return browser.ReadyState() == state;
}

void benchSend(int runs)
{
    test::RecordingHttpServer server;
    if (!server.start()) {
        std::printf("cannot start the server\n");
        return;
    }
    server.on("/send-free-sms", test::HttpResponse::html("<!DOCTYPE html><title>Send free SMS</title>" + kSendForm));
    server.on("/send", test::HttpResponse::html("<!DOCTYPE html><title>SMS Sent</title><p>Your message was sent."));
    WebBrowser browser;
    // The three lists grow together, so their medians describe the same sends.
    std::vector<double> wall, cpu, ours;
    for (int i = 0; i < runs + 3; ++i) {
        QElapsedTimer clock;
        clock.start();
        // This clock counts the calling thread alone; work done on other threads shows up only in
        // the wall time.
        const double cpuStart = threadCpuMs();
        browser.Navigate2(server.urlString("/send-free-sms"));
        if (!waitFor(browser, 4))
            break;
        // A second clock covers finding the form, writing the fields and the call to submit, but
        // not the wait for the answer.
        QElapsedTimer own;
        own.start();
        auto form = browser.Document()->Forms(0);
        (void)form->All(QStringLiteral("uri"))->setValue(QString());
        (void)form->All(QStringLiteral("sender"))->setValue(QStringLiteral("03001234567"));
        (void)form->All(QStringLiteral("smsto"))->setValue(QStringLiteral("03007654321"));
        (void)form->All(QStringLiteral("smstext"))->setValue(QStringLiteral("Hello there, this is a test message."));
        (void)browser.submit(*form);
        const double fillAndSubmit = double(own.nsecsElapsed()) / 1e6;
        // The page just filled was already in state 4, so waiting for 4 alone could succeed on the
        // old page. State 1 is awaited first; the second wait accepts a load that got to 4 without
        // 1 being seen.
        if (!waitFor(browser, 1) && !waitFor(browser, 4))
            break;
        if (!waitFor(browser, 4))
            break;
        // With runs at 50 the loop makes 53 sends and keeps the last 50.
        if (i >= 3) { // the first sends open connections and warm caches
            wall.push_back(double(clock.nsecsElapsed()) / 1e6);
            cpu.push_back(threadCpuMs() - cpuStart);
            ours.push_back(fillAndSubmit);
        }
    }
    // A wait that times out ends the loop. If that happens within the first three sends there is
    // nothing to print; if later, the medians cover the sends finished so far, and the last line
    // gives their number.
    if (wall.empty()) {
        std::printf("the send did not complete\n");
        return;
    }
    std::printf("  whole send, wall clock         %8.3f ms\n", median(wall));
    std::printf("  whole send, UI thread CPU      %8.3f ms  (our code plus Qt's event handling on that thread)\n", median(cpu));
    std::printf("  fill four fields and submit    %8.3f ms\n", median(ours));
    std::printf("  (median of %zu sends over 127.0.0.1)\n", wall.size());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::printf("Parse a page, find the first form, write a field and build the submission:\n");
    const QByteArray utf8 = "text/html; charset=utf-8";
    // The number of runs falls as the pages grow, which keeps the total time in bounds.
    benchParse("10 KB, UTF-8", makePage(10 * 1024, {}), utf8, 400);
    benchParse("100 KB, UTF-8", makePage(100 * 1024, {}), utf8, 60);
    benchParse("1 MB, UTF-8", makePage(1024 * 1024, {}), utf8, 12);
    // Here the content type names no charset, so the meta tag is the only place that gives one.
    benchParse("1 MB, windows-1252 (meta)", makePage(1024 * 1024, "<meta charset=windows-1252>"), "text/html", 12);
    std::printf("\nParse one address against the page's, and write it out:\n");
    benchAddresses(20000);
    std::printf("\nA send (two round trips):\n");
    benchSend(50);
    return 0;
}
