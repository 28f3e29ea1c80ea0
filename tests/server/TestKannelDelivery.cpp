// The gateway's Kannel backend stores and forwards. Against a real Kannel (bearerbox, smsbox and
// the fake SMS centre): a message sent through the form arrives intact and its delivery report is
// recorded; messages sent while Kannel is down all arrive once when it comes back; a gateway killed
// under load leaves every confirmed message delivered or in doubt, none sent twice; the connections
// to smsbox are kept alive. Against a scripted sendsms server: a message that may have reached
// Kannel is left in doubt and never handed over again on its own, but on the operator's resend;
// temporary failures are retried and refusals are final; re-posts and pages never wait on Kannel.
#include "support/gateway/FormClient.h"
#include "support/gateway/GatewayProcess.h"
#include "support/gateway/KannelProcesses.h"
#include "support/gateway/RawHttpClient.h"
#include "support/RecordingHttpServer.h"

#include <QFile>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

using namespace koratel::test;

namespace {

const QString Sender = QStringLiteral("03001234567");
const QString Receiver = QStringLiteral("03007654321");
const QString PasswordVariable = QStringLiteral("KORATEL_TEST_SENDSMS_PASSWORD");
constexpr int DeliveryTimeoutMs = 30000;

// Arguments for a gateway whose Kannel is a scripted server. The password is passed by the name of
// its variable, so the gateway also needs withPassword() as its environment before it starts.
QStringList scriptedKannel(const RecordingHttpServer &kannel, const QString &timeout)
{
    return {QStringLiteral("--backend"), QStringLiteral("kannel"), QStringLiteral("--kannel-url"),
            kannel.urlString("/cgi-bin/sendsms"), QStringLiteral("--kannel-username"), QStringLiteral("u"),
            QStringLiteral("--kannel-password-env"), PasswordVariable, QStringLiteral("--kannel-timeout"), timeout,
            QStringLiteral("--rate-limit"), QStringLiteral("0")};
}

// Adds to the system's environment instead of replacing it, so the gateway keeps the rest of what
// it would inherit.
QProcessEnvironment withPassword(const QString &password)
{
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(PasswordVariable, password);
    return environment;
}

// The answer that makes a message "handed over"; outcomes() expects its status back in the note as
// "kannel 202 accepted".
HttpResponse accepted()
{
    HttpResponse response;
    response.status = 202;
    response.body = "0: Accepted for delivery";
    return response;
}

// A scripted Kannel that takes each hand-over and answers none until released.
bool startHolding(RecordingHttpServer &kannel)
{
    if (!kannel.start())
        return false;
    // A held answer keeps the gateway waiting with its request already delivered, which is the
    // state between "handing over" and an outcome.
    HttpResponse held = accepted();
    held.held = true;
    kannel.on("/cgi-bin/sendsms", held);
    return true;
}

// The states outboxReaches() has listed when a wait fails. kannelDownThenBack() passes a shorter
// list, with just the states that would be wrong there.
const QStringList AllStates{QStringLiteral("stored"), QStringLiteral("handing over"), QStringLiteral("handed over"),
                            QStringLiteral("failed"), QStringLiteral("in doubt")};

// The one message of that text, or an empty one.
OutboxMessage find(const QList<OutboxMessage> &messages, const QString &text)
{
    // Returns the first match, so each test gives its messages texts of their own. With no match
    // the state is that of an empty message, and reaches() goes on waiting for a message that is
    // not in the outbox yet.
    for (const OutboxMessage &message : messages) {
        if (message.text == text)
            return message;
    }
    return {};
}

// Reads the outbox anew on each call, so two calls may see different states while a delivery is
// still running.
OutboxMessage stored(const GatewayProcess &gateway, const QString &text)
{
    return find(gateway.outboxMessages(), text);
}

// How many messages stand in that state.
int countIn(const QList<OutboxMessage> &messages, const QString &state)
{
    return int(std::count_if(messages.begin(), messages.end(), [&](const OutboxMessage &m) { return m.state == state; }));
}

} // namespace

