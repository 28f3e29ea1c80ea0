// Several gateways on one PostgreSQL database: forms pass between them, a form is stored once
// however many of them it is posted to at once, a kill -9 under load loses no confirmed message
// and stores none twice, the rate limit holds for the service, gateways started together all
// start, the password stays out of the command line and the log, and the operator's listener.
#include "support/gateway/GatewayProcess.h"
#include "support/gateway/KannelProcesses.h"
#include "support/gateway/PostgresProcess.h"
#include "support/gateway/RawHttpClient.h"
#include "support/RecordingHttpServer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <signal.h>

using namespace koratel::test;

namespace {

using Gateways = std::vector<std::unique_ptr<GatewayProcess>>;

// A send page as one browser got it: its session cookie and the form's token.
struct Form
{
    // The name=value pair of the first Set-Cookie part, ready to go into a Cookie header as it
    // stands; empty if no page was fetched.
    QByteArray cookie;
    QByteArray token;
};

// Opens a connection of its own from the given local address, so a test can pose as another
// machine. With a cookie it asks as a browser that already has a session. Without a connection
// both fields stay empty, which callers detect by the empty token.
Form fetchForm(quint16 port, const QHostAddress &from = QHostAddress::LocalHost, const QByteArray &cookie = {})
{
    RawHttpClient client(from);
    if (!client.connectTo(port))
        return {};
    client.write(RawHttpClient::request("GET", "/send-free-sms", cookie.isEmpty() ? QByteArray() : "Cookie: " + cookie + "\r\n"));
    const RawResponse page = client.readResponse();
    static const QRegularExpression token(QStringLiteral("name=\"csrf_token\" value=\"([^\"]+)\""));
    // Cuts the attributes off: "name=value; Path=/" leaves "name=value". With no such header the
    // split still yields one empty part, so first() has something to return, and the next line
    // falls back to the cookie that was sent.
    const QByteArray set = page.header("Set-Cookie").split(';').first();
    return {set.isEmpty() ? cookie : set, token.match(QString::fromLatin1(page.body)).captured(1).toLatin1()};
}

// The text goes into the body as it is, so callers pass it form-encoded already: "+" for a space,
// "%00" for a NUL. Every extra header must end in its own CRLF, because the strings are simply
// joined.
QByteArray postRequest(const Form &form, const QByteArray &text, const QByteArray &extraHeaders = {})
{
    const QByteArray body = "csrf_token=" + form.token + "&uri=&sender=03001234567&smsto=03007654321&smstext=" + text;
    return RawHttpClient::request("POST",
                                  "/send-free-sms",
                                  "Cookie: " + form.cookie + "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                      + extraHeaders,
                                  body);
}

// Posts on a new connection from the default local address and waits for the answer. A failed
// connection comes back as a response with its error set, so callers need no separate check before
// they compare the status.
RawResponse post(quint16 port, const Form &form, const QByteArray &text, const QByteArray &extraHeaders = {})
{
    RawHttpClient client;
    if (!client.connectTo(port)) {
        RawResponse none;
        none.error = QStringLiteral("cannot connect");
        return none;
    }
    client.write(postRequest(form, text, extraHeaders));
    return client.readResponse();
}

// The status is written only once a connection was made and an answer read; otherwise the caller's
// variable keeps its former value and the body returned is empty.
QByteArray httpGet(quint16 port, const QByteArray &path, int *status = nullptr)
{
    RawHttpClient client;
    if (!client.connectTo(port))
        return {};
    client.write(RawHttpClient::request("GET", path));
    const RawResponse answer = client.readResponse();
    if (status)
        *status = answer.status;
    return answer.body;
}

// An id that is not in the list gives a null string, which equals none of the state names, so a
// waiting predicate built on this stays false instead of failing.
QString stateIn(const QList<OutboxMessage> &messages, qint64 id)
{
    for (const OutboxMessage &message : messages) {
        if (message.id == id)
            return message.state;
    }
    return {};
}

int inState(const QList<OutboxMessage> &messages, const QStringList &states)
{
    return int(std::count_if(messages.begin(), messages.end(), [&](const OutboxMessage &m) { return states.contains(m.state); }));
}

int inState(const QList<OutboxMessage> &messages, const QString &state)
{
    return inState(messages, QStringList{state});
}

// The value of one sample line of a Prometheus text ("name{labels} value"), or -1.
double metric(const QByteArray &text, const QByteArray &sample)
{
    // The space after the sample keeps a longer name or a labelled variant from matching. For
    // "koratel_handover_seconds_count 30" the sample and the space are skipped and 30.0 is left. A
    // missing sample gives -1, so a test that expects 0 can tell "zero" from "not exported".
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith(sample + ' '))
            return line.mid(sample.size() + 1).toDouble();
    }
    return -1;
}

// Clients that send without a pause, each form through the next gateway in turn, until stopped.
// Each client is a browser of its own; texts are "load C N".
class Load final
{
public:
    // The ports are copied out before a thread starts, so the clients never touch the
    // GatewayProcess objects, which the test thread kills and restarts meanwhile. The vector gets
    // its final size at once, since atomics can be neither copied nor moved into a larger one.
    Load(const Gateways &gateways, int clients)
        : m_ports(gateways.size())
    {
        for (std::size_t i = 0; i < gateways.size(); ++i)
            m_ports[i] = gateways[i]->port();
        for (int c = 0; c < clients; ++c)
            m_threads.emplace_back([this, c] { run(c); });
    }
    // A failing QVERIFY returns from the test early. Joining here keeps the clients from running
    // on with a destroyed object, and keeps std::thread from ending the program, as it does when
    // destroyed while joinable.
    ~Load() { stop(); }
    Load(const Load &) = delete;
    Load &operator=(const Load &) = delete;

