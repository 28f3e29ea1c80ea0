// Gateways on one PostgreSQL database under load, in one run: the SQLite default, one gateway on
// the database, and three on it, 64 clients each time (client i sends through gateway i mod N).
// A send is the whole road: send page, form post, result page, on one kept-alive connection.
// Every confirmed message is looked up in the store afterwards, once. Prints figures only.
//
// Usage: koratel_several_gateways_bench [ROUNDS [SECONDS [CLIENTS]]]: ROUNDS rounds (10) of one
// slice of SECONDS (2) for each set-up, after a round that warms them up and is not counted, with
// CLIENTS browsers (64).
#include "Measure.h"
#include "support/gateway/GatewayProcess.h"
#include "support/gateway/PostgresProcess.h"
#include "support/gateway/RawHttpClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QHash>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace koratel::test;

namespace {

// Browsers sending at once, 64 unless the command line says otherwise.
int Clients = 64;
// Each pinned gateway's cores; the database and the clients keep the rest.
constexpr int CoresEach = 2;

struct Tally
{
    int sent = 0;
    int failed = 0;
    std::vector<double> ms;
    // The text of every message whose result page came.
    std::vector<QByteArray> confirmed;
    double waited = 0; // for a core, runnable
};

// Seconds that a thread (a file of /proc/.../schedstat) waited, runnable, for a core.
double waitedOf(const QString &schedstat)
{
    QFile file(schedstat);
    return file.open(QIODevice::ReadOnly) ? double(file.readAll().split(' ').value(1).toLongLong()) / 1e9 : 0.0;
}

// One browser sending through the gateway at `port` until `stop`; each text says which slice and
// client sent it, so that the store can be checked for each.
Tally sendUntil(quint16 port, int index, const QByteArray &label, const std::atomic<bool> &stop)
{
    static const QRegularExpression token(QStringLiteral("name=\"csrf_token\" value=\"([^\"]+)\""));
    Tally tally;
    struct Waited
    {
        Tally &tally;
        ~Waited() { tally.waited = waitedOf(QStringLiteral("/proc/thread-self/schedstat")); }
    } waited{tally};
    // Each browser from an address of its own (127.0.0.2 and up), as browsers of many machines:
    // no gateway's limit of connections from one address is what bounds the load.
    RawHttpClient client(QHostAddress(quint32(0x7f000002U + unsigned(index))), 10000);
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
        const QByteArray text = "bench " + label + ' ' + QByteArray::number(n);
        const QByteArray body = "csrf_token=" + token.match(QString::fromLatin1(page.body)).captured(1).toLatin1()
            + "&uri=&sender=03001234567&smsto=03007654321&smstext=" + QByteArray(text).replace(' ', '+');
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
        tally.confirmed.push_back(text);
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

// The process `pid` and, with `children`, every process whose parent it is: the database's
// server and its backends.
QList<qint64> processes(qint64 pid, bool children)
{
    QList<qint64> found{pid};
    if (!children)
        return found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // After the command's closing parenthesis: state, then the parent's id.
        const QByteArray line = file.readAll();
        if (line.mid(line.lastIndexOf(')') + 2).split(' ').value(1).toLongLong() == pid)
            found.append(entry.toLongLong());
    }
    return found;
}

// Processor seconds, user and system, of `pid`'s threads (those gone too), with its children's.
double cpuSeconds(qint64 pid, bool children = false)
{
    double seconds = 0;
    for (const qint64 process : processes(pid, children)) {
        QFile file(QStringLiteral("/proc/%1/stat").arg(process));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // utime and stime are the 14th and 15th fields, the 12th and 13th after the command.
        const QByteArray line = file.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() >= 13)
            seconds += double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    return seconds;
}

// Seconds that the threads of `pid` (and of its children) waited, runnable, for a core: how much
// the machine's other work held them up.
double waitedSeconds(qint64 pid, bool children = false)
{
    double seconds = 0;
    for (const qint64 process : processes(pid, children)) {
        const QString tasks = QStringLiteral("/proc/%1/task").arg(process);
        for (const QString &thread : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            seconds += waitedOf(tasks + QLatin1Char('/') + thread + QStringLiteral("/schedstat"));
    }
    return seconds;
}

// Busy processor seconds of the whole machine, every core, whoever ran.
double machineSeconds()
{
    QFile file(QStringLiteral("/proc/stat"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // cpu user nice system idle iowait irq softirq steal
    const QList<QByteArray> fields = file.readLine().simplified().split(' ');
    double busy = 0;
    for (qsizetype i = 1; i < fields.size() && i <= 8; ++i) {
        if (i != 4 && i != 5)
            busy += fields.at(i).toDouble();
    }
    return busy / double(sysconf(_SC_CLK_TCK));
}

// Processor seconds taken by the clients, the gateways, the database and the machine.
struct Use
{
    double clients = 0;
    double gateways = 0;
    double database = 0;
    double machine = 0;
    // Seconds that their threads waited, runnable, for a core.
    double clientsWaited = 0;
    double gatewaysWaited = 0;
    double databaseWaited = 0;
};

// What one set-up gave over all its counted slices.
struct Figures
{
    Tally all;
    double seconds = 0;
    std::vector<double> rates; // one a round
    Use use;
};

// Cores [first, first + count), or every core for count 0.
cpu_set_t coreSet(int first, int count)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int all = int(std::thread::hardware_concurrency());
    for (int core = count ? first : 0; core < (count ? first + count : all); ++core)
        CPU_SET(core, &set);
    return set;
}

// Every thread of the process on `set`; with `children`, of its child processes too, and so of
// those they start later.
void pin(qint64 pid, const cpu_set_t &set, bool children = false)
{
    for (const qint64 process : processes(pid, children)) {
        const QStringList threads = QDir(QStringLiteral("/proc/%1/task").arg(process)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &thread : threads)
            sched_setaffinity(thread.toInt(), sizeof set, &set);
    }
}

struct Setup
{
    QString name;
    std::vector<std::unique_ptr<GatewayProcess>> gateways;
    bool pinned = false;
    Figures figures;
};

// One slice of load on `setup`; counted, it is added to its figures. Pinned, the clients and the
// database keep off the gateways' cores, as on machines of their own.
void runSlice(Setup &setup, qint64 database, int round, double seconds, bool counted)
{
    const int all = int(std::thread::hardware_concurrency());
    const cpu_set_t others = setup.pinned ? coreSet(CoresEach * 3, all - CoresEach * 3) : coreSet(0, 0);
    sched_setaffinity(0, sizeof others, &others);
    if (database > 0)
        pin(database, others, true);
    const auto gatewaySeconds = [&](const auto &seconds) {
        double sum = 0;
        for (const auto &gateway : setup.gateways)
            sum += seconds(gateway->pid(), false);
        return sum;
    };
    Use before;
    before.clients = koratel::bench::processCpuMs() / 1e3;
    before.gateways = gatewaySeconds(cpuSeconds);
    before.gatewaysWaited = gatewaySeconds(waitedSeconds);
    before.database = database > 0 ? cpuSeconds(database, true) : 0;
    before.databaseWaited = database > 0 ? waitedSeconds(database, true) : 0;
    before.machine = machineSeconds();
    std::atomic<bool> stop = false;
    std::vector<Tally> tallies(Clients);
    std::vector<std::thread> threads;
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < Clients; ++i) {
        const quint16 port = setup.gateways[std::size_t(i) % setup.gateways.size()]->port();
        const QByteArray label = QByteArray::number(round) + ' ' + QByteArray::number(i);
        threads.emplace_back([&, i, port, label] { tallies[std::size_t(i)] = sendUntil(port, i, label, stop); });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &thread : threads)
        thread.join();
    const double elapsed = double(wall.nsecsElapsed()) / 1e9;
    if (!counted)
        return;
    Figures &figures = setup.figures;
    Use &use = figures.use;
    use.clients += koratel::bench::processCpuMs() / 1e3 - before.clients;
    use.gateways += gatewaySeconds(cpuSeconds) - before.gateways;
    use.gatewaysWaited += gatewaySeconds(waitedSeconds) - before.gatewaysWaited;
    if (database > 0) {
        use.database += cpuSeconds(database, true) - before.database;
        use.databaseWaited += waitedSeconds(database, true) - before.databaseWaited;
    }
    use.machine += machineSeconds() - before.machine;
    figures.seconds += elapsed;
    int sent = 0;
    for (Tally &tally : tallies) {
        sent += tally.sent;
        figures.use.clientsWaited += tally.waited;
        figures.all.sent += tally.sent;
        figures.all.failed += tally.failed;
        figures.all.ms.insert(figures.all.ms.end(), tally.ms.begin(), tally.ms.end());
        std::move(tally.confirmed.begin(), tally.confirmed.end(), std::back_inserter(figures.all.confirmed));
    }
    figures.rates.push_back(sent / elapsed);
}

// Each confirmed message is in the store once; a post cut off by the end of a slice may add one
// that was never confirmed. The confirmed ones missing or stored twice.
QString checkStore(const Setup &setup)
{
    QString error;
    const QList<OutboxMessage> stored = setup.gateways.front()->outboxMessages(&error);
    if (!error.isEmpty())
        return error;
    QHash<QString, int> times;
    for (const OutboxMessage &message : stored)
        ++times[message.text];
    int missing = 0;
    int twice = 0;
    for (const QByteArray &text : setup.figures.all.confirmed) {
        const int found = times.value(QString::fromLatin1(text));
        missing += found == 0;
        twice += found > 1;
    }
    return missing || twice ? QStringLiteral("%1 confirmed missing, %2 stored twice").arg(missing).arg(twice)
                            : QStringLiteral("each confirmed one stored once");
}

void report(const Setup &setup)
{
    const Figures &figures = setup.figures;
    const double rate = figures.all.sent / figures.seconds;
    const auto cores = [&](double busy) { return busy / figures.seconds; };
    const Use &use = figures.use;
    std::printf("%-30s %7.0f sends/s  p50 %6.2f ms  p99 %7.2f ms  slowest %7.1f ms  failures %d  %s\n",
                qPrintable(setup.name), rate, percentile(figures.all.ms, 0.5), percentile(figures.all.ms, 0.99),
                percentile(figures.all.ms, 1), figures.all.failed, qPrintable(checkStore(setup)));
    std::printf("%-30s cores busy (waiting for one): clients %4.1f (%4.1f)  gateways %4.1f (%4.1f)  database %4.1f (%4.1f);"
                "  machine %4.1f busy\n",
                "", cores(use.clients), cores(use.clientsWaited), cores(use.gateways), cores(use.gatewaysWaited),
                cores(use.database), cores(use.databaseWaited), cores(use.machine));
    std::fflush(stdout);
}

// Three gateways against one, round by round (each pair of slices close in time): the median, the
// lowest and the highest, and the ratio of the totals.
void reportRatio(const QString &what, const Figures &one, const Figures &three)
{
    std::vector<double> ratios;
    for (std::size_t round = 0; round < std::min(one.rates.size(), three.rates.size()); ++round)
        ratios.push_back(one.rates[round] > 0 ? three.rates[round] / one.rates[round] : 0.0);
    if (ratios.empty())
        return;
    std::sort(ratios.begin(), ratios.end());
    const auto at = [&](double p) { return ratios[std::min(ratios.size() - 1, std::size_t(p * double(ratios.size())))]; };
    std::printf("three gateways against one%s: median %.2fx over %zu rounds (middle half %.2fx to %.2fx, lowest %.2fx,"
                " highest %.2fx); totals %.2fx\n",
                qPrintable(what), at(0.5), ratios.size(), at(0.25), at(0.75), ratios.front(), ratios.back(),
                (three.all.sent / three.seconds) / (one.all.sent / one.seconds));
}

// Gateways started on `arguments`; pinned, each on CoresEach cores of its own.
bool startGateways(Setup &setup, int count, const QStringList &arguments, const QProcessEnvironment &environment)
{
    for (int i = 0; i < count; ++i) {
        auto gateway = std::make_unique<GatewayProcess>();
        gateway->setEnvironment(environment);
        if (!gateway->start(arguments)) {
            std::fprintf(stderr, "%s\n", qPrintable(gateway->errorString()));
            return false;
        }
        if (setup.pinned)
            pin(gateway->pid(), coreSet(i * CoresEach, CoresEach));
        setup.gateways.push_back(std::move(gateway));
    }
    return true;
}

double loadAverage()
{
    double load = 0;
    getloadavg(&load, 1);
    return load;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const double seconds = argc > 2 ? std::max(0.5, std::atof(argv[2])) : 2.0;
    if (argc > 3)
        Clients = std::max(1, std::atoi(argv[3]));
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const QStringList unlimited{QStringLiteral("--rate-limit"), QStringLiteral("0")};
    const int cores = int(std::thread::hardware_concurrency());

    std::printf("koratel-gateway, outbox backend, %d clients, %d rounds of a %.1f s slice for each set-up (in turns,"
                " the order reversed every other round, after a round not counted), %d cores, load average %.1f\n",
                Clients, rounds, seconds, cores, loadAverage());
    std::vector<Setup> setups;
    setups.push_back({QStringLiteral("SQLite file, 1"), {}, false, {}});
    if (!startGateways(setups.back(), 1, unlimited, QProcessEnvironment::systemEnvironment()))
        return 1;
    const QString missing = PostgresProcess::missing();
    PostgresProcess postgres;
    QFile secret(QCoreApplication::applicationDirPath() + QStringLiteral("/bench-gateway-secret"));
    qint64 database = 0;
    if (!missing.isEmpty()) {
        std::printf("PostgreSQL is not installed here (missing %s): no figures for it\n", qPrintable(missing));
    } else {
        if (!postgres.start()) {
            std::fprintf(stderr, "%s\n", qPrintable(postgres.errorString()));
            return 1;
        }
        database = postgres.serverPid();
        if (!secret.open(QIODevice::WriteOnly) || secret.write(QByteArray(40, 'b') + '\n') < 0)
            return 1;
        secret.close();
        const QStringList shared = unlimited + QStringList{QStringLiteral("--secret-file"), secret.fileName()};
        // Unpinned, the gateways share every core with the database and the clients; pinned, each
        // has two of its own, and the rest is the database's and the clients'.
        for (const bool pinned : {false, true}) {
            if (pinned && CoresEach * 3 + 4 > cores)
                continue;
            for (const int count : {1, 3}) {
                const QString name = QStringLiteral("db%1").arg(setups.size());
                setups.push_back({QStringLiteral("PostgreSQL, %1%2").arg(count).arg(pinned ? QStringLiteral(", 2 cores each") : QString()),
                                  {},
                                  pinned,
                                  {}});
                if (!postgres.createDatabase(name)
                    || !startGateways(setups.back(), count, shared + QStringList{QStringLiteral("--outbox"), postgres.uri(name)},
                                      postgres.environment()))
                    return 1;
            }
        }
    }
    // Round 0 opens the gateways' database connections and is not counted.
    for (int round = 0; round <= rounds; ++round) {
        for (std::size_t i = 0; i < setups.size(); ++i) {
            Setup &setup = setups[round % 2 ? setups.size() - 1 - i : i];
            runSlice(setup, setup.name.startsWith(QLatin1String("PostgreSQL")) ? database : 0, round, round ? seconds : 1.0,
                     round > 0);
        }
        if (round == 0)
            continue;
        std::printf("round %2d, sends/s of each set-up in the order below:", round);
        for (const Setup &setup : setups)
            std::printf(" %6.0f", setup.figures.rates.back());
        std::printf("\n");
        std::fflush(stdout);
    }
    const cpu_set_t every = coreSet(0, 0);
    sched_setaffinity(0, sizeof every, &every);
    for (const Setup &setup : setups)
        report(setup);
    for (std::size_t one = 1; one + 1 < setups.size(); one += 2)
        reportRatio(setups[one].pinned ? QStringLiteral(" (two cores each)") : QString(), setups[one].figures,
                    setups[one + 1].figures);
    std::printf("load average at the end %.1f\n", loadAverage());
    secret.remove();
    return 0;
}
