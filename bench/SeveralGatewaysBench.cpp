// Gateways on one PostgreSQL database under load, in one run: the SQLite default, one gateway on
// the database, and three on it, 64 clients each time (client i sends through gateway i mod N).
// A send is the whole road: send page, form post, result page, on one kept-alive connection.
// Every accepted message is checked against the store afterwards. Prints figures only.
#include "support/gateway/GatewayProcess.h"
#include "support/gateway/PostgresProcess.h"
#include "support/gateway/RawHttpClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <QDir>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace koratel::test;

namespace {

constexpr int Clients = 64;
// The set-ups take turns in short slices, so that a machine whose load changes meanwhile weighs
// on each alike.
constexpr int SecondsPerSlice = 2;
constexpr int Slices = 4;

struct Tally
{
    int sent = 0;
    int failed = 0;
    std::vector<double> ms;
};

// One browser sending through the gateway at `port` until `stop`.
Tally sendUntil(quint16 port, int index, const std::atomic<bool> &stop)
{
    static const QRegularExpression token(QStringLiteral("name=\"csrf_token\" value=\"([^\"]+)\""));
    Tally tally;
    RawHttpClient client(QHostAddress::LocalHost, 10000);
    if (!client.connectTo(port)) {
        ++tally.failed;
        return tally;
    }
    QByteArray cookie;
    QElapsedTimer timer;
    for (int n = 0; !stop; ++n) {
        timer.start();
        client.write(RawHttpClient::request("GET", "/send-free-sms", cookie.isEmpty() ? QByteArray() : "Cookie: " + cookie + "\r\n"));
        const RawResponse page = client.readResponse();
        if (cookie.isEmpty())
            cookie = page.header("Set-Cookie").split(';').first();
        const QByteArray body = "csrf_token=" + token.match(QString::fromLatin1(page.body)).captured(1).toLatin1()
            + "&uri=&sender=03001234567&smsto=03007654321&smstext=bench+" + QByteArray::number(index) + "+"
            + QByteArray::number(n);
        client.write(RawHttpClient::request("POST", "/send-free-sms",
                                            "Cookie: " + cookie + "\r\nContent-Type: application/x-www-form-urlencoded\r\n", body));
        const RawResponse answer = client.readResponse();
        if (answer.status != 303) {
            ++tally.failed;
            if (answer.status == 0 && !client.connectTo(port))
                return tally;
            continue;
        }
        client.write(RawHttpClient::request("GET", answer.header("Location"), "Cookie: " + cookie + "\r\n"));
        if (client.readResponse().status != 200) {
            ++tally.failed;
            continue;
        }
        ++tally.sent;
        tally.ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return tally;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// What one set-up gave over all its slices.
struct Figures
{
    Tally all;
    double seconds = 0;
    qsizetype stored = 0;
};

// One slice of load on `gateways`, added to `figures`.
void runSlice(const std::vector<std::unique_ptr<GatewayProcess>> &gateways, Figures &figures)
{
    const auto before = gateways.front()->outboxMessages().size();
    std::atomic<bool> stop = false;
    std::vector<Tally> tallies(Clients);
    std::vector<std::thread> threads;
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < Clients; ++i) {
        const quint16 port = gateways[std::size_t(i) % gateways.size()]->port();
        threads.emplace_back([&, i, port] { tallies[std::size_t(i)] = sendUntil(port, i, stop); });
    }
    std::this_thread::sleep_for(std::chrono::seconds(SecondsPerSlice));
    stop = true;
    for (auto &thread : threads)
        thread.join();
    figures.seconds += double(wall.nsecsElapsed()) / 1e9;
    for (const Tally &tally : tallies) {
        figures.all.sent += tally.sent;
        figures.all.failed += tally.failed;
        figures.all.ms.insert(figures.all.ms.end(), tally.ms.begin(), tally.ms.end());
    }
    // Each confirmed send is in the store, once (a post cut off by the end may add one).
    figures.stored += gateways.front()->outboxMessages().size() - before;
}

double report(const QString &what, const Figures &figures)
{
    const double rate = figures.all.sent / figures.seconds;
    std::printf("%-36s %3d clients: %7.0f sends/s  p50 %6.2f ms  p99 %7.2f ms  failures %d  stored %lld of %d confirmed\n",
                qPrintable(what), Clients, rate, percentile(figures.all.ms, 0.5), percentile(figures.all.ms, 0.99),
                figures.all.failed, qlonglong(figures.stored), figures.all.sent);
    std::fflush(stdout);
    return rate;
}

// Every thread of the process on cores [first, first + count): a machine of its own, in cores.
void pin(qint64 pid, int first, int count)
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    for (int core = first; core < first + count; ++core)
        CPU_SET(core, &cores);
    const QStringList threads = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &thread : threads)
        sched_setaffinity(thread.toInt(), sizeof cores, &cores);
}