    // To be called after a restart, because the gateway may listen on a different port then.
    // Clients pick the new port up in their next pass; until then their attempts at the old one
    // simply go unconfirmed.
    void setPort(std::size_t gateway, quint16 port) { m_ports[gateway] = port; }
    // Can be called more than once: the second call, from the destructor, finds no joinable
    // thread. It must not hold m_mutex while joining, as the clients need that lock to finish
    // their last pass. Once it returns, the counts no longer change.
    void stop()
    {
        m_stop = true;
        for (auto &thread : m_threads) {
            if (thread.joinable())
                thread.join();
        }
    }
    // The texts of the messages answered "SMS Sent".
    QSet<QString> confirmed() const
    {
        const std::lock_guard lock(m_mutex);
        return m_confirmed;
    }
    int posts() const
    {
        const std::lock_guard lock(m_mutex);
        return m_posts;
    }

private:
    // One client's loop. A pass that fails because a gateway has just been killed is not repeated:
    // its text is given up and the next pass uses a new number, so a text is posted at most once.
    void run(int client)
    {
        for (int n = 0; !m_stop; ++n) {
            // With three gateways, client 1 goes to 1, 2, 0, 1 and so on. Starting at the client's
            // own number spreads the clients over the gateways from the first pass.
            const quint16 port = m_ports[std::size_t(client + n) % m_ports.size()];
            const Form form = fetchForm(port);
            const QByteArray text = "load+" + QByteArray::number(client) + "+" + QByteArray::number(n);
            const RawResponse answer = form.token.isEmpty() ? RawResponse() : post(port, form, text);
            // Taken only after the network calls, so that clients do not wait for each other's
            // answers.
            const std::lock_guard lock(m_mutex);
            ++m_posts;
            // The redirect is the promise under test: from here on the message must be found in
            // the store. A post whose answer was lost stays out of the set although it may have
            // been stored. The text is turned from its form encoding into what the outbox shows,
            // "load+3+17" into "load 3 17".
            if (answer.status == 303)
                m_confirmed.insert(QString::fromLatin1(text).replace(u'+', u' '));
        }
    }

    // Atomic because setPort() writes them from the test thread while the clients read them
    // without the mutex.
    std::vector<std::atomic<quint16>> m_ports;
    std::atomic<bool> m_stop = false;
    // Guards m_confirmed and m_posts; mutable so that the const getters can lock it.
    mutable std::mutex m_mutex;
    QSet<QString> m_confirmed;
    int m_posts = 0;
    std::vector<std::thread> m_threads;
};

} // namespace

// The tests share one PostgreSQL server but no data: a test takes its own database from
// freshDatabase(), or a server of its own if it has to stop it. The gateways are locals of the
// tests, so they do not carry over from one to the next.
class TestSeveralGateways final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void formFromOneAcceptedByAnother();
    void racingPostsStoreOne();
    void killUnderLoad();
    void deliveryAcrossInstances();
    void rateLimitForTheService();
    void startTogether();
    void passwordKeptOut_data();
    void passwordKeptOut();
    void differentSecretsRefused();
    void clientBehindProxy_data();
    void clientBehindProxy();
    void adminListener();
    void healthFollowsTheStore();
    void outcomeRecordedOnceTheStoreIsBack();

private:
    // A fresh database of the test's own, and the arguments that point a gateway at it.
    QStringList freshDatabase();
    // `count` gateways on the same arguments, all started (QVERIFY inside).
    bool startGateways(Gateways &gateways, int count, const QStringList &arguments);

    PostgresProcess m_postgres;
    // Counts up with each database asked for. The current number also names the secret file and
    // goes into its content, so gateways started on the same database get the same secret, and
    // those on another database a different one.
    int m_databases = 0;
    QStringList m_arguments; // of the last startGateways()
    // Holds the secret files for the whole run, so a gateway that is killed and started again with
    // m_arguments still finds its secret.
    QTemporaryDir m_secrets;
};

void TestSeveralGateways::initTestCase()
{
    // A skip in initTestCase() skips the whole class, so the tests below need not ask again
    // whether PostgreSQL is there.
    if (const QString missing = PostgresProcess::missing(); !missing.isEmpty())
        QSKIP(qPrintable(QStringLiteral("PostgreSQL is not installed here (missing %1)").arg(missing)));
    QVERIFY2(m_postgres.start(), qPrintable(m_postgres.errorString()));
}

// Returns the option and its URI as two list items; tests that need the bare URI take item 1. An
// empty list means the database could not be created, and callers check for that first.
QStringList TestSeveralGateways::freshDatabase()
{
    const QString name = QStringLiteral("gateways_%1").arg(++m_databases);
    if (!m_postgres.createDatabase(name))
        return {};
    return {QStringLiteral("--outbox"), m_postgres.uri(name)};
}

