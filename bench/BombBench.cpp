// Prints what a decompression bomb costs the browser: for a page that expands to 1 GiB in each
// encoding (about 1:30 with gzip, below the ratio that Qt refused on its own), the peak resident
// memory of the load and the processor time it takes. Each encoding runs in a process of its own,
// so that one peak does not hide the next. Asserts nothing.
#include "Measure.h"
#include "support/ContentEncoding.h"
#include "support/RecordingHttpServer.h"
#include "gateway/browser/WebBrowser.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>


#include <cstdio>

using namespace koratel;
using namespace koratel::bench;
using koratel::test::encodeRepeated;
using koratel::test::HttpResponse;
using koratel::test::RecordingHttpServer;

namespace {

constexpr qint64 Expanded = qint64(1) << 30;
constexpr qint64 Piece = 1 << 20;

// Spaces with a letter here and there: about the ratio of the bombs that got past Qt's own check.
QByteArray sparseText()
{
    QByteArray text(Piece, ' ');
    quint32 state = 12345;
    for (qsizetype i = 0; i + 16 <= text.size(); i += 72) {
        state = state * 1664525u + 1013904223u;
        text[i + qsizetype(state >> 28)] = char('a' + (state >> 8) % 26);
    }
    return text;
}

// Expanded bytes of sparse text, packed a piece at a time so that the bomb's maker stays small.
QByteArray bomb(const QByteArray &encoding)
{
    return encodeRepeated(encoding, sparseText(), Expanded);
}

int measure(const QByteArray &encoding)
{
    const QByteArray body = bomb(encoding);
    RecordingHttpServer server;
    server.on("/bomb", HttpResponse::html(body).header("Content-Encoding", encoding));
    if (!server.start())
        return 1;
    WebBrowser browser;
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    const double before = peakResidentMb();
    const double cpu = processCpuMs();
    QElapsedTimer clock;
    clock.start();
    browser.Navigate2(server.urlString("/bomb"));
    while (errors.isEmpty() && complete.isEmpty())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    std::printf("%-8s %8.1f KB on the wire, 1 GiB expanded: peak %6.1f MB (%.1f MB before the load), "
                "%6.1f ms, processor %6.1f ms; %s\n",
                encoding.constData(), double(body.size()) / 1024.0, peakResidentMb(), before,
                double(clock.nsecsElapsed()) / 1e6, processCpuMs() - cpu,
                errors.isEmpty() ? "loaded" : qPrintable(errors.first().at(1).toString()));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc > 1)
        return measure(QByteArray(argv[1]));
    for (const char *encoding : {"gzip", "deflate", "br", "zstd"}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(encoding)});
        child.waitForFinished(-1);
    }
    return 0;
}
