// The reference gateway under clients that misbehave, each case bounded in time: slow headers and
// bodies from other addresses (127.0.0.2 and up), slow heads from more addresses than there are
// slots and heads that never end, header and body floods, bodies on routes that take none,
// requests framed to smuggle another, and a flood of first visits. Meanwhile a person on 127.0.0.1
// keeps sending, and a form that person opened before it all began still goes through. The
// gateway's memory is read from /proc/PID/status.
#include "support/gateway/FormClient.h"
#include "support/gateway/GatewayProcess.h"
#include "support/gateway/RawHttpClient.h"

#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace koratel::test;

namespace {

const QString Sender = QStringLiteral("03001234567");
const QString Receiver = QStringLiteral("03007654321");
// What a flood may add to the gateway's peak memory: a small multiple of what its connections may
// hold by the settings, far below what the floods send.
constexpr qint64 MemoryAllowanceKb = 48 * 1024;
constexpr qint64 FloodBytes = 256LL * 1024 * 1024;

enum class Misbehaviour {
    SlowHeaders,
    SlowBodies,
    OneAddressFlood,
    ChunkedFlood,
    HeaderFlood,
    BodyWithoutLength,
    FirstVisits,
    SlowHeadsPastTheSlots,
    EndlessHeads,
    BodiesOnOtherRoutes,
    Smuggling
};

QHostAddress otherAddress(int index)
{
    // 127.0.0.2 and up, a few dozen connections each: under the gateway's limit per address.
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + index / 50));
}

} // namespace

class TestMisbehavingClients final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void misbehaving_data();
    void misbehaving();
};

void TestMisbehavingClients::initTestCase()
{
    // Five hundred sockets and more.
    rlimit limit{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &limit), 0);
    QVERIFY2(limit.rlim_cur >= 1200, "needs 1200 open files");
}

void TestMisbehavingClients::misbehaving_data()
{
    QTest::addColumn<Misbehaviour>("misbehaviour");
    QTest::addColumn<int>("connections");
    QTest::addColumn<QStringList>("settings"); // of the gateway, beside the defaults
    QTest::newRow("500 connections sending their headers slowly") << Misbehaviour::SlowHeaders << 500 << QStringList();
    QTest::newRow("500 connections sending their bodies slowly") << Misbehaviour::SlowBodies << 500 << QStringList();
    QTest::newRow("100 connections from one address") << Misbehaviour::OneAddressFlood << 100 << QStringList();
    QTest::newRow("a chunked body of 256 MB") << Misbehaviour::ChunkedFlood << 1 << QStringList();
    QTest::newRow("64 MB of header lines on each of 8 connections") << Misbehaviour::HeaderFlood << 8 << QStringList();
    QTest::newRow("a body with no length") << Misbehaviour::BodyWithoutLength << 1 << QStringList();
    QTest::newRow("10000 first visits") << Misbehaviour::FirstVisits << 10000 << QStringList();
    // More unfinished heads, from more addresses, than the gateway has slots (200 here).
    QTest::newRow("400 slow heads from 20 addresses, 200 slots")
        << Misbehaviour::SlowHeadsPastTheSlots << 400 << QStringList{QStringLiteral("--max-connections"), QStringLiteral("200")};
    // A header line every 300 ms keeps each one from ever being idle.
    QTest::newRow("50 heads that never end") << Misbehaviour::EndlessHeads << 50
                                             << QStringList{QStringLiteral("--head-timeout"), QStringLiteral("2")};
    QTest::newRow("bodies on routes that take none") << Misbehaviour::BodiesOnOtherRoutes << 40 << QStringList();
    QTest::newRow("requests framed to smuggle another") << Misbehaviour::Smuggling << 5 << QStringList();
}