// Two kinds of test stand here. Those that begin with SKIP_WITHOUT_KANNEL() need an installed
// Kannel; the others script one with RecordingHttpServer and run anywhere. delivered() and
// connectionsKeptAlive() share the Kannel and gateway of initTestCase(), and refusedForGood()
// shares that Kannel only, so these three compare with counts taken on entry instead of fixed
// numbers. The remaining tests start servers of their own, because they stop, kill or misconfigure
// them.
class TestKannelDelivery final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void delivered_data();
    void delivered();
    void connectionsKeptAlive();
    void refusedForGood();
    void smsCentreAway();
    void kannelDownThenBack();
    void killedUnderLoad();
    void outcomes_data();
    void outcomes();
    void resendInDoubt();
    void sameFormTwice();
    void slowKannelHoldsNoPage();

private:
    bool kannelHere();
    // Reads the outbox until `done` holds for it, for DeliveryTimeoutMs by the clock (each read
    // runs the gateway, which a QTRY would count as no time); otherwise m_why tells what it held.
    bool outboxReaches(const GatewayProcess &gateway, const std::function<bool(const QList<OutboxMessage> &)> &done);
    // Until the message of that text stands in `state`.
    bool reaches(const GatewayProcess &gateway, const QString &text, const QString &state);

    // Set only when outboxReaches() gives up, and not cleared afterwards, so it means something
    // only right after a wait that returned false.
    QString m_why;

    // What KannelProcesses::missing() named, or empty when everything is installed; kannelHere()
    // rests on it.
    QString m_missing;
    // Declared before the gateway, so the gateway is destroyed first and does not outlive the
    // Kannel it delivers to.
    KannelProcesses m_kannel;
    GatewayProcess m_gateway;
};

bool TestKannelDelivery::kannelHere()
{
    return m_missing.isEmpty();
}

bool TestKannelDelivery::outboxReaches(const GatewayProcess &gateway, const std::function<bool(const QList<OutboxMessage> &)> &done)
{
    QList<OutboxMessage> messages;
    // The last reading ends up in `messages`, so a failure shows the outbox as it stood when time
    // ran out.
    if (gateway.waitForOutbox(done, DeliveryTimeoutMs, &messages))
        return true;
    m_why = QStringLiteral("not within %1 ms; the outbox:").arg(DeliveryTimeoutMs) + describeMessages(messages, AllStates);
    return false;
}

bool TestKannelDelivery::reaches(const GatewayProcess &gateway, const QString &text, const QString &state)
{
    // Looks the message up again in each reading, since every reading is a new list.
    return outboxReaches(gateway, [&](const QList<OutboxMessage> &all) { return find(all, text).state == state; });
}

void TestKannelDelivery::initTestCase()
{
    m_missing = KannelProcesses::missing();
    // Returns instead of skipping: a QSKIP here would also drop the tests with a scripted Kannel,
    // which need nothing installed. Those that do need it skip themselves.
    if (!kannelHere())
        return;
    QVERIFY2(m_kannel.start(), qPrintable(m_kannel.errorString()));
    // The password through the environment here; the fixture's arguments use a file.
    m_gateway.setEnvironment(withPassword(m_kannel.options().password));
    QVERIFY2(m_gateway.start({QStringLiteral("--backend"), QStringLiteral("kannel"), QStringLiteral("--kannel-url"),
                              m_kannel.sendsmsUrl().toString(), QStringLiteral("--kannel-username"),
                              m_kannel.options().username, QStringLiteral("--kannel-password-env"),
                              PasswordVariable, QStringLiteral("--rate-limit"), QStringLiteral("0")}),
             qPrintable(m_gateway.errorString()));
}

void TestKannelDelivery::cleanupTestCase()
{
    // The gateway stops first, so its log is complete when it is searched below and it does not
    // meet a Kannel that is going away.
    m_gateway.stop();
    m_kannel.stop();
    // Without Kannel the shared gateway never ran, and there is no log to search. Otherwise the
    // password must not appear anywhere in what it logged over all the tests.
    if (kannelHere()) {
        const QByteArray log = m_gateway.log();
        QVERIFY2(!log.contains(m_kannel.options().password.toUtf8()), log.constData());
    }
}

// A macro and not a function, because QSKIP returns from the function it stands in; inside a
// helper it would leave only the helper, and the test would go on.
#define SKIP_WITHOUT_KANNEL() \
    if (!kannelHere())        \
        QSKIP(qPrintable(QStringLiteral("Kannel is not installed (missing %1); scripts/setup.sh installs it").arg(m_missing)));