// Adds to the vector rather than replacing it, so it can be called twice for gateways with
// different arguments. A second call on the same database rewrites the secret file with the same
// bytes. Failure is reported by the return value, with the gateway's error logged, so callers wrap
// the call in QVERIFY.
bool TestSeveralGateways::startGateways(Gateways &gateways, int count, const QStringList &arguments)
{
    // One secret for all, as the operator would hand it out with the configuration.
    const QString secret = m_secrets.filePath(QStringLiteral("secret-%1").arg(m_databases));
    QFile file(secret);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(40, 'k') + QByteArray::number(m_databases) + '\n') < 0)
        return false;
    file.close();
    m_arguments = arguments + QStringList{QStringLiteral("--secret-file"), secret};
    for (int i = 0; i < count; ++i) {
        auto gateway = std::make_unique<GatewayProcess>();
        gateway->setEnvironment(m_postgres.environment());
        if (!gateway->start(m_arguments)) {
            qWarning("%s", qPrintable(gateway->errorString()));
            return false;
        }
        gateways.push_back(std::move(gateway));
    }
    return true;
}

void TestSeveralGateways::formFromOneAcceptedByAnother()
{
    const QStringList database = freshDatabase();
    QVERIFY(!database.isEmpty());
    Gateways gateways;
    QVERIFY(startGateways(gateways, 3, database));
    // The form comes from one gateway, is posted to the second, and the result page is read from
    // the third with the same cookie. This can only work if neither the token nor the result
    // depends on the memory of the process that made it.
    const Form form = fetchForm(gateways[0]->port());
    QVERIFY(!form.token.isEmpty());
    // A NUL and a line break, which PostgreSQL's text type would not keep.
    const RawResponse sent = post(gateways[1]->port(), form, "from+one%00+to+another+%C3%BC%0D%0Aline");
    QCOMPARE(sent.status, 303);
    RawHttpClient result;
    QVERIFY(result.connectTo(gateways[2]->port()));
    result.write(RawHttpClient::request("GET", sent.header("Location"), "Cookie: " + form.cookie + "\r\n"));
    const RawResponse page = result.readResponse();
    QCOMPARE(page.status, 200);
    QVERIFY(page.body.contains("SMS Sent"));

    QString error;
    const auto stored = gateways[2]->outboxMessages(&error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(stored.size(), 1);
    // The decoded form: "%00" is the NUL, "%C3%BC" the two UTF-8 bytes of ü, and "%0D%0A" the line
    // break, which must come back as both characters.
    QCOMPARE(stored.first().text, QStringLiteral("from one") + QChar(0) + QStringLiteral(" to another ü\r\nline"));
    QVERIFY(sent.header("Location").contains(stored.first().reference.toLatin1()));
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")).match(stored.first().received).hasMatch(),
             qPrintable(stored.first().received));
}

void TestSeveralGateways::racingPostsStoreOne()
{
    const QStringList database = freshDatabase();
    QVERIFY(!database.isEmpty());
    Gateways gateways;
    // Racing posts of one form are one message: the limit is another test's concern.
    QVERIFY(startGateways(gateways, 3, database + QStringList{QStringLiteral("--rate-limit"), QStringLiteral("0")}));
    constexpr int Posts = 64;
    const Form form = fetchForm(gateways[0]->port());
    // One request, byte for byte, for all the threads: the same cookie, token and text.
    const QByteArray request = postRequest(form, "sent+once");
    std::atomic<int> connected = 0;
    std::atomic<bool> go = false;
    std::mutex mutex;
    QList<RawResponse> answers;
    std::vector<std::thread> threads;
    for (int i = 0; i < Posts; ++i) {
        const quint16 port = gateways[std::size_t(i % 3)]->port();
        // The port is captured by value because it changes with each turn of the loop. Everything
        // else is captured by reference and outlives the threads, which are joined before this
        // function checks anything.
        threads.emplace_back([&, port] {
            RawHttpClient client;
            const bool up = client.connectTo(port);
            // Counted whether or not the connection was made; otherwise one failure would leave
            // the main thread waiting for 64 for ever. The failure shows later, when its empty
            // answer is checked.
            ++connected;
            while (!go)
                std::this_thread::yield();
            RawResponse answer;
            if (up) {
                client.write(request);
                answer = client.readResponse();
            }
            const std::lock_guard lock(mutex);
            answers.append(answer);
        });
    }
    while (connected < Posts)
        std::this_thread::yield();
    // All clients are connected and spinning by now, so the 64 requests leave nearly together: 22
    // to the first gateway and 21 to each of the others. Connecting after the signal would spread
    // them out and weaken the race.
    go = true;
    for (auto &thread : threads)
        thread.join();
    QSet<QByteArray> locations;
    for (const RawResponse &answer : std::as_const(answers)) {
        QVERIFY2(answer.status == 303, qPrintable(answer.error + QString::number(answer.status)));
        locations.insert(answer.header("Location"));
    }
    // Every post is answered with the redirect to the same result, so a person who clicked twice
    // cannot tell which click was stored.
    QCOMPARE(locations.size(), 1);
    const auto stored = gateways[0]->outboxMessages();
    QCOMPARE(stored.size(), 1);
    QVERIFY(locations.begin()->contains(stored.first().reference.toLatin1()));
}

