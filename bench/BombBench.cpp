// Prints what a decompression bomb costs the browser: for a page that expands to 1 GiB in each
// encoding (about 1:30 with gzip, below the ratio that Qt refused on its own), the peak resident
// memory of the load and the processor time it takes. Each encoding runs in a process of its own,
// so that one peak does not hide the next. Asserts nothing.
#include "support/RecordingHttpServer.h"
#include "gateway/browser/WebBrowser.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>

#include <brotli/encode.h>
#include <sys/resource.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>

using namespace koratel;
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

// Compresses Expanded bytes a piece at a time, so that the bomb's maker stays small.
QByteArray bomb(const QByteArray &encoding)
{
    const QByteArray spaces = sparseText();
    QByteArray out;
    if (encoding == "gzip" || encoding == "deflate") {
        z_stream stream{};
        deflateInit2(&stream, 6, Z_DEFLATED, encoding == "gzip" ? 31 : 15, 8, Z_DEFAULT_STRATEGY);
        char buffer[65536];
        for (qint64 done = 0; done < Expanded; done += Piece) {
            stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(spaces.constData()));
            stream.avail_in = uInt(Piece);
            const int flush = done + Piece >= Expanded ? Z_FINISH : Z_NO_FLUSH;
            do {
                stream.next_out = reinterpret_cast<Bytef *>(buffer);
                stream.avail_out = sizeof buffer;
                deflate(&stream, flush);
                out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
            } while (stream.avail_out == 0);
        }
        deflateEnd(&stream);
    } else if (encoding == "zstd") {
        ZSTD_CCtx *context = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
        char buffer[65536];
        for (qint64 done = 0; done < Expanded; done += Piece) {
            ZSTD_inBuffer in{spaces.constData(), std::size_t(Piece), 0};
            const auto mode = done + Piece >= Expanded ? ZSTD_e_end : ZSTD_e_continue;
            std::size_t left = 0;
            do {
                ZSTD_outBuffer o{buffer, sizeof buffer, 0};
                left = ZSTD_compressStream2(context, &o, &in, mode);
                out.append(buffer, qsizetype(o.pos));
            } while (in.pos < in.size || (mode == ZSTD_e_end && left != 0));
        }
        ZSTD_freeCCtx(context);
    } else {
        BrotliEncoderState *state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
        BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 5);
        for (qint64 done = 0; done < Expanded; done += Piece) {
            std::size_t available = std::size_t(Piece);
            auto next = reinterpret_cast<const uint8_t *>(spaces.constData());
            const auto op = done + Piece >= Expanded ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
            do {
                std::size_t room = 0;
                BrotliEncoderCompressStream(state, op, &available, &next, &room, nullptr, nullptr);
                std::size_t size = 0;
                const uint8_t *bytes = BrotliEncoderTakeOutput(state, &size);
                out.append(reinterpret_cast<const char *>(bytes), qsizetype(size));
            } while (available > 0 || (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(state))
                     || BrotliEncoderHasMoreOutput(state));
        }
        BrotliEncoderDestroyInstance(state);
    }
    return out;
}

double cpuMilliseconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double peakMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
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
    const double before = peakMegabytes();
    const double cpu = cpuMilliseconds();
    QElapsedTimer clock;
    clock.start();
    browser.Navigate2(server.urlString("/bomb"));
    while (errors.isEmpty() && complete.isEmpty())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    std::printf("%-8s %8.1f KB on the wire, 1 GiB expanded: peak %6.1f MB (%.1f MB before the load), "
                "%6.1f ms, processor %6.1f ms; %s\n",
                encoding.constData(), double(body.size()) / 1024.0, peakMegabytes(), before,
                double(clock.nsecsElapsed()) / 1e6, cpuMilliseconds() - cpu,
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