void TestKannelDelivery::delivered_data()
{
    // The texts cover what could be damaged on the way: line breaks, characters outside ASCII, and
    // signs that mean something in a URL-encoded query, where a plus would turn into a space if it
    // were not escaped.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("parts");
    QTest::newRow("ASCII") << QStringLiteral("Hello from Koratel") << 1;
    QTest::newRow("CR LF line break") << QStringLiteral("First line\r\nSecond line") << 1;
    QTest::newRow("non-ASCII text")
        << QString::fromUtf8("Grüße, çà € \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 \xE4\xBD\xA0\xE5\xA5\xBD") << 1;
    QTest::newRow("plus, ampersand and percent") << QStringLiteral("1+1=2 & 50% off? #tag %d") << 1;
    // Past the 70 characters of one UCS-2 SMS: Kannel sends it in two parts.
    QTest::newRow("125 characters with line breaks")
        << QString(40, u'a') + QStringLiteral("\r\n") + QString(40, u'b') + QStringLiteral("\r\n") + QString(41, u'ö')
        << 2;
}

void TestKannelDelivery::delivered()
{
    SKIP_WITHOUT_KANNEL();
    QFETCH(QString, text);
    QFETCH(int, parts);
    // Earlier rows have left their messages at the same SMS centre, so this row looks for one more
    // than it found.
    const auto before = m_kannel.receivedMessages().size();

    FormClient client;
    const WebPage answer = client.send(m_gateway.url(), Sender, Receiver, text);
    QCOMPARE(answer.title(), QStringLiteral("SMS Sent"));

    // Waiting proves only that the message arrived; the exact count after it also shows that no
    // second copy had come by then.
    QVERIFY2(m_kannel.waitForMessages(before + 1), qPrintable(m_kannel.logs()));
    const auto received = m_kannel.receivedMessages();
    QCOMPARE(received.size(), before + 1);
    QCOMPARE(received.last().from, Sender);
    QCOMPARE(received.last().to, Receiver);
    // The long row has 40 + 2 + 40 + 2 + 41 = 125 characters. A part of a joined UCS-2 message
    // carries 67 characters, so two parts, with room for 134, are enough.
    QCOMPARE(received.last().parts, parts);
    if (parts == 1)
        QCOMPARE(received.last().type, QStringLiteral("ucs-2"));
    QCOMPARE(received.last().text, text);
    // Two separate steps: "handed over" follows from Kannel's answer to the request, while
    // "delivered" needs the report that Kannel sends to the gateway later, so each gets its own
    // wait.
    QVERIFY2(reaches(m_gateway, text, QStringLiteral("handed over")), qPrintable(m_why));
    QVERIFY2(outboxReaches(m_gateway, [&](const QList<OutboxMessage> &all) { return find(all, text).report == u"delivered"; }),
             qPrintable(m_why));
}

void TestKannelDelivery::connectionsKeptAlive()
{
    SKIP_WITHOUT_KANNEL();
    constexpr int Messages = 60;
    // Messages from delivered() are counted here, and their hand-overs are in the gateway's log as
    // well. That is why the log is later expected to show at least `before` plus 60 of them.
    const auto before = m_kannel.receivedMessages().size();
    FormClient client;
    for (int i = 0; i < Messages; ++i)
        QCOMPARE(client.send(m_gateway.url(), Sender, Receiver, QStringLiteral("kept %1").arg(i)).title(), QStringLiteral("SMS Sent"));
    QVERIFY2(m_kannel.waitForMessages(before + Messages, DeliveryTimeoutMs), qPrintable(m_kannel.logs()));
    // Logged once the outcome is on disk, which may be just after Kannel passed the message on.
    QTRY_VERIFY_WITH_TIMEOUT(m_gateway.log().count("handed over id=") >= before + Messages, DeliveryTimeoutMs);
    // Taken once, so that both counts come from the same moment.
    const QByteArray log = m_gateway.log();
    const auto handedOver = log.count("handed over id=");
    // Counted over the gateway's whole life. After the five rows of delivered() there are 65
    // hand-overs, which would allow fewer than 32 connections by the second condition, so the
    // limit of 16 is the one that decides.
    const auto opened = log.count("(new connection)");
    qInfo("%lld hand-overs on %lld connections", qlonglong(handedOver), qlonglong(opened));
    // At most one for each delivery thread (16), and far fewer than one a message.
    QVERIFY2(opened <= 16 && opened < handedOver / 2, log.constData());
}

