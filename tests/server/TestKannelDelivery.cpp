// The gateway's Kannel backend against a real Kannel (bearerbox, smsbox and the fake SMS centre):
// a message sent through the form arrives intact; Kannel's refusals and queueing are not "SMS Sent".
// Against a scripted sendsms server: a message that may have reached Kannel is never reported as
// failed nor handed over twice, and a slow Kannel holds up no page.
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
#include <QTcpServer>
#include <QTest>


using namespace koratel::test;

namespace {

const QString Sender = QStringLiteral("03001234567");
const QString Receiver = QStringLiteral("03007654321");
const QString PasswordVariable = QStringLiteral("KORATEL_TEST_SENDSMS_PASSWORD");

QStringList scriptedKannel(const RecordingHttpServer &kannel, const QString &timeout)
{
    return {QStringLiteral("--backend"), QStringLiteral("kannel"), QStringLiteral("--kannel-url"),
            kannel.urlString("/cgi-bin/sendsms"), QStringLiteral("--kannel-username"), QStringLiteral("u"),
            QStringLiteral("--kannel-password-env"), PasswordVariable, QStringLiteral("--kannel-timeout"), timeout};
}

QProcessEnvironment withPassword(const QString &password)
{
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(PasswordVariable, password);
    return environment;
}

HttpResponse accepted()
{
    HttpResponse response;
    response.status = 202;
    response.body = "0: Accepted for delivery";
    return response;
}

} // namespace

class TestKannelDelivery final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void delivered_data();
    void delivered();
    void wrongPassword();
    void smsCentreAway();
    void kannelUnreachable();
    void notConfirmed_data();
    void notConfirmed();
    void sameFormTwice_data();
    void sameFormTwice();
    void slowKannelHoldsNoPage();

private:
    bool kannelHere();

    QString m_missing;
    KannelProcesses m_kannel;
    GatewayProcess m_gateway;
};

bool TestKannelDelivery::kannelHere()
{
    return m_missing.isEmpty();
}

void TestKannelDelivery::initTestCase()
{
    m_missing = KannelProcesses::missing();
    if (!kannelHere())
        return;
    QVERIFY2(m_kannel.start(), qPrintable(m_kannel.errorString()));
    // The password through the environment here; the fixture's arguments use a file.
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(PasswordVariable, m_kannel.options().password);
    m_gateway.setEnvironment(environment);
    QVERIFY2(m_gateway.start({QStringLiteral("--backend"), QStringLiteral("kannel"), QStringLiteral("--kannel-url"),
                              m_kannel.sendsmsUrl().toString(), QStringLiteral("--kannel-username"),
                              m_kannel.options().username, QStringLiteral("--kannel-password-env"),
                              PasswordVariable, QStringLiteral("--rate-limit"), QStringLiteral("0")}),
             qPrintable(m_gateway.errorString()));
}

void TestKannelDelivery::cleanupTestCase()
{
    m_gateway.stop();
    m_kannel.stop();
    if (kannelHere()) {
        const QByteArray log = m_gateway.log();
        QVERIFY(log.contains("kannel 202 accepted"));
        QVERIFY2(!log.contains(m_kannel.options().password.toUtf8()), log.constData());
    }
}

void TestKannelDelivery::delivered_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("parts");
    QTest::newRow("ASCII") << QStringLiteral("Hello from Koratel") << 1;
    QTest::newRow("CR LF line break") << QStringLiteral("First line\r\nSecond line") << 1;
    QTest::newRow("non-ASCII text")
        << QString::fromUtf8("Grüße, çà € \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 \xE4\xBD\xA0\xE5\xA5\xBD") << 1;
    QTest::newRow("plus, ampersand and percent") << QStringLiteral("1+1=2 & 50% off? #tag") << 1;
    // Past the 70 characters of one UCS-2 SMS: Kannel sends it in two parts.
    QTest::newRow("125 characters with line breaks")
        << QString(40, u'a') + QStringLiteral("\r\n") + QString(40, u'b') + QStringLiteral("\r\n") + QString(41, u'ö')
        << 2;
}

void TestKannelDelivery::delivered()
{
    if (!kannelHere())
        QSKIP(qPrintable(QStringLiteral("Kannel is not installed (missing %1); scripts/setup.sh installs it")
                             .arg(m_missing)));
    QFETCH(QString, text);
    QFETCH(int, parts);
    const auto before = m_kannel.receivedMessages().size();

    FormClient client;
    const WebPage answer = client.send(m_gateway.url(), Sender, Receiver, text);
    QCOMPARE(answer.title(), QStringLiteral("SMS Sent"));

    QVERIFY2(m_kannel.waitForMessages(before + 1), qPrintable(m_kannel.logs()));
    const auto received = m_kannel.receivedMessages();
    QCOMPARE(received.size(), before + 1);
    QCOMPARE(received.last().from, Sender);
    QCOMPARE(received.last().to, Receiver);
    QCOMPARE(received.last().parts, parts);
    if (parts == 1)
        QCOMPARE(received.last().type, QStringLiteral("ucs-2"));
    QCOMPARE(received.last().text, text);
    QVERIFY(m_gateway.outboxMessages().isEmpty());
}