void TestSeveralGateways::killUnderLoad()
{
    const QStringList database = freshDatabase();
    QVERIFY(!database.isEmpty());
    Gateways gateways;
    QVERIFY(startGateways(gateways, 3, database + QStringList{QStringLiteral("--rate-limit"), QStringLiteral("0")}));
    Load load(gateways, 12);
    // Each round kills one gateway in the middle of the load and starts it again.
    for (int round = 0; round < 6; ++round) {
        // The bar rises by 40 a round, from 40 to 240, so there are new confirmations between one
        // kill and the next. The victims are 0, 1, 2, 0, 1, 2: each gateway is killed twice.
        QTRY_VERIFY_WITH_TIMEOUT(load.confirmed().size() >= (round + 1) * 40, 30000);
        const std::size_t victim = std::size_t(round % 3);
        gateways[victim]->kill();
        QVERIFY(!gateways[victim]->isRunning());
        QVERIFY2(gateways[victim]->start(m_arguments), qPrintable(gateways[victim]->errorString()));
        load.setPort(victim, gateways[victim]->port());
    }
    load.stop();

    QString error;
    const auto stored = gateways[0]->outboxMessages(&error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QSet<QString> texts;
    for (const auto &message : stored)
        texts.insert(message.text);
    // None twice: each post was one form of its own.
    QCOMPARE(texts.size(), stored.size());
    const QSet<QString> confirmed = load.confirmed();
    // Checked in this direction only. More may be stored than confirmed: a gateway can be killed
    // after it stored a message and before its answer got out.
    for (const QString &text : confirmed)
        QVERIFY2(texts.contains(text), qPrintable(text));
    qInfo("%d posts, %lld confirmed, %lld stored over 6 kills", load.posts(), qlonglong(confirmed.size()),
          qlonglong(stored.size()));
}

void TestSeveralGateways::deliveryAcrossInstances()
{
    if (const QString missing = KannelProcesses::missing(); !missing.isEmpty())
        QSKIP(qPrintable(QStringLiteral("Kannel is not installed here (missing %1)").arg(missing)));
    KannelProcesses kannel;
    QVERIFY2(kannel.start(), qPrintable(kannel.errorString()));
    const QStringList database = freshDatabase();
    QVERIFY(!database.isEmpty());
    const QStringList arguments = database + kannel.gatewayArguments()
        + QStringList{QStringLiteral("--rate-limit"), QStringLiteral("0"), QStringLiteral("--admin-listen"),
                      QStringLiteral("127.0.0.1:0")};
    // Kannel's reports go to a gateway that is never killed, as they would to the proxy in front
    // of them all: smsbox panics when the server it reports to dies under a connection it has just
    // opened, and without smsbox nothing is handed over any more.
    Gateways gateways;
    // Started alone first, because its port must be known before the other two can be told where
    // Kannel's reports should go.
    QVERIFY(startGateways(gateways, 1, arguments));
    const QString reports = QStringLiteral("http://127.0.0.1:%1/kannel-report").arg(gateways[0]->port());
    // This call also leaves the arguments with the report address in m_arguments. The restarts
    // further down use them, and they fit because the rotation puts a gateway of this second group
    // in front: A, B, C becomes B, C, A.
    QVERIFY(startGateways(gateways, 2, arguments + QStringList{QStringLiteral("--kannel-report-url"), reports}));
    // That one last: the one killed below is gateways[0].
    std::rotate(gateways.begin(), gateways.begin() + 1, gateways.end());
    const QStringList unsettled{QStringLiteral("stored"), QStringLiteral("handing over")};
    const auto why = [&](const char *what, const QList<OutboxMessage> &messages) {
        return QString::fromLatin1(what) + describeMessages(messages, unsettled) + u'\n' + kannel.ended();
    };

    // Each message is handed over by one of the three, once.
    constexpr int Messages = 30;
    for (int i = 0; i < Messages; ++i) {
        const quint16 port = gateways[std::size_t(i % 3)]->port();
        QCOMPARE(post(port, fetchForm(port), "across+" + QByteArray::number(i)).status, 303);
    }
    QList<OutboxMessage> messages;
    QVERIFY2(gateways[0]->waitForOutbox([&](const auto &all) { return inState(all, QStringLiteral("handed over")) == Messages; },
                                        30000, &messages),
             qPrintable(why("not all handed over:", messages)));
    QVERIFY2(kannel.waitForMessages(Messages, 30000), qPrintable(kannel.ended()));
    // Whichever gateway took a message over, the three together handed over each once.
    double handOvers = 0;
    QStringList shares;
    for (const auto &gateway : gateways) {
        const QByteArray metrics = httpGet(gateway->adminPort(), "/metrics");
        // A gateway that does not export the sample adds -1, so a missing metric breaks the sum
        // instead of passing as no hand-overs.
        handOvers += metric(metrics, "koratel_handover_seconds_count");
        shares.append(QString::number(metric(metrics, "koratel_handover_seconds_count")));
        QCOMPARE(metric(metrics, "koratel_messages_waiting"), 0.0);
    }
    QCOMPARE(handOvers, double(Messages));
    qInfo("hand-overs by gateway: %s", qPrintable(shares.join(QStringLiteral(", "))));

    // Under load, one gateway killed in the middle of its hand-overs, twice: every confirmed message
    // is handed over or in doubt, and none reaches Kannel twice.
    {
        Load load(gateways, 8);
        for (int round = 0; round < 2; ++round) {
            QTRY_VERIFY_WITH_TIMEOUT(load.confirmed().size() >= (round + 1) * 40, 30000);
            gateways[0]->kill();
            QVERIFY2(gateways[0]->start(m_arguments), qPrintable(gateways[0]->errorString()));
            load.setPort(0, gateways[0]->port());
        }
        load.stop();
        QVERIFY2(kannel.ended().isEmpty(), qPrintable(kannel.ended()));
        // The hand-overs of the killed one are left in doubt within 30 s, by whichever looks first.
        QVERIFY2(gateways[1]->waitForOutbox([&](const auto &all) { return inState(all, unsettled) == 0; }, 60000, &messages),
                 qPrintable(why("still to hand over:", messages)));
        // Texts can serve as keys because they do not repeat: "across N" from the first part,
        // "load C N" from this one.
        QHash<QString, QString> stateByText;
        for (const OutboxMessage &message : std::as_const(messages))
            stateByText.insert(message.text, message.state);
        const QSet<QString> confirmed = load.confirmed();
        int inDoubt = 0;
        for (const QString &text : confirmed) {
            // A confirmed text that is missing from the outbox gives an empty state here, so the
            // check below catches lost messages as well as those in a wrong state.
            const QString state = stateByText.value(text);
            QVERIFY2(state == u"handed over" || state == u"in doubt", qPrintable(text + u' ' + state));
            inDoubt += state == u"in doubt";
        }
        const int handedOver = inState(messages, QStringLiteral("handed over"));
        QVERIFY2(kannel.waitForMessages(handedOver, 30000), qPrintable(kannel.ended()));
        QHash<QString, int> arrivals;
        for (const SmsCentreMessage &message : kannel.receivedMessages())
            ++arrivals[message.text];
        // No total is compared, because messages in doubt may or may not have arrived. What must
        // hold is that nothing arrived twice and, in the loop after this one, that whatever the
        // outbox calls handed over did arrive.
        for (auto it = arrivals.cbegin(); it != arrivals.cend(); ++it)
            QVERIFY2(it.value() == 1, qPrintable(it.key() + QStringLiteral(" arrived %1 times").arg(it.value())));
        for (const OutboxMessage &message : std::as_const(messages)) {
            if (message.state == u"handed over")
                QVERIFY2(arrivals.contains(message.text), qPrintable(message.text));
        }
        qInfo("%lld confirmed under load, %d in doubt after two kills", qlonglong(confirmed.size()), inDoubt);
        // The operator's resend works on the database as on a file.
        const auto doubtful = std::find_if(messages.cbegin(), messages.cend(), [](const OutboxMessage &m) {
            return m.state == u"in doubt";
        });
        if (doubtful != messages.cend()) {
            const qint64 id = doubtful->id;
            // A separate run of the program, which changes the message in the database and ends.
            // One of the running gateways then has to notice it and hand it over, which the wait
            // below watches.
            const GatewayRun resent = GatewayProcess::run(
                {QStringLiteral("--outbox"), database.at(1), QStringLiteral("--resend"), QString::number(id)},
                m_postgres.environment());
            QVERIFY2(resent.exitCode == 0, resent.err.constData());
            QList<OutboxMessage> after;
            QVERIFY2(gateways[2]->waitForOutbox([&](const auto &all) { return stateIn(all, id) == u"handed over"; }, 30000, &after),
                     qPrintable(QStringLiteral("the resent message is %1\n%2").arg(stateIn(after, id), kannel.ended())));
        }
    }
}

void TestSeveralGateways::rateLimitForTheService()
{
    const QStringList database = freshDatabase();
    QVERIFY(!database.isEmpty());
    Gateways gateways;
    QVERIFY(startGateways(gateways, 3, database + QStringList{QStringLiteral("--rate-limit"), QStringLiteral("4")}));
    // One browser, its forms posted to each gateway in turn: four of the minute, whichever took them.
    const Form first = fetchForm(gateways[0]->port());
    QList<int> statuses;
    // The seven posts go to gateways 0, 1, 2, 0, 1, 2, 0, so none of them sees more than three. A
    // limit of 4 counted inside each process would let all seven through; 429 from the fifth on
    // shows that the count is shared.
    for (int i = 0; i < 7; ++i) {
        const quint16 port = gateways[std::size_t(i % 3)]->port();
        // A new form each time, but with the first cookie. Posting one form again would be a
        // repeat of the same message, and a new cookie would be another browser.
        const Form form = fetchForm(port, QHostAddress::LocalHost, first.cookie);
        const RawResponse answer = post(port, form, "limited+" + QByteArray::number(i));
        statuses.append(answer.status);
        if (answer.status == 429)
            QVERIFY(answer.header("Retry-After").toInt() >= 1);
    }
    QCOMPARE(statuses, (QList<int>{303, 303, 303, 303, 429, 429, 429}));
    // Another browser on another machine is not held back by the first.
    const QHostAddress other(QStringLiteral("127.0.0.2"));
    const Form fresh = fetchForm(gateways[2]->port(), other);
    // Written out instead of using post(), which connects from the default address: the form and
    // its post must both come from the second machine.
    RawHttpClient client(other);
    QVERIFY(client.connectTo(gateways[2]->port()));
    client.write(postRequest(fresh, "another+browser"));
    QCOMPARE(client.readResponse().status, 303);
    // Four from the first browser and one from the second: the three refused messages were not
    // stored.
    QCOMPARE(gateways[0]->outboxMessages().size(), 5);
}

void TestSeveralGateways::startTogether()
{
    // Each round on a database that no gateway has touched: they all race to create the schema.
    for (int round = 0; round < 5; ++round) {
        const QStringList database = freshDatabase();
        QVERIFY(!database.isEmpty());
        std::vector<std::unique_ptr<GatewayProcess>> gateways;
        for (int i = 0; i < 4; ++i) {
            gateways.push_back(std::make_unique<GatewayProcess>());
            gateways.back()->setEnvironment(m_postgres.environment());
        }
        const QString secret = gateways[0]->tempFile(QStringLiteral("shared-secret"));
        QFile file(secret);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(48, 's') + '\n');
        file.close();
        for (auto &gateway : gateways) {
            gateway->process().setProcessEnvironment(m_postgres.environment());
            gateway->process().setStandardInputFile(QProcess::nullDevice());
            gateway->process().setStandardErrorFile(gateway->tempFile(QStringLiteral("gateway.log")));
        }
        QList<QProcess *> started;
        // The processes are started directly, without waiting for one to be ready before the next,
        // so that their startups overlap. The output is looked at only once all four are under
        // way.
        for (auto &gateway : gateways) {
            gateway->process().start(GatewayProcess::binary(),
                                     database
                                         + QStringList{QStringLiteral("--port"), QStringLiteral("0"),
                                                       QStringLiteral("--secret-file"), secret});
            started.append(&gateway->process());
        }
        for (QProcess *process : std::as_const(started)) {
            QVERIFY(process->waitForStarted());
            // Also ends when the process has exited, so a failed start shows at once through the
            // line check below instead of after 20 seconds.
            QTRY_VERIFY_WITH_TIMEOUT(process->canReadLine() || process->state() != QProcess::Running, 20000);
            const QByteArray line = process->readLine();
            QVERIFY2(line.startsWith("listening on"), line.constData());
        }
        for (auto &gateway : gateways) {
            gateway->process().terminate();
            QVERIFY(gateway->process().waitForFinished());
            QCOMPARE(gateway->process().exitCode(), 0);
        }
    }
    // m_databases still holds the number of the last round, so this looks at the schema its four
    // gateways raced to create.
    const auto version = m_postgres.query(QStringLiteral("SELECT version FROM koratel_schema"), QStringLiteral("gateways_%1").arg(m_databases));
    QVERIFY2(version, qPrintable(m_postgres.errorString()));
    QCOMPARE(version->trimmed(), QByteArray("1"));
}