void TestKannelDelivery::refusedForGood()
{
    SKIP_WITHOUT_KANNEL();
    GatewayProcess gateway;
    // The file lies among the gateway's own temporary files and must exist before start(), because
    // its path is one of the arguments.
    const QString passwordFile = gateway.tempFile(QStringLiteral("wrong-password"));
    QFile file(passwordFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not-the-password\n");
    file.close();
    QVERIFY2(gateway.start({QStringLiteral("--backend"), QStringLiteral("kannel"), QStringLiteral("--kannel-url"),
                            m_kannel.sendsmsUrl().toString(), QStringLiteral("--kannel-username"),
                            m_kannel.options().username, QStringLiteral("--kannel-password-file"), passwordFile}),
             qPrintable(gateway.errorString()));
    // The shared Kannel may already have received messages; the count must be the same at the end,
    // since a refused one never gets as far as the SMS centre.
    const auto before = m_kannel.receivedMessages().size();

    FormClient client;
    const WebPage answer = client.send(gateway.url(), Sender, Receiver, QStringLiteral("refused"));
    QCOMPARE(answer.title(), QStringLiteral("SMS Sent")); // accepted for delivery: it is stored
    // Waits for a final state, so the 403 is read from the note only once the outcome has been
    // recorded.
    QVERIFY2(reaches(gateway, QStringLiteral("refused"), QStringLiteral("failed")), qPrintable(m_why));
    QVERIFY2(stored(gateway, QStringLiteral("refused")).note.contains(QStringLiteral("403")),
             qPrintable(stored(gateway, QStringLiteral("refused")).note));
    // Stopped before the last checks, so that the log is complete and no late attempt could still
    // change the count.
    QVERIFY(gateway.stop());
    QVERIFY(!gateway.log().contains("not-the-password"));
    QCOMPARE(m_kannel.receivedMessages().size(), before);
}

void TestKannelDelivery::smsCentreAway()
{
    SKIP_WITHOUT_KANNEL();
    KannelProcesses kannel;
    KannelProcesses::Options options;
    // bearerbox and smsbox run, but nothing takes messages from them, so Kannel can accept a
    // message and not pass it on.
    options.withSmsCentre = false;
    QVERIFY2(kannel.start(options), qPrintable(kannel.errorString()));
    GatewayProcess gateway;
    QVERIFY2(gateway.start(kannel.gatewayArguments()), qPrintable(gateway.errorString()));

    FormClient client;
    QCOMPARE(client.send(gateway.url(), Sender, Receiver, QStringLiteral("queued")).title(), QStringLiteral("SMS Sent"));
    // Kannel keeps it until its SMS centre is back: handed over, not to be sent again.
    QVERIFY2(reaches(gateway, QStringLiteral("queued"), QStringLiteral("handed over")), qPrintable(m_why));
    // Looks at the note and not at the message's text, which happens to be "queued" too: the note
    // has to tell this answer from a plain acceptance.
    QVERIFY(stored(gateway, QStringLiteral("queued")).note.contains(QStringLiteral("queued")));
}

void TestKannelDelivery::kannelDownThenBack()
{
    SKIP_WITHOUT_KANNEL();
    constexpr int Messages = 20;
    KannelProcesses kannel;
    // The gateway starts before Kannel here, and its arguments already contain the sendsms
    // address, so the ports have to be fixed first.
    QVERIFY(kannel.reservePorts());
    // Down, and no other test's server on its port meanwhile.
    QVERIFY(kannel.holdSendsmsPort());
    // Also needed before the gateway starts, since gatewayArguments() names a password file and
    // Kannel has not been started to provide one.
    QVERIFY(kannel.writePasswordFile(kannel.options().password));
    GatewayProcess gateway;
    QVERIFY2(gateway.start(kannel.gatewayArguments() + QStringList{QStringLiteral("--rate-limit"), QStringLiteral("0")}),
             qPrintable(gateway.errorString()));

    FormClient client;
    for (int i = 0; i < Messages; ++i)
        QCOMPARE(client.send(gateway.url(), Sender, Receiver, QStringLiteral("while down %1").arg(i)).title(), QStringLiteral("SMS Sent"));
    // Every send was answered although nothing could be delivered. Whether a message is "stored"
    // or "handing over" depends on whether an attempt is under way at this moment, so only the sum
    // has to be 20; none may have failed or be in doubt.
    const auto waiting = gateway.outboxMessages();
    QVERIFY2(countIn(waiting, QStringLiteral("stored")) + countIn(waiting, QStringLiteral("handing over")) == Messages,
             qPrintable(describeMessages(waiting, {QStringLiteral("handed over"), QStringLiteral("failed"), QStringLiteral("in doubt")})));

    // Kannel comes up on the ports reserved above, where the gateway has been trying all along;
    // the gateway is neither restarted nor told.
    QVERIFY2(kannel.start(), qPrintable(kannel.errorString()));
    QVERIFY2(kannel.waitForMessages(Messages, DeliveryTimeoutMs), qPrintable(kannel.logs()));
    QVERIFY2(outboxReaches(gateway, [](const QList<OutboxMessage> &all) { return countIn(all, QStringLiteral("handed over")) == Messages; }),
             qPrintable(m_why));
    // Count and set together prove that each message came exactly once. If one were lost and
    // another doubled, there would still be 20 arrivals, but only 19 different texts.
    QSet<QString> texts;
    for (const SmsCentreMessage &message : kannel.receivedMessages())
        texts.insert(message.text);
    QCOMPARE(kannel.receivedMessages().size(), Messages);
    QCOMPARE(texts.size(), Messages);
    // Shows that deliveries really were tried and put off while Kannel was down; without this the
    // test could pass with nothing retried.
    QVERIFY(gateway.log().contains("kept for a retry"));
}

void TestKannelDelivery::killedUnderLoad()
{
    SKIP_WITHOUT_KANNEL();
    KannelProcesses kannel;
    QVERIFY2(kannel.start(), qPrintable(kannel.errorString()));
    GatewayProcess gateway;
    // Common to both gateways of this test. Only the first one adds the argument that turns the
    // reports off.
    const QStringList arguments = kannel.gatewayArguments() + QStringList{QStringLiteral("--rate-limit"), QStringLiteral("0")};
    // The one to be killed asks for no reports: smsbox panics when the server it reports to dies
    // under a connection it has just opened, and then nothing more is handed over.
    QVERIFY2(gateway.start(arguments + QStringList{QStringLiteral("--kannel-report-url"), QStringLiteral("none")}),
             qPrintable(gateway.errorString()));

    // Eight connections keep posting forms; the gateway dies in the middle of it.
    constexpr int Clients = 8;
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    QList<QByteArray> cookies;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>());
        QVERIFY(clients.back()->connectTo(gateway.port()));
    }
    // Takes the token out of the page's hidden field, because RawHttpClient deals in bytes and
    // knows nothing of forms.
    static const QRegularExpression token(QStringLiteral("name=\"csrf_token\" value=\"([^\"]+)\""));
    QSet<QString> confirmed;
    // Numbers the messages through all rounds and clients, so that each text is unique and can be
    // traced from its answer to the outbox and on to the SMS centre.
    int sent = 0;
    bool killed = false;
    // The kill in round 20 ends the loop after 21 rounds; 40 is only an upper bound.
    for (int round = 0; round < 40 && !killed; ++round) {
        // Fetches a page and posts its form on each connection without reading the answers to the
        // posts, so that eight sends are open at once when the second loop begins.
        for (auto &client : clients) {
            client->write(RawHttpClient::request("GET", "/send-free-sms"));
            const RawResponse page = client->readResponse();
            QCOMPARE(page.status, 200);
            // Only the name and value go back to the server; the attributes after the first
            // semicolon are meant for the browser.
            const QByteArray cookie = page.header("Set-Cookie").split(';').first();
            const QString text = QStringLiteral("load %1").arg(sent++);
            client->write(RawHttpClient::request(
                "POST", "/send-free-sms", "Cookie: " + cookie + "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                "csrf_token=" + token.match(QString::fromLatin1(page.body)).captured(1).toLatin1()
                    + "&sender=03001234567&smsto=03007654321&smstext=" + QUrl::toPercentEncoding(text)));
            // No event loop runs here to send what the socket has buffered, so the post is pushed
            // out at once, before the kill below can come.
            client->flush();
        }
        // Killed with eight posts written and none of their answers read, so messages may be
        // caught at any point between the form and Kannel.
        if (round == 20) {
            gateway.kill();
            killed = true;
        }
        for (auto &client : clients) {
            const RawResponse answer = client->readResponse();
            // A 303 is the gateway's promise that the message is stored; a connection that broke
            // off promises nothing and is not counted. `sent` already includes the whole round, so
            // after the first round the client at index 3 gets 8 - 8 + 3 = 3, and after round 20
            // it gets 168 - 8 + 3 = 163, the number its text was given above.
            if (answer.status == 303)
                confirmed.insert(QStringLiteral("load %1").arg(sent - Clients + int(&client - &clients.front())));
        }
    }
    QVERIFY(killed);
    // The 20 full rounds before the kill can confirm 160 messages. Requiring 100 keeps the test
    // from passing when hardly anything was confirmed.
    QVERIFY(confirmed.size() >= 100);

    // A new gateway on the same outbox finishes what was stored and leaves the interrupted in doubt.
    GatewayProcess again;
    QVERIFY2(again.start(arguments + QStringList{QStringLiteral("--outbox"), gateway.outboxPath()}), qPrintable(again.errorString()));
    // Waits until no message is still on its way; from then on each has an outcome, and the states
    // can be compared.
    QVERIFY2(outboxReaches(again,
                           [](const QList<OutboxMessage> &all) {
                               return countIn(all, QStringLiteral("stored")) + countIn(all, QStringLiteral("handing over")) == 0;
                           }),
             qPrintable(m_why + u'\n' + kannel.ended()));
    const auto messages = again.outboxMessages();
    QHash<QString, QString> stateByText;
    for (const OutboxMessage &message : messages)
        stateByText.insert(message.text, message.state);
    int inDoubt = 0;
    // Each confirmed message must have survived the kill, and "failed" is no valid end for it,
    // since this Kannel refuses nothing. "in doubt" is valid: the first gateway may have died
    // after Kannel took the message but before the outcome was written.
    for (const QString &text : std::as_const(confirmed)) {
        QVERIFY2(stateByText.contains(text), qPrintable(text));
        const QString state = stateByText.value(text);
        QVERIFY2(state == QStringLiteral("handed over") || state == QStringLiteral("in doubt"), qPrintable(text + u' ' + state));
        inDoubt += state == QStringLiteral("in doubt");
    }
    // An accepted message may still be on its way through Kannel, so the arrivals are given time
    // before they are counted.
    QVERIFY2(kannel.waitForMessages(countIn(messages, QStringLiteral("handed over")), DeliveryTimeoutMs), qPrintable(kannel.ended()));
    QHash<QString, int> arrivals;
    for (const SmsCentreMessage &message : kannel.receivedMessages())
        ++arrivals[message.text];
    // Covers all arrivals, also those of messages in doubt or never confirmed: none may have come
    // twice, which is what would happen if the new gateway sent an interrupted message again.
    for (auto it = arrivals.cbegin(); it != arrivals.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(it.key() + QStringLiteral(" arrived %1 times").arg(it.value())));
    // Also for messages whose 303 was lost in the kill: what the outbox calls "handed over" has to
    // have arrived.
    for (const OutboxMessage &message : messages) {
        if (message.state == QStringLiteral("handed over"))
            QVERIFY2(arrivals.contains(message.text), qPrintable(message.text));
    }
    // How many are in doubt depends on the moment of the kill and may be 0, so the log is searched
    // for them only when there are some.
    qInfo("%lld confirmed, %d in doubt after the kill", qlonglong(confirmed.size()), inDoubt);
    if (inDoubt > 0)
        QVERIFY(again.log().contains("in doubt id="));
}

