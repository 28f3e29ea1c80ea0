// Prints what the worst send pages found cost the window thread: for each, a load through the
// browser from a server on 127.0.0.1, the thread's processor time and wall time until the page is
// complete or refused, the peak resident memory during the load and what stays resident once the
// page has been replaced by a small one. Pages are made at the body cap unless the row says
// otherwise. The server runs in this process, so the figures include its copy of each body.
// Usage: koratel_worst_pages_bench [row name part]
#include "gateway/browser/HtmlDocument.h"
#include "Measure.h"
#include "support/ContentEncoding.h"
#include "support/RecordingHttpServer.h"
#include "gateway/browser/WebBrowser.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>


#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

using namespace koratel;
using namespace koratel::bench;

namespace {

// The tail repeatToSize gives a page unless its row passes another one; the ordinary pages carry
// it near the top as well.
const QByteArray kForm = QByteArrayLiteral("<form method=post action=/send><input name=sender><textarea name=smstext></textarea></form>");

// Appends unit(0), unit(1) and so on to head for as long as the next unit and the tail both fit in
// size, then closes with the tail. The result stays within size whenever head and tail fit by
// themselves. With size 100, no head, the 91-byte kForm and "<div>" as the unit, one unit goes in
// (5 + 91 = 96), a second would make 101, and the page ends at 96 bytes. A unit function that kept
// returning nothing would leave the loop without an end.
QByteArray repeatToSize(const QByteArray &head, const std::function<QByteArray(int)> &unit, qsizetype size, const QByteArray &tail = kForm)
{
    QByteArray page = head;
    page.reserve(size + 256);
    for (int i = 0;; ++i) {
        const QByteArray next = unit(i);
        // A unit that does not fit is left out whole, so the tail does not follow half a tag.
        if (page.size() + next.size() + tail.size() > size)
            break;
        page += next;
    }
    page += tail;
    return page;
}

// For rows whose unit ignores its index and is the same text each time.
QByteArray fixed(const char *text)
{
    return QByteArray(text);
}

// Spaces, packed a mebibyte at a time.
QByteArray spacesIn(QByteArrayView encoding, qint64 size)
{
    return test::encodeRepeated(encoding, QByteArray(1024 * 1024, ' '), size);
}

// One line of the results. The name is also the text that the command-line argument is searched
// for in. The cap changes only the browser's limit: how large the page gets is settled inside
// response.
struct Row
{
    const char *name;
    std::function<test::HttpResponse()> response;
    qint64 cap = 0; // 0: the browser's default
};

// Runs this thread's event loop until the browser reports Complete or ten minutes (600000 ms) are
// over. A refused page has to reach Complete too, or its row takes the full ten minutes.
bool waitFor(WebBrowser &browser)
{
    QElapsedTimer clock;
    clock.start();
    while (browser.ReadyState() != WebBrowser::Complete && clock.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return browser.ReadyState() == WebBrowser::Complete;
}

// Measures one row. The order of the steps matters: the body is made first, the baselines are read
// next, the load follows, and its figures are taken before the small page is loaded over it.
void run(test::RecordingHttpServer &server, const Row &row)
{
    // The body is built here, before the clocks start and the peak is reset, so the row is not
    // charged for the making of it.
    server.on("/page", row.response());
    WebBrowser browser;
    if (row.cap > 0)
        browser.setMaximumBodySize(row.cap);
    QString outcome;
    // Receiver for both connections. Being declared after outcome, it is destroyed first, which
    // cuts the handlers off before the string they write to is gone.
    QObject context;
    QObject::connect(&browser, &WebBrowser::NavigateError, &context,
                     [&outcome](const QUrl &, const QString &reason) { outcome = reason; });
    // Both handlers overwrite the same string, so the signal that comes last decides what the row
    // reports.
    QObject::connect(&browser, &WebBrowser::DocumentComplete, &context, [&outcome, &browser](const QUrl &) {
        outcome = QStringLiteral("read: %1 forms").arg(browser.Document()->formCount());
    });
    // Read once the body exists, so the growth from "before" to "peak" belongs to the load. The
    // reset keeps the high-water mark of an earlier row out of this one.
    const long before = statusKb("VmRSS:");
    resetPeak();
    QElapsedTimer wall;
    wall.start();
    // Taken last before the navigation, to leave the set-up above out of the processor time.
    const double cpu = threadCpuMs();
    browser.Navigate2(server.urlString("/page"));
    const bool done = waitFor(browser);
    const double cpuMs = threadCpuMs() - cpu;
    const double wallMs = double(wall.nsecsElapsed()) / 1e6;
    // The high-water mark has to be read before the small page loads, or that load would count
    // towards it.
    const long peak = statusKb("VmHWM:");
    // Loading the small page fires the same handlers and overwrites outcome, hence the copy.
    const QString result = outcome;
    browser.Navigate2(server.urlString("/small"));
    waitFor(browser);
    // Puts an empty body in place of the large one before the last reading, so that the server's
    // copy does not pass for memory the browser kept.
    server.on("/page", test::HttpResponse::html({}));
    const long after = statusKb("VmRSS:");
    // The kilobyte readings are divided by 1024 for the table, and the outcome is cut to 90
    // characters to keep a long refusal reason on one line.
    std::printf("  %-44s %9.1f %9.1f %8.1f %8.1f %8.1f  %s\n", row.name, cpuMs, wallMs, double(before) / 1024, double(peak) / 1024,
                double(after) / 1024, done ? qPrintable(result.left(90)) : "(did not end within 10 minutes)");
    // Rows can take minutes; flushing shows each as it finishes, and keeps it if a later one
    // brings the process down.
    std::fflush(stdout);
}

} // namespace

// Runs the rows one after another in this thread, against one server that lives for the whole run.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A case-sensitive part of a row name. "bomb" picks five rows, the formatting one and the four
    // compressed ones; a missing or empty argument runs the whole table.
    const QByteArray only = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    test::RecordingHttpServer server;
    if (!server.start()) {
        std::printf("cannot start the server\n");
        return 1;
    }
    server.on("/small", test::HttpResponse::html("<title>small</title>" + kForm));
    // A throwaway browser tells the default cap, so the pages made "at the cap" follow it if the
    // default changes.
    const qint64 cap = WebBrowser().maximumBodySize();
    // Pages are made when their row runs, so that only one is held at a time.
    using Make = std::function<QByteArray()>;
    // Wraps a page maker in a function that Row can hold; nothing is built until run() calls it.
    const auto html = [](Make make) { return [make] { return test::HttpResponse::html(make()); }; };
    // As html, for a body that make() has already compressed: only the header naming the encoding
    // is added here, so the two must agree.
    const auto encoded = [](const char *encoding, std::function<QByteArray()> make) {
        return [encoding, make] {
            test::HttpResponse response = test::HttpResponse::html(make());
            response.header("Content-Encoding", encoding);
            return response;
        };
    };
    // 1,073,741,824 bytes, the length of the spaces before they are packed.
    constexpr qint64 kGigabyte = 1024LL * 1024 * 1024;
    // Mixes text, a two-byte UTF-8 letter, a character reference, a link and form controls, as a
    // yardstick for the rows built to be expensive.
    const QByteArray ordinaryUnit = "<div class=row><p>Lorem ipsum dolor sit amet, caf\xC3\xA9 consectetur <a href=/x>link</a> &amp; "
                                    "more text.</p><input type=hidden name=h value=v><select name=s><option>a<option selected>b"
                                    "</select></div>\n";
    // The ordinary rows come first as the baseline; the 8 MiB page appears twice, once with the
    // cap raised to fit it and once under the default. Lambdas capture by value, so a row keeps
    // its own copies of the cap and the unit. Units that write their index into an id or an
    // attribute name do so to make each repetition differ from the last.
    std::vector<Row> rows = {
        {"ordinary page at the cap", html([=] { return repeatToSize(
                                                    "<title>Send</title>" + kForm + "<form>", [&](int) { return ordinaryUnit; }, cap); })},
        {"ordinary 8 MiB page, cap raised to 8 MiB", html([=] { return repeatToSize(
                                                                    "<title>Send</title>" + kForm + "<form>", [&](int) { return ordinaryUnit; },
                                                                    8 * 1024 * 1024); }),
         8 * 1024 * 1024},
        {"ordinary 8 MiB page, default cap", html([=] { return repeatToSize(
                                                            "<title>Send</title>" + kForm + "<form>", [&](int) { return ordinaryUnit; },
                                                            8 * 1024 * 1024); })},
        {"100,000 inputs", html([=] { return "<form method=post action=/send>" + [] {
                                          QByteArray inputs;
                                          // The count sets the length here, not the cap: 100,000
                                          // times 14 bytes of fixed text plus 488,890 digits,
                                          // about 1.9 MB for the inputs alone.
                                          for (int i = 0; i < 100000; ++i)
                                              inputs += "<input name=f" + QByteArray::number(i) + ">";
                                          return inputs;
                                      }() + "<input name=sender><textarea name=smstext></textarea></form>"; })},
        {"deep: <div> at the cap", html([=] { return repeatToSize(
                                                  {}, [](int) { return fixed("<div>"); }, cap); })},
        {"stray end tags: <div></i>", html([=] { return repeatToSize(
                                                     {}, [](int) { return fixed("<div></i>"); }, cap); })},
        {"stray end tags: <output> then <object></i>", html([=] { return repeatToSize(
                                                                      "<form><output name=o>", [](int) { return fixed("<object></i>"); }, cap); })},
        {"formatting bomb: <p><b id=N></p>", html([=] { return repeatToSize(
                                                            {}, [](int i) { return "<p><b id=" + QByteArray::number(i) + "></p>"; }, cap); })},
        {"adoption agency: <b><div></b>", html([=] { return repeatToSize(
                                                         {}, [](int) { return fixed("<b><div></b>"); }, cap); })},
        {"foster parenting: <table> then <div>x", html([=] { return repeatToSize(
                                                                 "<table>", [](int) { return fixed("<div>x"); }, cap); })},
        {"text under 400 open formatting elements", html([=] { return repeatToSize([] {
             QByteArray open;
             // The HTML standard limits how many identical formatting elements a parser keeps for
             // reopening to three. The distinct ids make all 400 count.
             for (int i = 0; i < 400; ++i)
                 open += "<b id=" + QByteArray::number(i) + ">";
             return open; }(),
                                                                                   [](int) { return QByteArray(4096, 'x'); }, cap); })},
        {"blocks opened and closed 500 deep", html([=] { return repeatToSize(
                                                             QByteArray("<span>").repeated(500), [](int) { return fixed("<div></div>"); }, cap); })},
        {"distinct attributes on one tag", html([=] { return repeatToSize(
                                                          "<div ", [](int i) { return "a" + QByteArray::number(i) + " "; }, cap, ">" + kForm); })},
        {"500 outputs in each other around text", html([=] { return repeatToSize(
                                                                 "<form>" + QByteArray("<output name=o>").repeated(500),
                                                                 [](int) { return QByteArray(4096, 'x'); }, cap, "<input name=sender></form>"); })},
        {"a link in every paragraph: <a id=N><p>", html([=] { return repeatToSize(
                                                                  {}, [](int i) { return "<a id=" + QByteArray::number(i) + "><p>"; }, cap); })},
        {"forms closed by divs: <div><form><input></div>", html([=] { return repeatToSize(
                                                                          {}, [](int) { return fixed("<div><form><input name=a></div></form>"); }, cap); })},
        {"dirname inputs under 200 nested dir=auto", html([=] { return repeatToSize(
                                                                    "<form>" + QByteArray("<div dir=auto>12 ").repeated(200),
                                                                    [](int) { return fixed("<input name=a dirname=d>3 "); }, cap); })},
        {"dirname inputs, each in its dir=auto", html([=] { return repeatToSize(
                                                                "<form>", [](int) { return fixed("<p dir=auto>1<input name=a dirname=d></p>"); }, cap); })},
        {"gzip bomb, 1 GiB of spaces", encoded("gzip", [] { return spacesIn("gzip", kGigabyte); })},
        {"deflate bomb, 1 GiB of spaces", encoded("deflate", [] { return spacesIn("deflate", kGigabyte); })},
        {"br bomb, 1 GiB of spaces", encoded("br", [] { return spacesIn("br", kGigabyte); })},
        {"zstd bomb, 1 GiB of spaces", encoded("zstd", [] { return spacesIn("zstd", kGigabyte); })},
    };
    std::printf("Body cap %lld bytes. Times in ms, memory in MB (resident: before the load, peak during it, after the page is "
                "replaced).\n",
                static_cast<long long>(cap));
    // The column widths repeat those of the row format in run(); change both together.
    std::printf("  %-44s %9s %9s %8s %8s %8s  %s\n", "page", "cpu", "wall", "before", "peak", "after", "outcome");
    for (const Row &row : rows) {
        if (only.isEmpty() || QByteArray(row.name).contains(only))
            run(server, row);
    }
    // A refused or unfinished page shows only in the table. The exit status tells no more than
    // whether the server started.
    return 0;
}
