// The reference gateway under load: sends per second and latency for 1, 8 and 64 clients (each
// send the whole road: send page, form post, result page, on one kept-alive connection), the
// result page alone, and the gateway's resident memory under floods. Prints figures only.
#include "support/gateway/GatewayProcess.h"
#include "support/gateway/RawHttpClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace koratel::test;

namespace {

constexpr int SecondsPerRun = 3;

struct Road
{
    std::vector<double> sendMs;   // the three requests of one send
    std::vector<double> resultMs; // the result page alone
    int failures = 0;
};

QByteArray tokenOf(const QByteArray &page)
{
    static const QRegularExpression token(QStringLiteral("name=\"csrf_token\" value=\"([^\"]+)\""));
    return token.match(QString::fromLatin1(page)).captured(1).toLatin1();
}

// One client sending until `stop`.
Road sendUntil(quint16 port, int index, const std::atomic<bool> &stop)
{
    Road road;
    RawHttpClient client(QHostAddress::LocalHost, 10000);
    if (!client.connectTo(port)) {
        ++road.failures;
        return road;
    }
    QByteArray cookie;
    QElapsedTimer timer;
    int n = 0;
    while (!stop) {
        timer.start();
        client.write(RawHttpClient::request("GET", "/send-free-sms", cookie.isEmpty() ? QByteArray() : "Cookie: " + cookie + "\r\n"));
        const RawResponse page = client.readResponse();
        if (cookie.isEmpty())
            cookie = page.header("Set-Cookie").split(';').first();
        const QByteArray body = "csrf_token=" + tokenOf(page.body) + "&uri=&sender=03001234567&smsto=03007654321&smstext=bench+"
            + QByteArray::number(index) + "+" + QByteArray::number(n++);
        client.write(RawHttpClient::request("POST", "/send-free-sms",
                                            "Cookie: " + cookie + "\r\nContent-Type: application/x-www-form-urlencoded\r\n", body));
        const RawResponse answer = client.readResponse();
        if (answer.status != 303) {
            ++road.failures;
            continue;
        }
        QElapsedTimer resultTimer;
        resultTimer.start();
        client.write(RawHttpClient::request("GET", answer.header("Location"), "Cookie: " + cookie + "\r\n"));
        const RawResponse result = client.readResponse();
        road.resultMs.push_back(double(resultTimer.nsecsElapsed()) / 1e6);
        road.sendMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (result.status != 200)
            ++road.failures;
    }
    return road;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

void runClients(const GatewayProcess &gateway, int clients)
{
    std::atomic<bool> stop = false;
    std::vector<Road> roads(std::size_t(clients), Road{});
    std::vector<std::thread> threads;
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] { roads[std::size_t(i)] = sendUntil(gateway.port(), i, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(SecondsPerRun));
    stop = true;
    for (auto &thread : threads)
        thread.join();
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    Road all;
    for (const Road &road : roads) {
        all.sendMs.insert(all.sendMs.end(), road.sendMs.begin(), road.sendMs.end());
        all.resultMs.insert(all.resultMs.end(), road.resultMs.begin(), road.resultMs.end());
        all.failures += road.failures;
    }
    std::printf("%3d clients: %7.0f sends/s  send p50 %6.2f ms  p99 %6.2f ms  max %6.1f ms  result page p50 %5.2f ms"
                "  p99 %5.2f ms  failures %d  VmRSS %lld kB\n",
                clients, double(all.sendMs.size()) / seconds, percentile(all.sendMs, 0.5), percentile(all.sendMs, 0.99),
                percentile(all.sendMs, 1.0),
                percentile(all.resultMs, 0.5), percentile(all.resultMs, 0.99), all.failures,
                gateway.statusKilobytes("VmRSS"));
    std::fflush(stdout);
}

std::unique_ptr<RawHttpClient> other(const GatewayProcess &gateway, int index)
{
    auto client = std::make_unique<RawHttpClient>(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + index / 50)), 10000);
    client->connectTo(gateway.port());
    return client;
}

void report(const GatewayProcess &gateway, const char *what, qint64 sent)
{
    std::printf("%-46s sent %9lld bytes  VmRSS %6lld kB  VmHWM %6lld kB\n", what, sent, gateway.statusKilobytes("VmRSS"),
                gateway.statusKilobytes("VmHWM"));
    std::fflush(stdout);
}

void floods(const GatewayProcess &gateway)
{
    report(gateway, "idle", 0);
    {
        std::vector<std::unique_ptr<RawHttpClient>> slow;
        for (int i = 0; i < 500; ++i) {
            slow.push_back(other(gateway, i));
            slow.back()->write("GET /send-free-sms HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            slow.back()->flush();
        }
        report(gateway, "500 connections with unfinished headers", 0);
    }
    {
        auto client = other(gateway, 0);
        client->write("POST /send-free-sms HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\n\r\n");
        const qint64 sent = client->flood("10000\r\n" + QByteArray(0x10000, 'a') + "\r\n", 256LL << 20);
        report(gateway, "a chunked body of 256 MB", sent);
    }
    {
        qint64 sent = 0;
        for (int i = 0; i < 8; ++i) {
            auto client = other(gateway, i);
            client->write("GET /send-free-sms HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            sent += client->flood("X-Filler: " + QByteArray(1000, 'h') + "\r\n", 64LL << 20);
        }
        report(gateway, "64 MB of header lines on each of 8 connections", sent);
    }
    {
        std::vector<std::unique_ptr<RawHttpClient>> visitors;
        for (int i = 0; i < 16; ++i)
            visitors.push_back(other(gateway, i * 50));
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 10000; ++i) {
            visitors.at(std::size_t(i % 16))->write(RawHttpClient::request("GET", "/send-free-sms"));
            visitors.at(std::size_t(i % 16))->readResponse();
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        report(gateway, "10000 first visits", 0);
        std::printf("%-46s %.0f visits/s (one after another)\n", "", 10000 / seconds);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    GatewayProcess gateway;
    if (!gateway.start({QStringLiteral("--rate-limit"), QStringLiteral("0")})) {
        std::fprintf(stderr, "%s\n", qPrintable(gateway.errorString()));
        return 1;
    }
    std::printf("koratel-gateway, outbox backend (synchronous=FULL), %d s per run\n", SecondsPerRun);
    for (const int clients : {1, 8, 64})
        runClients(gateway, clients);
    std::printf("\nmemory under floods (from /proc/PID/status)\n");
    floods(gateway);
    return 0;
}