// What the scripted Kannel does to the first hand-over. After the first two the gateway cannot
// know whether the message was taken; the last two are clear answers, one worth another try and
// one final.
enum class KannelFault {
    NoAnswer,
    ClosedAfterRequest,
    TemporaryFailure,
    Refused
};

void TestKannelDelivery::outcomes_data()
{
    QTest::addColumn<KannelFault>("fault");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("note");
    QTest::addColumn<int>("handedOver"); // requests Kannel saw for the message
    QTest::newRow("no answer within the time-out") << KannelFault::NoAnswer << QStringLiteral("in doubt")
                                                   << QStringLiteral("no answer from Kannel") << 1;
    QTest::newRow("connection closed after the request")
        << KannelFault::ClosedAfterRequest << QStringLiteral("in doubt") << QStringLiteral("no answer from Kannel") << 1;
    // Surely not taken: tried again, and accepted the second time.
    QTest::newRow("temporary failure") << KannelFault::TemporaryFailure << QStringLiteral("handed over")
                                       << QStringLiteral("kannel 202 accepted") << 2;
    QTest::newRow("refused") << KannelFault::Refused << QStringLiteral("failed")
                             << QStringLiteral("kannel 400 refused: Missing receiver") << 1;
}

void TestKannelDelivery::outcomes()
{
    QFETCH(KannelFault, fault);
    QFETCH(QString, state);
    QFETCH(QString, note);
    QFETCH(int, handedOver);
    RecordingHttpServer kannel;
    QVERIFY(kannel.start());
    std::atomic<int> requests = 0;
    // Only the first request meets the fault and every later one is accepted. So a temporary
    // failure takes two requests, 503 and then 202, and the message "second" always goes through.
    kannel.on("/cgi-bin/sendsms", [&](const HttpRequest &) {
        HttpResponse response = accepted();
        if (requests++ > 0)
            return response;
        switch (fault) {
        // Held until release() further down; the gateway's short time-out runs out long before
        // that.
        case KannelFault::NoAnswer: response.held = true; break;
        case KannelFault::ClosedAfterRequest:
            // Nothing is written before the connection closes: the request did arrive, but its
            // sender never learns the outcome.
            response.raw = QByteArray();
            response.close = true;
            break;
        case KannelFault::TemporaryFailure:
            response.status = 503;
            response.body = "Sendsms: temporary failure";
            break;
        case KannelFault::Refused:
            response.status = 400;
            response.body = "Missing receiver number, rejected";
            break;
        }
        return response;
    });
    GatewayProcess gateway;
    gateway.setEnvironment(withPassword(QStringLiteral("pw")));
    // A short time-out, so that the row without an answer reaches "in doubt" soon.
    QVERIFY2(gateway.start(scriptedKannel(kannel, QStringLiteral("1"))), qPrintable(gateway.errorString()));

    FormClient client;
    QCOMPARE(client.send(gateway.url(), Sender, Receiver, QStringLiteral("first")).title(), QStringLiteral("SMS Sent"));
    QVERIFY2(reaches(gateway, QStringLiteral("first"), state), qPrintable(m_why));
    QVERIFY2(stored(gateway, QStringLiteral("first")).note.startsWith(note), qPrintable(stored(gateway, QStringLiteral("first")).note));
    // A message after it goes through; the first is not handed over again meanwhile.
    QCOMPARE(client.send(gateway.url(), Sender, Receiver, QStringLiteral("second")).title(), QStringLiteral("SMS Sent"));
    // This wait also gives the gateway time in which it could wrongly hand over the first message
    // again; the count below would show it.
    QVERIFY2(reaches(gateway, QStringLiteral("second"), QStringLiteral("handed over")), qPrintable(m_why));
    kannel.release();
    // The requests for "first" and one for "second": 2 + 1 = 3 after a temporary failure, 1 + 1 =
    // 2 in the other rows.
    QCOMPARE(kannel.requestCount(), handedOver + 1);
    if (state == QStringLiteral("in doubt"))
        QVERIFY(gateway.log().contains("not sent again on its own (koratel-gateway --resend "));
}

