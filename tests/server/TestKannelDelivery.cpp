// The gateway's Kannel backend against a real Kannel (bearerbox, smsbox and the fake SMS centre):
// a message sent through the form arrives intact; Kannel's refusals and queueing are not "SMS Sent".
#include "support/gateway/FormClient.h"
#include "support/gateway/GatewayProcess.h"
#include "support/gateway/KannelProcesses.h"

#include <QFile>
#include <QTcpServer>
#include <QTest>

using namespace koratel::test;

namespace {

const QString Sender = QStringLiteral("03001234567");
const QString Receiver = QStringLiteral("03007654321");
const QString PasswordVariable = QStringLiteral("KORATEL_TEST_SENDSMS_PASSWORD");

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
}

QTEST_GUILESS_MAIN(TestKannelDelivery)
#include "TestKannelDelivery.moc"