// The first column picks the way the password is given, the second says what follows: 1 for a
// gateway that must refuse to start, 0 for one that must run.
void TestSeveralGateways::passwordKeptOut_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("password in the URI is refused") << QStringLiteral("uri") << 1;
    QTest::newRow("password as a URI parameter is refused") << QStringLiteral("parameter") << 1;
    QTest::newRow("no password anywhere: refused by the database") << QStringLiteral("none") << 1;
    QTest::newRow("password file setting") << QStringLiteral("file") << 0;
    QTest::newRow("PGPASSFILE") << QStringLiteral("pgpassfile") << 0;
}

void TestSeveralGateways::passwordKeptOut()
{
    QFETCH(QString, how);
    QFETCH(int, exitCode);
    const QStringList database = freshDatabase();
    QVERIFY(!database.isEmpty());
    QString uri = database.at(1);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // libpq takes a password from these variables by itself. One set on the machine could let the
    // gateway in and spoil the row that expects a refusal.
    environment.remove(QStringLiteral("PGPASSFILE"));
    environment.remove(QStringLiteral("PGPASSWORD"));
    // No ~/.pgpass of the machine's either.
    environment.insert(QStringLiteral("PGPASSFILE"), QStringLiteral("/nonexistent"));
    QStringList extra;
    GatewayProcess gateway;
    if (how == u"uri") {
        // The password goes between user name and host, "koratel@" becoming "koratel:...@". The
        // row "none" matches no branch, so its gateway starts with nothing but the bare URI.
        uri.replace(QStringLiteral("koratel@"), QStringLiteral("koratel:") + m_postgres.password() + u'@');
    } else if (how == u"parameter") {
        uri += QStringLiteral("?password=") + m_postgres.password();
    } else if (how == u"file") {
        const QString file = gateway.tempFile(QStringLiteral("db-password"));
        QFile password(file);
        QVERIFY(password.open(QIODevice::WriteOnly));
        password.write(m_postgres.password().toUtf8() + '\n');
        password.close();
        extra << QStringLiteral("--outbox-password-file") << file;
    } else if (how == u"pgpassfile") {
        environment = m_postgres.environment(environment);
    }
    gateway.setEnvironment(environment);
    const bool started = gateway.start(QStringList{QStringLiteral("--outbox"), uri} + extra);
    QCOMPARE(started, exitCode == 0);
    // Checked before the outcome is looked at, because an error message that quotes the URI would
    // be the likeliest place for the password to appear.
    QVERIFY(!gateway.log().contains(m_postgres.password().toUtf8()));
    if (!started) {
        QCOMPARE(gateway.process().exitCode(), exitCode);
        // The log has to name the problem, the word "password", while the check above makes sure
        // that the value itself is not there.
        QVERIFY2(gateway.log().contains("password"), gateway.log().constData());
        return;
    }
    const Form form = fetchForm(gateway.port());
    QCOMPARE(post(gateway.port(), form, "with+a+password+file").status, 303);
    // Stopped first, so that the log searched next includes what is written on shutdown.
    QVERIFY(gateway.stop());
    QVERIFY(!gateway.log().contains(m_postgres.password().toUtf8()));
    const GatewayRun printed = GatewayProcess::run(QStringList{QStringLiteral("--print-outbox"), uri} + extra, environment);
    QCOMPARE(printed.exitCode, 0);
    QVERIFY(printed.out.contains("with a password file"));
}