void TestKannelDelivery::resendInDoubt()
{
    RecordingHttpServer kannel;
    QVERIFY(startHolding(kannel));
    GatewayProcess gateway;
    gateway.setEnvironment(withPassword(QStringLiteral("pw")));
    QVERIFY2(gateway.start(scriptedKannel(kannel, QStringLiteral("1"))), qPrintable(gateway.errorString()));
    FormClient client;
    QCOMPARE(client.send(gateway.url(), Sender, Receiver, QStringLiteral("doubtful")).title(), QStringLiteral("SMS Sent"));
    QVERIFY2(reaches(gateway, QStringLiteral("doubtful"), QStringLiteral("in doubt")), qPrintable(m_why));
    // The held request is let go first, and then the script is replaced, so that the next
    // hand-over is accepted at once instead of being held like the first.
    kannel.release();
    kannel.on("/cgi-bin/sendsms", accepted());
    // The operator's command takes the id from the outbox; a number 100 higher belongs to no
    // message here and has to be turned down.
    const qint64 id = stored(gateway, QStringLiteral("doubtful")).id;

    // Only a message in doubt or failed can be resent, and only by the operator.
    const GatewayRun wrong = GatewayProcess::run({QStringLiteral("--outbox"), gateway.outboxPath(), QStringLiteral("--resend"), QString::number(id + 100)});
    QCOMPARE(wrong.exitCode, 1);
    QVERIFY2(wrong.err.contains("in doubt or failed"), wrong.err.constData());
    // Runs as a process of its own on the outbox of the gateway that is still running. That
    // gateway has to notice the change and deliver the message without a restart.
    const GatewayRun resend = GatewayProcess::run({QStringLiteral("--outbox"), gateway.outboxPath(), QStringLiteral("--resend"), QString::number(id)});
    QCOMPARE(resend.exitCode, 0);
    QVERIFY2(reaches(gateway, QStringLiteral("doubtful"), QStringLiteral("handed over")), qPrintable(m_why));
    // The hand-over that got no answer and the one after the resend; the refused command caused
    // none.
    QCOMPARE(kannel.requestCount(), 2);
}