void TestKannelDelivery::wrongPassword()
{
    if (!kannelHere())
        QSKIP("Kannel is not installed; scripts/setup.sh installs it");
    GatewayProcess gateway;
    const QString passwordFile = gateway.tempFile(QStringLiteral("wrong-password"));
    QFile file(passwordFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not-the-password\n");
    file.close();
    QVERIFY2(gateway.start({QStringLiteral("--backend"), QStringLiteral("kannel"), QStringLiteral("--kannel-url"),
                            m_kannel.sendsmsUrl().toString(), QStringLiteral("--kannel-username"),
                            m_kannel.options().username, QStringLiteral("--kannel-password-file"), passwordFile}),
             qPrintable(gateway.errorString()));
    const auto before = m_kannel.receivedMessages().size();

    FormClient client;
    const WebPage answer = client.send(gateway.url(), Sender, Receiver, QStringLiteral("refused"));
    QCOMPARE(answer.status, 502);
    QCOMPARE(answer.title(), QStringLiteral("SMS Not Sent"));
    QVERIFY2(answer.reason().contains(QStringLiteral("refused the message (403")), qPrintable(answer.reason()));
    QVERIFY(!answer.body.contains("not-the-password"));
    QVERIFY(gateway.stop());
    QVERIFY(!gateway.log().contains("not-the-password"));
    QCOMPARE(m_kannel.receivedMessages().size(), before);
}

void TestKannelDelivery::smsCentreAway()
{
    if (!kannelHere())
        QSKIP("Kannel is not installed; scripts/setup.sh installs it");
    KannelProcesses kannel;
    KannelProcesses::Options options;
    options.withSmsCentre = false;
    QVERIFY2(kannel.start(options), qPrintable(kannel.errorString()));
    GatewayProcess gateway;
    QVERIFY2(gateway.start(kannel.gatewayArguments()), qPrintable(gateway.errorString()));

    FormClient client;
    const WebPage answer = client.send(gateway.url(), Sender, Receiver, QStringLiteral("queued"));
    QCOMPARE(answer.status, 503);
    QCOMPARE(answer.title(), QStringLiteral("SMS Not Sent"));
    QVERIFY2(answer.reason().contains(QStringLiteral("queued")), qPrintable(answer.reason()));
}

void TestKannelDelivery::kannelUnreachable()
{
    // A port that nothing listens on.
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(PasswordVariable, QStringLiteral("whatever"));
    GatewayProcess gateway;
    gateway.setEnvironment(environment);
    QVERIFY2(gateway.start({QStringLiteral("--backend"), QStringLiteral("kannel"), QStringLiteral("--kannel-url"),
                            QStringLiteral("http://127.0.0.1:%1/cgi-bin/sendsms").arg(port),
                            QStringLiteral("--kannel-username"), QStringLiteral("u"),
                            QStringLiteral("--kannel-password-env"), PasswordVariable}),
             qPrintable(gateway.errorString()));
    FormClient client;
    const WebPage answer = client.send(gateway.url(), Sender, Receiver, QStringLiteral("nowhere"));
    QCOMPARE(answer.status, 502);
    QCOMPARE(answer.title(), QStringLiteral("SMS Not Sent"));
    QVERIFY2(answer.reason().contains(QStringLiteral("could not be reached")), qPrintable(answer.reason()));

    // The password was read from the environment and is gone from it.
    QFile environ(QStringLiteral("/proc/%1/environ").arg(gateway.pid()));
    QVERIFY(environ.open(QIODevice::ReadOnly));
    QVERIFY(!environ.readAll().contains("whatever"));
}

enum class KannelFault {
    NoAnswer,
    ClosedAfterRequest,
    Refused
};

void TestKannelDelivery::notConfirmed_data()
{
    QTest::addColumn<KannelFault>("fault");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("handedOver"); // requests Kannel saw for the form sent twice
    const QString notConfirmed = QStringLiteral("did not confirm it. It may still be delivered; please do not send it again");
    QTest::newRow("no answer within the time-out") << KannelFault::NoAnswer << 504 << notConfirmed << 1;
    QTest::newRow("connection closed after the request") << KannelFault::ClosedAfterRequest << 504 << notConfirmed << 1;
    // Surely not sent: the same form may try again.
    QTest::newRow("HTTP error") << KannelFault::Refused << 502 << QStringLiteral("refused the message (503") << 2;
}

void TestKannelDelivery::notConfirmed()
{
    QFETCH(KannelFault, fault);
    QFETCH(int, status);
    QFETCH(QString, reason);
    QFETCH(int, handedOver);
    RecordingHttpServer kannel;
    QVERIFY(kannel.start());
    kannel.on("/cgi-bin/sendsms", [&](const HttpRequest &) {
        HttpResponse response;
        switch (fault) {
        case KannelFault::NoAnswer:
            response = accepted();
            response.held = true;
            break;
        case KannelFault::ClosedAfterRequest:
            response.raw = QByteArray();
            response.close = true;
            break;
        case KannelFault::Refused:
            response.status = 503;
            response.body = "Sendsms: temporary failure";
            break;
        }
        return response;
    });
    GatewayProcess gateway;
    gateway.setEnvironment(withPassword(QStringLiteral("pw")));
    QVERIFY2(gateway.start(scriptedKannel(kannel, QStringLiteral("1"))), qPrintable(gateway.errorString()));

    FormClient client;
    const WebPage page = client.get(gateway.url());
    const FormValues values{{QStringLiteral("sender"), Sender}, {QStringLiteral("smsto"), Receiver}, {QStringLiteral("smstext"), QStringLiteral("maybe")}};
    for (int attempt = 0; attempt < 2; ++attempt) {
        const WebPage answer = client.submitFirstForm(page, values);
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.title(), QStringLiteral("SMS Not Sent"));
        QVERIFY2(answer.reason().contains(reason), qPrintable(answer.reason()));
    }
    QCOMPARE(kannel.requestCount(), handedOver);
}