void TestSeveralGateways::differentSecretsRefused()
{
    const QStringList database = freshDatabase();
    QVERIFY(!database.isEmpty());
    GatewayProcess first;
    GatewayProcess second;
    first.setEnvironment(m_postgres.environment());
    second.setEnvironment(m_postgres.environment());
    // Each with a secret file of its own, made at its first start.
    QVERIFY2(first.start(database + QStringList{QStringLiteral("--secret-file"), first.tempFile(QStringLiteral("secret"))}),
             qPrintable(first.errorString()));
    // Works only in this order: the first gateway has already used the database with its own
    // secret, and the second, with a different one, must refuse rather than serve forms the first
    // would not accept.
    QVERIFY(!second.start(database + QStringList{QStringLiteral("--secret-file"), second.tempFile(QStringLiteral("secret"))}));
    QCOMPARE(second.process().exitCode(), 1);
    QVERIFY2(second.log().contains("does not fit the outbox"), second.log().constData());
}

void TestSeveralGateways::clientBehindProxy_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("trusted proxy: each forwarded client has its own limit") << true;
    QTest::newRow("untrusted peer: the header is ignored") << false;
}

void TestSeveralGateways::clientBehindProxy()
{
    QFETCH(bool, trusted);
    const QStringList database = freshDatabase();
    QVERIFY(!database.isEmpty());
    QStringList arguments = database + QStringList{QStringLiteral("--rate-limit"), QStringLiteral("1")};
    if (trusted)
        arguments << QStringLiteral("--trusted-proxy") << QStringLiteral("127.0.0.1") << QStringLiteral("--trusted-proxy")
                  << QStringLiteral("10.9.9.9");
    Gateways gateways;
    QVERIFY(startGateways(gateways, 1, arguments));
    const quint16 port = gateways[0]->port();
    // Each from a browser of its own: only the address can hold them back.
    const auto send = [&](const QByteArray &forwarded) {
        return post(port, fetchForm(port), "via+proxy", "X-Forwarded-For: " + forwarded + "\r\n").status;
    };
    // A client may write anything to the left; the proxy appends the address it saw.
    QCOMPARE(send("203.0.113.7"), 303);
    QCOMPARE(send("198.51.100.1, 203.0.113.8"), trusted ? 303 : 429);
    QCOMPARE(send("203.0.113.8, 10.9.9.9"), 429);
    QCOMPARE(send("203.0.113.7"), 429);
    const QByteArray log = gateways[0]->log();
    // Without trust the header must leave no trace, not even in the log, where a forwarded address
    // would look like the real client's.
    QCOMPARE(log.contains("203.0.113.8"), trusted);
}