void TestKannelDelivery::sameFormTwice()
{
    // Kannel holds the first hand-over; the double click is answered at once, from the store.
    RecordingHttpServer kannel;
    QVERIFY(startHolding(kannel));
    GatewayProcess gateway;
    gateway.setEnvironment(withPassword(QStringLiteral("pw")));
    // A long time-out, so that the held hand-over does not turn to "in doubt" while the form is
    // posted again.
    QVERIFY2(gateway.start(scriptedKannel(kannel, QStringLiteral("30"))), qPrintable(gateway.errorString()));

    FormClient client;
    // Fetched once and submitted twice, so both posts carry the same token, as they do after a
    // double click.
    const WebPage page = client.get(gateway.url());
    const FormValues values{{QStringLiteral("sender"), Sender}, {QStringLiteral("smsto"), Receiver}, {QStringLiteral("smstext"), QStringLiteral("twice")}};
    const WebPage first = client.submitFirstForm(page, values);
    QCOMPARE(first.status, 303);
    // The second post must come while the first message is being handed over, so the test waits
    // until Kannel holds the request.
    QTRY_COMPARE_WITH_TIMEOUT(kannel.heldCount(), 1, 15000);
    const WebPage second = client.submitFirstForm(page, values);
    QCOMPARE(second.status, 303);
    // The same address both times shows that the second post was led to the message already
    // stored, not to a new one.
    QCOMPARE(second.header("Location"), first.header("Location"));
    QCOMPARE(kannel.heldCount(), 1);
    kannel.release();
    QVERIFY2(reaches(gateway, QStringLiteral("twice"), QStringLiteral("handed over")), qPrintable(m_why));
    // Checked after the release, when a second hand-over would have had its chance: one request
    // and one message for two posts.
    QCOMPARE(kannel.requestCount(), 1);
    QCOMPARE(gateway.outboxMessages().size(), 1);
}

