// The reference gateway under load: sends per second and latency for 1, 8 and 64 clients (each
// send the whole road: send page, form post, result page, on one kept-alive connection), the
// result page alone, and the gateway's resident memory under floods. Where Kannel is installed,
// in the same run: the Kannel backend (with the time until Kannel holds every message) and
// Kannel's own sendsms under the same load. Prints figures only.
#include "support/gateway/GatewayProcess.h"
#include "support/gateway/KannelProcesses.h"
#include "support/gateway/RawHttpClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QUrl>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace koratel::test;

namespace {

// Puts load on a running gateway and prints throughput, latency and memory. Each client is a
// thread with its own connection that fills a Road until a shared flag stops it; runClients starts
// the threads, joins them and merges their records. main drives one gateway through the client
// counts and then the floods, so memory figures build on what came before. The Kannel runs come
// last, with a new gateway for each client count. Commit figures are read from the log, so a
// gateway has to be stopped before they are printed.
constexpr int SecondsPerRun = 3;

// What one client measured. A thread fills its own Road and hands it back when done, so the lists
// need no lock. Direct sendsms calls leave resultMs empty, and runClients then omits that column.
struct Road
{
    std::vector<double> sendMs;   // the three requests of one send
    std::vector<double> resultMs; // the result page alone
    int failures = 0;
};

// Takes the first token on the page; a page without one gives an empty result. Latin-1 maps each
// byte to one character, so the page's encoding cannot make the conversion fail.
QByteArray tokenOf(const QByteArray &page)
{
    static const QRegularExpression token(QStringLiteral("name=\"csrf_token\" value=\"([^\"]+)\""));
    return token.match(QString::fromLatin1(page)).captured(1).toLatin1();
}

// One client sending until `stop`.
Road sendUntil(quint16 port, int index, const std::atomic<bool> &stop)
{
    // The source address comes from index / 32: with 64 clients, 0 to 31 share the one ending in 2
    // and 32 to 63 the one ending in 3.
    Road road;
    // Spread over addresses, as people are: under the limit per address, Kannel's reports beside.
    RawHttpClient client(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + index / 32)), 10000);
    if (!client.connectTo(port)) {
        ++road.failures;
        return road;
    }
    QByteArray cookie;
    QElapsedTimer timer;
    int n = 0;
    // The flag is looked at between sends only, so a send under way is finished and counted after
    // stop is set.
    while (!stop) {
        timer.start();
        client.write(RawHttpClient::request("GET", "/send-free-sms", cookie.isEmpty() ? QByteArray() : "Cookie: " + cookie + "\r\n"));
        const RawResponse page = client.readResponse();
        // Only the name=value part before the first semicolon goes back to the server; attributes
        // such as Path are cut off. The cookie is kept for the client's whole run, while the token
        // is read anew from each page.
        if (cookie.isEmpty())
            cookie = page.header("Set-Cookie").split(';').first();
        // Client index and counter make each text different. The counter moves on for failed sends
        // too, so no text is used twice.
        const QByteArray body = "csrf_token=" + tokenOf(page.body) + "&uri=&sender=03001234567&smsto=03007654321&smstext=bench+"
            + QByteArray::number(index) + "+" + QByteArray::number(n++);
        client.write(RawHttpClient::request("POST", "/send-free-sms",
                                            "Cookie: " + cookie + "\r\nContent-Type: application/x-www-form-urlencoded\r\n", body));
        const RawResponse answer = client.readResponse();
        // An accepted post answers with a redirect. Any other status counts as a failure and
        // records no time; the client starts over with a fresh page unless its connection is gone.
        if (answer.status != 303) {
            ++road.failures;
            if (!client.isConnected())
                break;
            continue;
        }
        // Times the third request by itself; the same interval is also part of the send's total.
        QElapsedTimer resultTimer;
        resultTimer.start();
        client.write(RawHttpClient::request("GET", answer.header("Location"), "Cookie: " + cookie + "\r\n"));
        const RawResponse result = client.readResponse();
        road.resultMs.push_back(double(resultTimer.nsecsElapsed()) / 1e6);
        road.sendMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        // A result page with another status is counted as a failure, but its times stay in the
        // lists, so it is also among the sends done.
        if (result.status != 200)
            ++road.failures;
    }
    return road;
}

