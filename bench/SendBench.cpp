// Prints what a send costs: the wall time from the Send click to the delivery notice against the
// bare HTTP round trips of the same exchange, the processor time of a send, and the processor time
// spent while a slow gateway keeps the window waiting. Asserts nothing.
#include "gateway/BrowserHost.h"
#include "app/Fonts.h"
#include "app/MessageTextBox.h"
#include "app/Notice.h"
#include "support/RecordingHttpServer.h"
#include "app/frmMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

using namespace koratel;
using koratel::test::HttpResponse;
using koratel::test::RecordingHttpServer;

namespace {

double cpuMilliseconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

const QByteArray Page = "<!doctype html><html><head><meta charset=utf-8><title>Free SMS</title></head><body>"
                        "<form method=post action=/submit><input type=hidden name=uri>"
                        "<input type=hidden name=token value=abc><input name=sender><input name=smsto>"
                        "<textarea name=smstext></textarea><input type=submit></form></body></html>";

void serve(RecordingHttpServer &server, std::chrono::milliseconds pageDelay = {})
{
    HttpResponse page = HttpResponse::html(Page).header("Set-Cookie", "session=1; Path=/");
    page.delay = pageDelay;
    server.on("/send-free-sms", page);
    server.on("/submit", HttpResponse::redirect(303, "/sent"));
    server.on("/sent", HttpResponse::html("<!doctype html><title>SMS Sent</title><p>Sent."));
}

// The same three requests made as plainly as Qt allows: the floor under any send.
double bareRoundTrips(QNetworkAccessManager &network, const RecordingHttpServer &server)
{
    QElapsedTimer clock;
    clock.start();
    const auto wait = [](QNetworkReply *reply) {
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        reply->readAll();
        reply->deleteLater();
    };
    wait(network.get(QNetworkRequest(server.url("/send-free-sms"))));
    QNetworkRequest post(server.url("/submit"));
    post.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    wait(network.post(post, QByteArrayLiteral("uri=&token=abc&sender=03001234567&smsto=03331234567&smstext=Hi")));
    wait(network.get(QNetworkRequest(server.url("/sent"))));
    return clock.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    installFontSubstitutes();

    RecordingHttpServer server;
    serve(server);
    if (!server.start())
        return 1;

    Settings settings = Settings::builtIn();
    settings.GatewayUrl = server.urlString("/send-free-sms");
    frmMain window(settings);
    window.show();
    window.findChild<QLineEdit *>(QStringLiteral("txtSender"))->setText(QStringLiteral("03001234567"));
    window.findChild<QLineEdit *>(QStringLiteral("txtReceiver"))->setText(QStringLiteral("03331234567"));
    window.findChild<MessageTextBox *>(QStringLiteral("txtMsg"))->setText(QStringLiteral("Hi"));
    auto *send = window.findChild<QPushButton *>(QStringLiteral("btnSend"));

    QElapsedTimer clock;
    bool delivered = false;
    double atNotice = 0;
    NoticeLog::setHandler([&](const NoticeRecord &) {
        atNotice = clock.nsecsElapsed() / 1e6;
        delivered = true;
    });
    const auto sendOnce = [&] {
        delivered = false;
        clock.start();
        send->click();
        while (!delivered)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return atNotice;
    };

    QNetworkAccessManager network;
    constexpr int rounds = 200;
    sendOnce();
    bareRoundTrips(network, server);
    QList<double> sends, bare, cpu;
    for (int i = 0; i < rounds; ++i) {
        const double before = cpuMilliseconds();
        sends.append(sendOnce());
        cpu.append(cpuMilliseconds() - before);
        bare.append(bareRoundTrips(network, server));
    }
    std::printf("send, click to delivery notice:  median %.3f ms over %d sends\n", median(sends), rounds);
    std::printf("bare HTTP round trips (3 requests): median %.3f ms\n", median(bare));
    std::printf("our own work beyond the round trips: %.3f ms\n", median(sends) - median(bare));
    std::printf("processor time of one send: median %.3f ms (the gateway's threads included)\n", median(cpu));

    // A gateway that takes its time: the window waits without burning a core.
    constexpr auto slow = std::chrono::milliseconds(3000);
    serve(server, slow);
    const double before = cpuMilliseconds();
    const double wall = sendOnce();
    std::printf("slow gateway: waited %.0f ms, processor time %.1f ms (%.2f%% of one core)\n", wall,
                cpuMilliseconds() - before, 100.0 * (cpuMilliseconds() - before) / wall);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory after %d sends: %.1f MB (the gateway's threads included)\n", rounds + 2,
                usage.ru_maxrss / 1024.0);
    NoticeLog::setHandler({});
    return 0;
}