void TestSeveralGateways::adminListener()
{
    const QStringList database = freshDatabase();
    QVERIFY(!database.isEmpty());
    Gateways gateways;
    QVERIFY(startGateways(gateways, 1,
                          database
                              + QStringList{QStringLiteral("--admin-listen"), QStringLiteral("127.0.0.1:0"),
                                            QStringLiteral("--rate-limit"), QStringLiteral("2")}));
    GatewayProcess &gateway = *gateways[0];
    QVERIFY(gateway.adminPort() != 0);
    QVERIFY(gateway.adminPort() != gateway.port());
    int status = 0;
    QCOMPARE(httpGet(gateway.adminPort(), "/healthz", &status), QByteArray("ready\n"));
    QCOMPARE(status, 200);
    // Not on the public port.
    httpGet(gateway.port(), "/metrics", &status);
    QCOMPARE(status, 404);
    httpGet(gateway.port(), "/healthz", &status);
    QCOMPARE(status, 404);

    const Form form = fetchForm(gateway.port());
    QCOMPARE(post(gateway.port(), form, "counted").status, 303);
    // The same form again is a replay: it gets the same redirect, but must not use up the limit.
    // If it did, the limit of 2 would be reached here and "second" below would be refused.
    QCOMPARE(post(gateway.port(), form, "counted").status, 303);
    QCOMPARE(post(gateway.port(), fetchForm(gateway.port(), QHostAddress::LocalHost, form.cookie), "second").status, 303);
    QCOMPARE(post(gateway.port(), fetchForm(gateway.port(), QHostAddress::LocalHost, form.cookie), "third").status, 429);
    // The browser is at its limit by now, yet the answer is 403 and not 429: a bad token is turned
    // away before the limit is considered.
    QCOMPARE(post(gateway.port(), Form{form.cookie, "forged"}, "forged").status, 403);
    const QByteArray metrics = httpGet(gateway.adminPort(), "/metrics", &status);
    QCOMPARE(status, 200);
    // Two accepted are "counted" and "second"; the repeat, the refusal and the forgery each appear
    // under their own counter instead.
    QCOMPARE(metric(metrics, "koratel_messages_accepted_total"), 2.0);
    QCOMPARE(metric(metrics, "koratel_messages_replayed_total"), 1.0);
    QCOMPARE(metric(metrics, "koratel_messages_refused_total{reason=\"rate limit\"}"), 1.0);
    QCOMPARE(metric(metrics, "koratel_messages_refused_total{reason=\"bad token\"}"), 1.0);
    QCOMPARE(metric(metrics, "koratel_messages_waiting"), 0.0);
    QCOMPARE(metric(metrics, "koratel_messages_in_doubt"), 0.0);
    // Kept in the outbox: nothing is handed over.
    QCOMPARE(metric(metrics, "koratel_handover_seconds_count"), 0.0);
    QVERIFY(metrics.contains("# TYPE koratel_handover_seconds histogram\n"));
}