// One client calling Kannel's sendsms directly until `stop`, every answer checked.
Road sendsmsUntil(const KannelProcesses &kannel, int index, const std::atomic<bool> &stop)
{
    Road road;
    RawHttpClient client(QHostAddress::LocalHost, 10000);
    if (!client.connectTo(quint16(kannel.sendsmsUrl().port()))) {
        ++road.failures;
        return road;
    }
    // Built once before the loop. The values are percent-encoded because they go into a query,
    // where a character such as & would end them early.
    const QByteArray credentials = "username=" + QUrl::toPercentEncoding(kannel.options().username)
        + "&password=" + QUrl::toPercentEncoding(kannel.options().password);
    QElapsedTimer timer;
    int n = 0;
    while (!stop) {
        timer.start();
        client.write(RawHttpClient::request("GET", "/cgi-bin/sendsms?" + credentials + "&from=03001234567&to=03007654321"
                                                                                       "&coding=2&charset=UTF-8&text=bench+"
                                                + QByteArray::number(index) + "+" + QByteArray::number(n++)));
        const RawResponse answer = client.readResponse();
        // Both the status and the start of the body must match.
        if (answer.status != 202 || !answer.body.startsWith("0: Accepted")) {
            ++road.failures;
            if (!client.isConnected())
                break;
            continue;
        }
        road.sendMs.push_back(double(timer.nsecsElapsed()) / 1e6);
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

// Runs `clients` clients for SecondsPerRun and prints their figures; answers the sends done.
template <typename Client>
std::size_t runClients(const char *label, int clients, const GatewayProcess *gateway, Client client)
{
    std::atomic<bool> stop = false;
    // One slot per client, all made before the first thread starts, so the vector never moves
    // while threads write to it and no two write to the same slot.
    std::vector<Road> roads(std::size_t(clients), Road{});
    std::vector<std::thread> threads;
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] { roads[std::size_t(i)] = client(i, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(SecondsPerRun));
    stop = true;
    // The threads refer to stop, roads and client on this stack frame, so all must be joined
    // before roads is read or the function returns.
    for (auto &thread : threads)
        thread.join();
    // Taken after the joins, so the time includes the last sends finishing. 640 sends in 3.2 s
    // give 200 a second, not the 213 that dividing by 3 would give.
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    Road all;
    for (const Road &road : roads) {
        all.sendMs.insert(all.sendMs.end(), road.sendMs.begin(), road.sendMs.end());
        all.resultMs.insert(all.resultMs.end(), road.resultMs.begin(), road.resultMs.end());
        all.failures += road.failures;
    }
    std::printf("%-8s %3d clients: %7.0f sends/s  send p50 %6.2f ms  p99 %6.2f ms  max %6.1f ms", label, clients,
                double(all.sendMs.size()) / seconds, percentile(all.sendMs, 0.5), percentile(all.sendMs, 0.99),
                percentile(all.sendMs, 1.0));
    if (!all.resultMs.empty())
        std::printf("  result page p50 %5.2f ms", percentile(all.resultMs, 0.5));
    std::printf("  failures %d", all.failures);
    // The pointer is null for direct sendsms runs, which have no gateway to measure.
    if (gateway)
        std::printf("  VmRSS %lld kB", gateway->statusKilobytes("VmRSS"));
    std::printf("\n");
    std::fflush(stdout);
    return all.sendMs.size();
}

void runGateway(const char *label, const GatewayProcess &gateway, int clients)
{
    runClients(label, clients, &gateway, [&](int i, const std::atomic<bool> &stop) { return sendUntil(gateway.port(), i, stop); });
}

// The figures that the gateway logs when it stops.
void printStopFigures(const GatewayProcess &gateway)
{
    // When the log has no such line, nothing is printed.
    static const QRegularExpression figures(QStringLiteral("outbox: (\\d+) writes in (\\d+) commits"));
    const auto match = figures.match(QString::fromUtf8(gateway.log()));
    if (match.hasMatch())
        std::printf("         group commit: %s writes in %s commits\n", qPrintable(match.captured(1)), qPrintable(match.captured(2)));
}

// Fetches the whole outbox on each call, so the cost grows with the number of messages; state has
// to match the stored text exactly.
int countState(const GatewayProcess &gateway, const QString &state)
{
    const auto messages = gateway.outboxMessages();
    return int(std::count_if(messages.begin(), messages.end(), [&](const OutboxMessage &m) { return m.state == state; }));
}

void kannelRuns()
{
    if (const QString missing = KannelProcesses::missing(); !missing.isEmpty()) {
        std::printf("\nKannel is not installed (missing %s): no Kannel figures\n", qPrintable(missing));
        return;
    }
    // One Kannel serves all three client counts.
    KannelProcesses kannel;
    if (!kannel.start()) {
        std::printf("\nKannel did not start: %s\n", qPrintable(kannel.errorString()));
        return;
    }
    std::printf("\nKannel's sendsms (bearerbox, smsbox, fakesmsc on loopback), and the gateway's kannel backend\n");
    for (const int clients : {1, 8, 64}) {
        runClients("sendsms", clients, nullptr, [&](int i, const std::atomic<bool> &stop) { return sendsmsUntil(kannel, i, stop); });
        GatewayProcess gateway;
        // The same rate limit setting as in main, so that the two backends run on equal terms.
        if (!gateway.start(kannel.gatewayArguments() + QStringList{QStringLiteral("--rate-limit"), QStringLiteral("0")})) {
            std::fprintf(stderr, "%s\n", qPrintable(gateway.errorString()));
            return;
        }
        // Started before the clients, so the hand-over time includes the sending itself: 3000
        // messages all handed over after 4 s print as 750 a second.
        QElapsedTimer handOver;
        handOver.start();
        const std::size_t sent = runClients("kannel", clients, &gateway,
                                            [&](int i, const std::atomic<bool> &stop) { return sendUntil(gateway.port(), i, stop); });
        // Every accepted message checked: handed over to Kannel, none left behind.
        QElapsedTimer waited;
        waited.start();
        int handedOver = 0;
        // Polls ten times a second for at most two minutes. On a timeout the last count is kept
        // and printed beside the number sent, so a shortfall shows. The comparison holds only if
        // the outbox had no handed-over messages before this run.
        while ((handedOver = countState(gateway, QStringLiteral("handed over"))) < int(sent) && waited.elapsed() < 120000)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::printf("         handed over %d of %zu; all with Kannel %.1f s after the first send (%.0f a second)\n",
                    handedOver, sent, double(handOver.elapsed()) / 1000, handedOver / (double(handOver.elapsed()) / 1000));
        gateway.stop();
        printStopFigures(gateway);
    }
}

// Spreads connections 50 to an address: indexes 0 to 499 use ten of them. The connection lasts as
// long as the caller keeps the returned pointer.
std::unique_ptr<RawHttpClient> other(const GatewayProcess &gateway, int index)
{
    auto client = std::make_unique<RawHttpClient>(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + index / 50)), 10000);
    client->connectTo(gateway.port());
    return client;
}