void TestKannelDelivery::sameFormTwice_data()
{
    QTest::addColumn<bool>("whileHeld"); // the second post comes while Kannel still holds the first
    QTest::newRow("one after the other") << false;
    QTest::newRow("double click while Kannel holds the first") << true;
}

void TestKannelDelivery::sameFormTwice()
{
    QFETCH(bool, whileHeld);
    RecordingHttpServer kannel;
    QVERIFY(kannel.start());
    HttpResponse answer = accepted();
    answer.held = whileHeld;
    kannel.on("/cgi-bin/sendsms", answer);
    GatewayProcess gateway;
    gateway.setEnvironment(withPassword(QStringLiteral("pw")));
    QVERIFY2(gateway.start(scriptedKannel(kannel, QStringLiteral("30"))), qPrintable(gateway.errorString()));

    FormClient client;
    const auto form = client.get(gateway.url()).firstForm();
    const QByteArray body = FormClient::encodeForm({{QStringLiteral("csrf_token"), form->field(QStringLiteral("csrf_token"))->value},
                                                    {QStringLiteral("sender"), Sender},
                                                    {QStringLiteral("smsto"), Receiver},
                                                    {QStringLiteral("smstext"), QStringLiteral("twice")}});
    QNetworkRequest request(gateway.url());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    QNetworkReply *first = client.network().post(request, body);
    if (whileHeld)
        QTRY_COMPARE_WITH_TIMEOUT(kannel.heldCount(), 1, 15000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(first->isFinished(), 15000);
    // The second on a connection of its own, written out in full while Kannel holds the first.
    RawHttpClient second;
    QVERIFY(second.connectTo(gateway.port()));
    const QNetworkCookie cookie = client.network().cookieJar()->cookiesForUrl(gateway.url()).first();
    second.write(RawHttpClient::request("POST", "/send-free-sms",
                                        "Cookie: " + cookie.toRawForm(QNetworkCookie::NameAndValueOnly)
                                            + "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                                        body));
    QVERIFY(second.flush());
    if (whileHeld)
        QCOMPARE(kannel.heldCount(), 1);
    kannel.release();
    QTRY_VERIFY_WITH_TIMEOUT(first->isFinished(), 15000);
    QCOMPARE(first->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 303);
    const RawResponse again = second.readResponse();
    QCOMPARE(again.status, 303);
    QCOMPARE(again.header("Location"), first->rawHeader("Location"));
    delete first;
    QCOMPARE(kannel.requestCount(), 1);
}

void TestKannelDelivery::slowKannelHoldsNoPage()
{
    RecordingHttpServer kannel;
    QVERIFY(kannel.start());
    HttpResponse held = accepted();
    held.held = true;
    kannel.on("/cgi-bin/sendsms", held);
    GatewayProcess gateway;
    gateway.setEnvironment(withPassword(QStringLiteral("pw")));
    QVERIFY2(gateway.start(scriptedKannel(kannel, QStringLiteral("60"))), qPrintable(gateway.errorString()));

    FormClient client;
    const auto form = client.get(gateway.url()).firstForm();
    QNetworkRequest request(gateway.url());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    QNetworkReply *send = client.network().post(
        request, FormClient::encodeForm({{QStringLiteral("csrf_token"), form->field(QStringLiteral("csrf_token"))->value}, {QStringLiteral("sender"), Sender}, {QStringLiteral("smsto"), Receiver}, {QStringLiteral("smstext"), QStringLiteral("slow")}}));
    QTRY_COMPARE_WITH_TIMEOUT(kannel.heldCount(), 1, 15000);

    // While Kannel holds that send, every page still answers.
    FormClient other;
    QCOMPARE(other.get(gateway.url()).status, 200);
    QCOMPARE(other.get(gateway.url(QStringLiteral("/nowhere"))).status, 404);
    QVERIFY(!send->isFinished());

    kannel.release();
    QTRY_VERIFY_WITH_TIMEOUT(send->isFinished(), 15000);
    QCOMPARE(send->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 303);
    send->deleteLater();
}

QTEST_GUILESS_MAIN(TestKannelDelivery)
#include "TestKannelDelivery.moc"