void TestKannelDelivery::slowKannelHoldsNoPage()
{
    RecordingHttpServer kannel;
    QVERIFY(startHolding(kannel));
    GatewayProcess gateway;
    gateway.setEnvironment(withPassword(QStringLiteral("pw")));
    // The time-out is long enough for both hand-overs to stay open until release(), so no answer
    // below can be owed to a time-out.
    QVERIFY2(gateway.start(scriptedKannel(kannel, QStringLiteral("60"))), qPrintable(gateway.errorString()));

    // While Kannel holds one hand-over, sends and pages are answered.
    FormClient client;
    QCOMPARE(client.send(gateway.url(), Sender, Receiver, QStringLiteral("slow")).title(), QStringLiteral("SMS Sent"));
    QTRY_COMPARE_WITH_TIMEOUT(kannel.heldCount(), 1, 15000);
    FormClient other;
    QCOMPARE(other.send(gateway.url(), Sender, Receiver, QStringLiteral("meanwhile")).title(), QStringLiteral("SMS Sent"));
    QCOMPARE(other.get(gateway.url(QStringLiteral("/nowhere"))).status, 404);
    // The second hand-over reaches Kannel while the first is still unanswered, so deliveries do
    // not wait for one another either.
    QTRY_COMPARE_WITH_TIMEOUT(kannel.heldCount(), 2, 15000);
    kannel.release();
    // Once released, both held requests get their 202, so neither message was lost or left in
    // doubt by the wait.
    QVERIFY2(outboxReaches(gateway, [](const QList<OutboxMessage> &all) { return countIn(all, QStringLiteral("handed over")) == 2; }),
             qPrintable(m_why));
}

QTEST_GUILESS_MAIN(TestKannelDelivery)
#include "TestKannelDelivery.moc"
