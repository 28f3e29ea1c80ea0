// Prints what a send costs: the wall time from the Send click to the delivery notice against the
// bare HTTP round trips of the same exchange (made with libcurl and with Qt), the processor time of
// a send, the processor time spent while a slow gateway keeps the window waiting, and the program's
// memory. The gateway runs in a process of its own, so that the figures are the program's alone.
// Asserts nothing.
#include "gateway/BrowserHost.h"
#include "gateway/browser/internal/CurlLibrary.h"
#include "gateway/browser/internal/PageLoader.h"
#include "app/Fonts.h"
#include "app/MessageTextBox.h"
#include "app/Notice.h"
#include "support/RecordingHttpServer.h"
#include "Measure.h"
#include "app/frmMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>
#include <cctype>
#include <string>

using namespace koratel;
using namespace koratel::bench;
using koratel::test::HttpResponse;
using koratel::test::RecordingHttpServer;

namespace {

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

// The gateway in a child process, forked before Qt starts; told over a pipe to slow down.
class Gateway final
{
public:
    bool start()
    {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return false;
        m_child = fork();
        if (m_child == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            RecordingHttpServer server;
            serve(server);
            const quint16 port = server.start() ? server.port() : 0;
            if (write(fromChild[1], &port, sizeof port) != sizeof port)
                _exit(1);
            char command = 0;
            while (read(toChild[0], &command, 1) == 1) {
                if (command == 's')
                    serve(server, std::chrono::milliseconds(3000));
                if (command == 'f')
                    serve(server);
                if (write(fromChild[1], &command, 1) != 1)
                    break;
            }
            server.stop();
            _exit(0);
        }
        close(toChild[0]);
        close(fromChild[1]);
        m_commands = toChild[1];
        m_answers = fromChild[0];
        return read(m_answers, &m_port, sizeof m_port) == sizeof m_port && m_port != 0;
    }
    ~Gateway()
    {
        if (m_child > 0) {
            close(m_commands);
            close(m_answers);
            waitpid(m_child, nullptr, 0);
        }
    }
    void slowDown() { tell('s'); }
    void speedUp() { tell('f'); }
    QUrl url(const char *path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(QLatin1StringView(path)));
    }

private:
    void tell(char command)
    {
        if (write(m_commands, &command, 1) == 1)
            static_cast<void>(read(m_answers, &command, 1));
    }

    pid_t m_child = -1;
    int m_commands = -1;
    int m_answers = -1;
    quint16 m_port = 0;
};

double residentMb()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What the resident memory is made of, by file (anonymous memory under "[anon]"), largest first.
void printMappings()
{
    std::ifstream smaps("/proc/self/smaps");
    std::map<std::string, long> residentKb;
    std::string line;
    std::string name;
    while (std::getline(smaps, line)) {
        const std::size_t dash = line.find('-');
        if (dash != std::string::npos && dash > 0 && line.find(':') > dash && std::isxdigit(static_cast<unsigned char>(line[0]))) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode;
            fields >> range >> perms >> offset >> device >> inode;
            name.clear();
            std::getline(fields >> std::ws, name);
            if (name.empty())
                name = "[anon]";
        } else if (line.rfind("Rss:", 0) == 0) {
            residentKb[name] += std::atol(line.c_str() + 4);
        }
    }
    std::vector<std::pair<long, std::string>> sorted;
    for (const auto &[file, kb] : residentKb)
        sorted.emplace_back(kb, file);
    std::sort(sorted.rbegin(), sorted.rend());
    for (std::size_t i = 0; i < sorted.size() && i < 25; ++i)
        std::printf("  %7.2f MB  %s\n", double(sorted[i].first) / 1024.0, sorted[i].second.c_str());
}

// The same three requests made as plainly as Qt allows: the floor under any send.
double bareRoundTrips(QNetworkAccessManager &network, const Gateway &server)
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

std::size_t discard(char *, std::size_t size, std::size_t count, void *)
{
    return size * count;
}

// The same three requests on one plain libcurl handle, blocking, its connection kept alive; with
// freshPost the post opens a connection of its own.
double bareCurlRoundTrips(const CurlLibrary &lib, CURL *curl, const Gateway &server, bool freshPost)
{
    QElapsedTimer clock;
    clock.start();
    const auto fetch = [&lib, curl, freshPost](const QUrl &url, const char *post) {
        const QByteArray address = url.toEncoded();
        lib.curl_easy_setopt(curl, CURLOPT_URL, address.constData());
        lib.curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, long(post && freshPost));
        if (post)
            lib.curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post);
        else
            lib.curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        lib.curl_easy_perform(curl);
    };
    fetch(server.url("/send-free-sms"), nullptr);
    fetch(server.url("/submit"), "uri=&token=abc&sender=03001234567&smsto=03331234567&smstext=Hi");
    fetch(server.url("/sent"), nullptr);
    return clock.nsecsElapsed() / 1e6;
}