void TestMisbehavingClients::misbehaving()
{
    QFETCH(Misbehaviour, misbehaviour);
    QFETCH(int, connections);
    QFETCH(QStringList, settings);
    GatewayProcess gateway;
    // In the sanitizer build freed memory is held back for checking, up to 256 MB: that is the
    // sanitizer's, not the gateway's.
    auto environment = QProcessEnvironment::systemEnvironment();
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       asan + (asan.isEmpty() ? QString() : QStringLiteral(":")) + QStringLiteral("quarantine_size_mb=4:thread_local_quarantine_size_kb=64"));
    gateway.setEnvironment(environment);
    QVERIFY2(gateway.start(QStringList{QStringLiteral("--rate-limit"), QStringLiteral("0")} + settings),
             qPrintable(gateway.errorString()));

    // The person opens a form before it all begins, and sends once so that the figures are warm.
    FormClient person;
    const WebPage openForm = person.get(gateway.url());
    QCOMPARE(openForm.status, 200);
    QCOMPARE(person.send(gateway.url(), Sender, Receiver, QStringLiteral("warm")).title(), QStringLiteral("SMS Sent"));
    const qint64 idleKb = gateway.statusKilobytes("VmHWM");
    QVERIFY(idleKb > 0);
    const int idleDescriptors = gateway.openDescriptors();

    std::vector<std::unique_ptr<RawHttpClient>> clients;
    const auto connectOther = [&](int index) {
        clients.push_back(std::make_unique<RawHttpClient>(otherAddress(index)));
        return clients.back()->connectTo(gateway.port());
    };
    const QByteArray formType = "Content-Type: application/x-www-form-urlencoded\r\n";
    switch (misbehaviour) {
    case Misbehaviour::SlowHeaders:
    case Misbehaviour::SlowBodies:
        for (int i = 0; i < connections; ++i) {
            QVERIFY(connectOther(i));
            clients.back()->write(misbehaviour == Misbehaviour::SlowHeaders
                                      ? QByteArray("GET /send-free-sms HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                                      : "POST /send-free-sms HTTP/1.1\r\nHost: 127.0.0.1\r\n" + formType
                                          + "Content-Length: 1000\r\n\r\nsender=0");
        }
        for (auto &client : clients)
            QVERIFY(client->flush());
        // All of them held by the gateway before the person sends again.
        QTRY_VERIFY_WITH_TIMEOUT(gateway.openDescriptors() >= idleDescriptors + connections, 15000);
        break;
    case Misbehaviour::OneAddressFlood: {
        for (int i = 0; i < connections; ++i) {
            clients.push_back(std::make_unique<RawHttpClient>(QHostAddress(QStringLiteral("127.0.0.2"))));
            QVERIFY(clients.back()->connectTo(gateway.port()));
            clients.back()->write("GET /send-free-sms HTTP/1.1\r\n");
        }
        // The gateway keeps as many as it allows one address (64 by default) and closes the rest.
        const auto closed = [&] {
            return std::count_if(clients.begin(), clients.end(), [](const auto &client) {
                client->socket().waitForReadyRead(0);
                return !client->isConnected();
            });
        };
        QTRY_COMPARE_WITH_TIMEOUT(closed(), qsizetype(connections - 64), 15000);
        break;
    }
    case Misbehaviour::ChunkedFlood: {
        QVERIFY(connectOther(0));
        clients.back()->write("POST /send-free-sms HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                              + formType + "\r\n");
        const QByteArray chunk = "10000\r\n" + QByteArray(0x10000, 'a') + "\r\n";
        QVERIFY(clients.back()->flood(chunk, FloodBytes) < FloodBytes);
        break;
    }
    case Misbehaviour::HeaderFlood:
        for (int i = 0; i < connections; ++i) {
            QVERIFY(connectOther(i));
            clients.back()->write("GET /send-free-sms HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            QByteArray lines;
            for (int n = 0; n < 64; ++n)
                lines += "X-Filler-" + QByteArray::number(n) + ": " + QByteArray(1000, 'h') + "\r\n";
            QVERIFY(clients.back()->flood(lines, 64LL * 1024 * 1024) < 64LL * 1024 * 1024);
        }
        break;
    case Misbehaviour::BodyWithoutLength:
        QVERIFY(connectOther(0));
        clients.back()->write("POST /send-free-sms HTTP/1.1\r\nHost: 127.0.0.1\r\n" + formType + "\r\n");
        QVERIFY(clients.back()->flood(QByteArray(0x10000, 'a'), FloodBytes) < FloodBytes);
        break;
    case Misbehaviour::SlowHeadsPastTheSlots:
        for (int i = 0; i < connections; ++i) {
            clients.push_back(std::make_unique<RawHttpClient>(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i / 20))));
            QVERIFY(clients.back()->connectTo(gateway.port()));
            clients.back()->write("GET /send-free-sms HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            QVERIFY(clients.back()->flush());
        }
        // The gateway made room by cutting off the heads held longest.
        QTRY_VERIFY_WITH_TIMEOUT(std::count_if(clients.begin(), clients.end(),
                                               [](const auto &client) {
                                                   client->socket().waitForReadyRead(0);
                                                   return !client->isConnected();
                                               })
                                     >= connections - 200,
                                 15000);
        break;
    case Misbehaviour::EndlessHeads: {
        for (int i = 0; i < connections; ++i) {
            QVERIFY(connectOther(i));
            clients.back()->write("GET /send-free-sms HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        }
        int line = 0;
        QTimer dribble;
        QObject::connect(&dribble, &QTimer::timeout, [&] {
            for (auto &client : clients) {
                if (client->isConnected())
                    client->write("X-Line-" + QByteArray::number(line) + ": still coming\r\n");
            }
            ++line;
        });
        dribble.start(300);
        // Every one is cut off past its head's deadline, though none was ever idle.
        QTRY_VERIFY_WITH_TIMEOUT(std::none_of(clients.begin(), clients.end(), [](const auto &client) { return client->isConnected(); }),
                                 15000);
        QVERIFY(line >= 5);
        break;
    }
    case Misbehaviour::BodiesOnOtherRoutes: {
        const QList<QPair<QByteArray, QByteArray>> routes{{"POST", "/"},
                                                          {"PUT", "/send-free-sms"},
                                                          {"DELETE", "/send-free-sms"},
                                                          {"POST", "/sms-sent"},
                                                          {"POST", "/nowhere"}};
        for (int i = 0; i < connections; ++i) {
            QVERIFY(connectOther(i));
            const auto &[method, path] = routes.at(i % routes.size());
            clients.back()->write(RawHttpClient::request(method, path, formType, QByteArray(3000, 'b')));
        }
        for (int i = 0; i < connections; ++i) {
            const RawResponse answer = clients.at(std::size_t(i))->readResponse();
            QVERIFY2(answer.status == (routes.at(i % routes.size()).second == "/nowhere" ? 404 : 405),
                     qPrintable(QString::number(answer.status) + answer.error));
        }
        break;
    }
    case Misbehaviour::Smuggling: {
        struct Case
        {
            QByteArray head;
            int status;
        };
        // After each head: a body that, read the wrong way, ends early and lets a second request in.
        const QList<Case> cases{{"Content-Length: 45\r\nTransfer-Encoding: chunked\r\n", 400},
                                {"Content-Length: 0\r\nContent-Length: 45\r\n", 400},
                                {"Transfer-Encoding: gzip\r\n", 501},
                                {"Transfer-Encoding: chunked, identity\r\n", 501}};
        const QByteArray smuggled = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        for (const Case &framing : cases) {
            QVERIFY(connectOther(0));
            clients.back()->write("POST /send-free-sms HTTP/1.1\r\nHost: 127.0.0.1\r\n" + formType + framing.head + "\r\n"
                                  + smuggled);
            const RawResponse answer = clients.back()->readResponse();
            QCOMPARE(answer.status, framing.status);
            QVERIFY(clients.back()->waitForClose());
        }
        // HTTP/1.1 needs a Host; a target in absolute form is served.
        QVERIFY(connectOther(0));
        clients.back()->write("GET /send-free-sms HTTP/1.1\r\n\r\n");
        QCOMPARE(clients.back()->readResponse().status, 400);
        QVERIFY(connectOther(0));
        clients.back()->write(RawHttpClient::request("GET", "http://127.0.0.1:" + QByteArray::number(gateway.port()) + "/send-free-sms"));
        QCOMPARE(clients.back()->readResponse().status, 200);
        QVERIFY(!gateway.log().contains("/smuggled"));
        break;
    }
    case Misbehaviour::FirstVisits:
        for (int i = 0; i < 16; ++i)
            QVERIFY(connectOther(i * 50));
        for (int i = 0; i < connections; ++i) {
            RawHttpClient &client = *clients.at(std::size_t(i % 16));
            client.write(RawHttpClient::request("GET", "/send-free-sms"));
            const RawResponse page = client.readResponse();
            QCOMPARE(page.status, 200);
            QVERIFY(!page.header("Set-Cookie").isEmpty());
        }
        break;
    }

    // The person's sends all get through, and so does the form opened before.
    int sentDuring = 0;
    for (int i = 0; i < 4; ++i) {
        const WebPage sent = person.send(gateway.url(), Sender, Receiver, QStringLiteral("during %1").arg(i));
        sentDuring += sent.title() == QStringLiteral("SMS Sent");
        if (sent.title() != QStringLiteral("SMS Sent"))
            qWarning("send %d: %s %d", i, qPrintable(sent.error), sent.status);
    }
    QCOMPARE(sentDuring, 4);
    const WebPage early = person.submitFirstForm(
        openForm, {{QStringLiteral("sender"), Sender}, {QStringLiteral("smsto"), Receiver}, {QStringLiteral("smstext"), QStringLiteral("opened before")}});
    QCOMPARE(early.status, 303);
    QCOMPARE(person.follow(early).title(), QStringLiteral("SMS Sent"));
    if (misbehaviour == Misbehaviour::SlowHeaders || misbehaviour == Misbehaviour::SlowBodies)
        QVERIFY(gateway.openDescriptors() >= idleDescriptors + connections);

    const qint64 peakKb = gateway.statusKilobytes("VmHWM");
    qInfo("peak memory %lld kB, idle %lld kB", peakKb, idleKb);
    QVERIFY2(peakKb - idleKb < MemoryAllowanceKb, qPrintable(QStringLiteral("%1 kB over idle").arg(peakKb - idleKb)));
    const auto stored = gateway.outboxMessages();
    QCOMPARE(stored.size(), 6);
}

QTEST_GUILESS_MAIN(TestMisbehavingClients)
#include "TestMisbehavingClients.moc"