// VmRSS is the memory held now. VmHWM is the highest value so far, so a peak from one flood also
// shows in the rows after it.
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
        // The block keeps all 500 connections open until the report is printed, then closes them
        // before the next flood.
        std::vector<std::unique_ptr<RawHttpClient>> slow;
        for (int i = 0; i < 500; ++i) {
            slow.push_back(other(gateway, i));
            // The blank line that ends the headers is left out, so the request stays incomplete.
            slow.back()->write("GET /send-free-sms HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            slow.back()->flush();
        }
        report(gateway, "500 connections with unfinished headers", 0);
    }
    {
        auto client = other(gateway, 0);
        client->write("POST /send-free-sms HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\n\r\n");
        // Chunk sizes are hexadecimal: 10000 is 65,536, the length of the data that follows. The
        // repeated piece has no zero-length chunk, which is what would end the body.
        const qint64 sent = client->flood("10000\r\n" + QByteArray(0x10000, 'a') + "\r\n", 256LL << 20);
        report(gateway, "a chunked body of 256 MB", sent);
    }
    {
        qint64 sent = 0;
        // The connections come one after another, each closed before the next opens; sent adds up
        // all eight.
        for (int i = 0; i < 8; ++i) {
            auto client = other(gateway, i);
            client->write("GET /send-free-sms HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            sent += client->flood("X-Filler: " + QByteArray(1000, 'h') + "\r\n", 64LL << 20);
        }
        report(gateway, "64 MB of header lines on each of 8 connections", sent);
    }
    {
        // Steps of 50 in the index give each of the 16 visitors an address of its own.
        std::vector<std::unique_ptr<RawHttpClient>> visitors;
        for (int i = 0; i < 16; ++i)
            visitors.push_back(other(gateway, i * 50));
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 10000; ++i) {
            // No cookie is sent, so a request counts as a first visit even on a connection used
            // before. Each answer is read before the next request, and each connection carries 625
            // of them.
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
    // Raises the soft limit on open files to the hard one. This comes before the gateway starts
    // because a child process inherits the limits, and the 500 connections need a descriptor at
    // both ends.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    GatewayProcess gateway;
    if (!gateway.start({QStringLiteral("--rate-limit"), QStringLiteral("0")})) {
        std::fprintf(stderr, "%s\n", qPrintable(gateway.errorString()));
        return 1;
    }
    std::printf("koratel-gateway, outbox backend (synchronous=FULL), %d s per run\n", SecondsPerRun);
    // The same process then takes the floods, so its idle row shows the memory left after this
    // load, not that of a fresh start.
    for (const int clients : {1, 8, 64})
        runGateway("outbox", gateway, clients);
    std::printf("\nmemory under floods (from /proc/PID/status)\n");
    floods(gateway);
    gateway.stop();
    printStopFigures(gateway);
    kannelRuns();
    return 0;
}