// The same three requests through the browser's own loader, without a window or a page to read.
double loaderRoundTrips(PageLoader &loader, const Gateway &server)
{
    QElapsedTimer clock;
    clock.start();
    const auto fetch = [&loader](const PageRequest &request) {
        bool done = false;
        QObject context;
        QObject::connect(&loader, &PageLoader::finished, &context, [&done](const PageResponse &) { done = true; });
        loader.start(request);
        while (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    };
    PageRequest request;
    request.url = *Url::fromQUrl(server.url("/send-free-sms"));
    fetch(request);
    request.url = *Url::fromQUrl(server.url("/submit"));
    request.method = "POST";
    request.body = "uri=&token=abc&sender=03001234567&smsto=03331234567&smstext=Hi";
    request.contentType = "application/x-www-form-urlencoded";
    request.formSubmission = true;
    fetch(request);
    return clock.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    // --rounds: the timed sends, each beside the bare loops (0: none, and no bare loop either);
    // --sends: sends in all, the memory read after the first, after the timed ones and after the last;
    // --maps: then what that memory is made of.
    int rounds = 200;
    int totalSends = 2000;
    bool maps = false;
    for (int i = 1; i < argc; ++i)
        maps = maps || std::strcmp(argv[i], "--maps") == 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(0, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--sends") == 0)
            totalSends = std::atoi(argv[i + 1]);
    }
    Gateway server;
    if (!server.start())
        return 1;
    QApplication app(argc, argv);
    installFontSubstitutes();

    Settings settings = Settings::builtIn();
    settings.GatewayUrl = server.url("/send-free-sms").toString();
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

    const double beforeSends = residentMb();
    sendOnce();
    const double afterFirstSend = residentMb();
    QList<double> sends, bare, bareCurl, bareCurlFresh, loaderOnly, cpu;
    if (rounds > 0) {
        // The program's own libcurl, loaded by the first send: the bare loop runs on the same code.
        const CurlLibrary &lib = *CurlLibrary::get();
        QNetworkAccessManager network;
        CURL *curl = lib.curl_easy_init();
        lib.curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
        bareRoundTrips(network, server);
        bareCurlRoundTrips(lib, curl, server, false);
        PageLoader loader;
        for (int i = 0; i < rounds; ++i) {
            const double before = processCpuMs();
            sends.append(sendOnce());
            cpu.append(processCpuMs() - before);
            bare.append(bareRoundTrips(network, server));
            bareCurl.append(bareCurlRoundTrips(lib, curl, server, false));
            bareCurlFresh.append(bareCurlRoundTrips(lib, curl, server, true));
            loaderOnly.append(loaderRoundTrips(loader, server));
        }
        lib.curl_easy_cleanup(curl);
    }
    if (rounds > 0) {
        std::printf("send, click to delivery notice:  median %.3f ms over %d sends\n", median(sends), rounds);
        std::printf("bare libcurl round trips (3 requests, one handle): median %.3f ms\n", median(bareCurl));
        std::printf("  the same, the post on a new connection: median %.3f ms\n", median(bareCurlFresh));
        std::printf("the browser's loader alone (the post follows its 303 itself): median %.3f ms\n", median(loaderOnly));
        std::printf("bare Qt round trips (3 requests): median %.3f ms\n", median(bare));
        std::printf("send against the bare libcurl round trips on one handle: %.2fx, %.3f ms more\n",
                    median(sends) / median(bareCurl), median(sends) - median(bareCurl));
        std::printf("processor time of one send: median %.3f ms (the program's alone)\n", median(cpu));
    }

    // A gateway that takes its time: the window waits without burning a core.
    server.slowDown();
    const double before = processCpuMs();
    const double wall = sendOnce();
    std::printf("slow gateway: waited %.0f ms, processor time %.1f ms (%.2f%% of one core)\n", wall,
                processCpuMs() - before, 100.0 * (processCpuMs() - before) / wall);
    const double afterTimedSends = residentMb();
    // Sends alone, none of the bare loops between them, at the gateway's usual pace.
    server.speedUp();
    int sent = rounds + 2;
    for (; sent < totalSends; ++sent)
        sendOnce();
    std::printf("resident memory of the program (the gateway is another process): window shown %.1f MB, "
                "after the first send %.1f MB, after %d sends %.1f MB, after %d sends %.1f MB, peak %.1f MB\n",
                beforeSends, afterFirstSend, rounds + 2, afterTimedSends, sent, residentMb(), peakResidentMb());
    malloc_trim(0);
    std::printf("  after malloc_trim: %.1f MB (what the allocator still held)\n", residentMb());
    if (maps)
        printMappings();
    NoticeLog::setHandler({});
    return 0;
}