void TestSeveralGateways::healthFollowsTheStore()
{
    // A server of its own, stopped under the gateway and started again.
    PostgresProcess postgres;
    QVERIFY2(postgres.start(), qPrintable(postgres.errorString()));
    GatewayProcess gateway;
    gateway.setEnvironment(postgres.environment());
    QVERIFY2(gateway.start({QStringLiteral("--outbox"), postgres.uri(), QStringLiteral("--admin-listen"),
                            QStringLiteral("127.0.0.1:0")}),
             qPrintable(gateway.errorString()));
    int status = 0;
    httpGet(gateway.adminPort(), "/healthz", &status);
    QCOMPARE(status, 200);
    // Fetched while the store still answers, so that the refusal below comes from storing the
    // message and not from getting the form.
    const Form form = fetchForm(gateway.port());
    postgres.stop();
    QCOMPARE(httpGet(gateway.adminPort(), "/healthz", &status), QByteArray("not ready: the store does not answer\n"));
    QCOMPARE(status, 503);
    // The person is told, and the gateway lives on.
    const RawResponse refused = post(gateway.port(), form, "store+away");
    QCOMPARE(refused.status, 503);
    QVERIFY(refused.body.contains("could not store"));
    QVERIFY(gateway.isRunning());
    // Back: every pooled connection broke with it, and none of that reaches the person.
    QVERIFY2(postgres.startAgain(), qPrintable(postgres.errorString()));
    httpGet(gateway.adminPort(), "/healthz", &status);
    QCOMPARE(status, 200);
    // Posted once, without a retry: the gateway has to replace its broken connections itself,
    // within this request.
    QCOMPARE(post(gateway.port(), fetchForm(gateway.port()), "store+back").status, 303);
}

void TestSeveralGateways::outcomeRecordedOnceTheStoreIsBack()
{
    // A server of its own, stopped while Kannel holds a hand-over and started again.
    PostgresProcess postgres;
    QVERIFY2(postgres.start(), qPrintable(postgres.errorString()));
    RecordingHttpServer kannel;
    QVERIFY(kannel.start());
    HttpResponse accepted;
    accepted.status = 202;
    accepted.body = "0: Accepted for delivery";
    // The fake Kannel keeps this answer back until release(), which holds the gateway between
    // sending the message and learning that it was accepted.
    accepted.held = true;
    kannel.on("/cgi-bin/sendsms", accepted);
    GatewayProcess gateway;
    gateway.setEnvironment(postgres.environment());
    QFile password(gateway.tempFile(QStringLiteral("sendsms-password")));
    QVERIFY(password.open(QIODevice::WriteOnly) && password.write("pw\n") == 3);
    password.close();
    QVERIFY2(gateway.start({QStringLiteral("--outbox"), postgres.uri(), QStringLiteral("--backend"), QStringLiteral("kannel"),
                            QStringLiteral("--kannel-url"), kannel.urlString("/cgi-bin/sendsms"), QStringLiteral("--kannel-username"),
                            QStringLiteral("u"), QStringLiteral("--kannel-password-file"), password.fileName(),
                            QStringLiteral("--kannel-timeout"), QStringLiteral("60"), QStringLiteral("--kannel-report-url"),
                            QStringLiteral("none")}),
             qPrintable(gateway.errorString()));
    QCOMPARE(post(gateway.port(), fetchForm(gateway.port()), "held+over").status, 303);
    // Waits until the request has reached Kannel. Stopping the store earlier could catch the
    // message before it was taken up for hand-over, which is a different case.
    QTRY_COMPARE_WITH_TIMEOUT(kannel.heldCount(), 1, 15000);
    // The order matters: the store goes first, then the answer is let out, so the gateway learns
    // of the acceptance when it cannot write it down. The Kannel timeout of 60 seconds leaves room
    // for this, so the hand-over does not fail on its own.
    postgres.stop();
    kannel.release();
    // Kannel took it; the gateway tried to record that and could not.
    QTRY_VERIFY_WITH_TIMEOUT(gateway.log().contains("record"), 15000);
    QVERIFY2(postgres.startAgain(), qPrintable(postgres.errorString()));
    // Neither left handing over under a gateway that lives on, nor handed over again.
    QList<OutboxMessage> messages;
    QVERIFY2(gateway.waitForOutbox([](const auto &all) { return inState(all, QStringLiteral("handed over")) == 1; }, 30000, &messages),
             qPrintable(describeMessages(messages, {QStringLiteral("handing over"), QStringLiteral("in doubt")})));
    // Still the one request from before the stop: the state was caught up from what the gateway
    // remembered, not by sending again.
    QCOMPARE(kannel.requestCount(), 1);
    // And the gateway holds the lock on its name again, which the restart took away: without it
    // another gateway would leave its hand-overs in doubt while it makes them.
    const QString held = QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted");
    const QDeadlineTimer deadline(15000);
    std::optional<QByteArray> locks;
    // Stops on the first count other than 0, on a failed query or at the deadline. The two checks
    // after it tell these apart: first that the query worked at all, then that exactly one lock is
    // held.
    while ((locks = postgres.query(held, QStringLiteral("koratel"))) && locks->trimmed() == "0" && !deadline.hasExpired())
        QTest::qWait(100);
    QVERIFY2(locks, qPrintable(postgres.errorString()));
    QCOMPARE(locks->trimmed(), QByteArray("1"));
}

QTEST_GUILESS_MAIN(TestSeveralGateways)
#include "TestSeveralGateways.moc"