// Gateways started on `arguments`; with coresEach, each pinned to that many cores of its own.
bool startGateways(std::vector<std::unique_ptr<GatewayProcess>> &gateways,
                   int count,
                   const QStringList &arguments,
                   const QProcessEnvironment &environment,
                   int coresEach = 0)
{
    for (int i = 0; i < count; ++i) {
        auto gateway = std::make_unique<GatewayProcess>();
        gateway->setEnvironment(environment);
        if (!gateway->start(arguments)) {
            std::fprintf(stderr, "%s\n", qPrintable(gateway->errorString()));
            return false;
        }
        if (coresEach > 0)
            pin(gateway->pid(), i * coresEach, coresEach);
        gateways.push_back(std::move(gateway));
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const QStringList unlimited{QStringLiteral("--rate-limit"), QStringLiteral("0")};

    std::printf("koratel-gateway, outbox backend, %d slices of %d s for each set-up, in turns, %u cores\n", Slices,
                SecondsPerSlice, std::thread::hardware_concurrency());
    struct Setup
    {
        QString name;
        std::vector<std::unique_ptr<GatewayProcess>> gateways;
        Figures figures;
    };
    std::vector<Setup> setups;
    setups.push_back({QStringLiteral("SQLite file (synchronous=FULL), 1"), {}, {}});
    if (!startGateways(setups.back().gateways, 1, unlimited, QProcessEnvironment::systemEnvironment()))
        return 1;
    const QString missing = PostgresProcess::missing();
    PostgresProcess postgres;
    QFile secret(QCoreApplication::applicationDirPath() + QStringLiteral("/bench-gateway-secret"));
    if (!missing.isEmpty()) {
        std::printf("PostgreSQL is not installed here (missing %s): no figures for it\n", qPrintable(missing));
    } else {
        if (!postgres.start()) {
            std::fprintf(stderr, "%s\n", qPrintable(postgres.errorString()));
            return 1;
        }
        if (!secret.open(QIODevice::WriteOnly) || secret.write(QByteArray(40, 'b') + '\n') < 0)
            return 1;
        secret.close();
        const QStringList shared = unlimited + QStringList{QStringLiteral("--secret-file"), secret.fileName()};
        // Unpinned, the gateways share every core with the database and the clients; pinned, each
        // has two of its own, as on machines of their own, and the rest is the database's and the
        // clients'.
        const int cores = int(std::thread::hardware_concurrency());
        for (const int coresEach : {0, 2}) {
            if (coresEach * 3 + 4 > cores)
                continue;
            for (const int count : {1, 3}) {
                const QString database = QStringLiteral("db%1").arg(setups.size());
                setups.push_back({QStringLiteral("PostgreSQL, %1%2").arg(count).arg(coresEach ? QStringLiteral(", 2 cores each") : QString()),
                                  {},
                                  {}});
                if (!postgres.createDatabase(database)
                    || !startGateways(setups.back().gateways, count,
                                      shared + QStringList{QStringLiteral("--outbox"), postgres.uri(database)},
                                      postgres.environment(), coresEach))
                    return 1;
            }
        }
    }
    for (int slice = 0; slice < Slices; ++slice) {
        for (Setup &setup : setups)
            runSlice(setup.gateways, setup.figures);
    }
    std::vector<double> rates;
    for (const Setup &setup : setups)
        rates.push_back(report(setup.name, setup.figures));
    for (std::size_t one = 1; one + 1 < rates.size(); one += 2)
        std::printf("three gateways against one on the same database%s: %.2fx\n", one == 1 ? "" : " (two cores each)",
                    rates[one] > 0 ? rates[one + 1] / rates[one] : 0.0);
    secret.remove();
    return 0;
}
