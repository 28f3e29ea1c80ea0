// The reference gateway as a program: durable outbox across a kill, a clean stop on SIGTERM and
// SIGINT, settings from a configuration file, and refusals of bad settings.
#include "support/gateway/FormClient.h"
#include "support/gateway/GatewayProcess.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

using namespace koratel::test;

namespace {

const QString Sender = QStringLiteral("03001234567");
const QString Receiver = QStringLiteral("03007654321");

FormValues message(const QString &text)
{
    return {{QStringLiteral("uri"), QString()},
            {QStringLiteral("sender"), Sender},
            {QStringLiteral("smsto"), Receiver},
            {QStringLiteral("smstext"), text}};
}

bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

} // namespace

class TestGatewayProcess final : public QObject
{
    Q_OBJECT

private slots:
    void confirmedMessageSurvivesKill();
    void stopsOnSignal_data();
    void stopsOnSignal();
    void configurationFile();
    void badSettings_data();
    void badSettings();
    void printOutbox();
    void portInUse();
};

void TestGatewayProcess::confirmedMessageSurvivesKill()
{
    GatewayProcess gateway;
    QVERIFY2(gateway.start(), qPrintable(gateway.errorString()));
    FormClient client;
    const QStringList texts{QStringLiteral("first"), QStringLiteral("second\r\nline"), QStringLiteral("third ü")};
    for (const QString &text : texts) {
        const WebPage answer = client.submitFirstForm(client.get(gateway.url()), message(text));
        QCOMPARE(answer.status, 303);
    }
    // Killed right after its last answer: no chance to flush or close anything.
    gateway.kill();
    QVERIFY(!gateway.isRunning());

    QString error;
    auto stored = gateway.outboxMessages(&error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(stored.size(), texts.size());
    for (int i = 0; i < texts.size(); ++i)
        QCOMPARE(stored.at(i).text, texts.at(i));

    // A new gateway on the same outbox adds to it.
    GatewayProcess again;
    QVERIFY2(again.start({QStringLiteral("--outbox"), gateway.outboxPath()}), qPrintable(again.errorString()));
    QCOMPARE(client.send(again.url(), Sender, Receiver, QStringLiteral("fourth")).title(), QStringLiteral("SMS Sent"));
    QVERIFY(again.stop());
    stored = again.outboxMessages();
    QCOMPARE(stored.size(), 4);
    QCOMPARE(stored.last().text, QStringLiteral("fourth"));
    QVERIFY(stored.last().id > stored.at(2).id);
}

void TestGatewayProcess::stopsOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestGatewayProcess::stopsOnSignal()
{
    QFETCH(int, signal);
    GatewayProcess gateway;
    QVERIFY2(gateway.start(), qPrintable(gateway.errorString()));
    FormClient client;
    QCOMPARE(client.send(gateway.url(), Sender, Receiver, QStringLiteral("before the stop")).title(),
             QStringLiteral("SMS Sent"));
    QCOMPARE(::kill(pid_t(gateway.pid()), signal), 0);
    QVERIFY(gateway.process().waitForFinished(10000));
    QCOMPARE(gateway.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.process().exitCode(), 0);
    QCOMPARE(gateway.outboxMessages().size(), 1);
}

void TestGatewayProcess::configurationFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString config = dir.filePath(QStringLiteral("gateway.conf"));
    const QString outbox = dir.filePath(QStringLiteral("from-config.sqlite"));
    QVERIFY(writeFile(config,
                      "# test settings\n"
                      "port = 0\n"
                      "rate-limit = 1   # one message a minute\n"
                      "outbox = "
                          + outbox.toUtf8() + "\n"));

    // No address anywhere: it must listen on loopback only.
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(GatewayProcess::binary(), {QStringLiteral("--config"), config});
    QVERIFY(process.waitForStarted(10000));
    QVERIFY(process.waitForReadyRead(10000));
    const QString line = QString::fromUtf8(process.readLine()).trimmed();
    const auto match = QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$")).match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    QUrl url(QStringLiteral("http://127.0.0.1/send-free-sms"));
    url.setPort(match.captured(1).toInt());

    FormClient client;
    QCOMPARE(client.send(url, Sender, Receiver, QStringLiteral("one")).title(), QStringLiteral("SMS Sent"));
    QCOMPARE(client.send(url, Sender, Receiver, QStringLiteral("two")).status, 429);
    process.terminate();
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);

    const GatewayRun printed = GatewayProcess::run({QStringLiteral("--print-outbox"), outbox});
    QCOMPARE(printed.exitCode, 0);
    QCOMPARE(printed.out.count('\n'), 1);
    QVERIFY(printed.out.contains("\"text\":\"one\""));
}

void TestGatewayProcess::badSettings_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("configFile");
    QTest::addColumn<QByteArray>("complaint");

    QTest::newRow("unknown option") << QStringList{QStringLiteral("--colour"), QStringLiteral("red")} << QByteArray()
                                    << QByteArray("unknown setting: colour");
    QTest::newRow("port out of range") << QStringList{QStringLiteral("--port"), QStringLiteral("70000")}
                                       << QByteArray() << QByteArray("bad port");
    QTest::newRow("unknown backend") << QStringList{QStringLiteral("--backend=pigeon")} << QByteArray()
                                     << QByteArray("unknown backend");
    QTest::newRow("password on the command line")
        << QStringList{QStringLiteral("--kannel-password"), QStringLiteral("hunter2")} << QByteArray()
        << QByteArray("--kannel-password-file");
    QTest::newRow("kannel without a user")
        << QStringList{QStringLiteral("--backend"), QStringLiteral("kannel"), QStringLiteral("--kannel-password-env"),
                       QStringLiteral("X")}
        << QByteArray() << QByteArray("--kannel-username");
    QTest::newRow("kannel without a password")
        << QStringList{QStringLiteral("--backend"), QStringLiteral("kannel"), QStringLiteral("--kannel-username"),
                       QStringLiteral("u")}
        << QByteArray() << QByteArray("--kannel-password-file");
    QTest::newRow("config line without a value") << QStringList() << QByteArray("port = 0\nrate-limit\n")
                                                 << QByteArray(":2: expected");
    QTest::newRow("config with an unknown name") << QStringList() << QByteArray("speed = 9\n")
                                                 << QByteArray(":1: unknown setting: speed");
}

void TestGatewayProcess::badSettings()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, configFile);
    QFETCH(QByteArray, complaint);
    QTemporaryDir dir;
    if (!configFile.isEmpty()) {
        const QString path = dir.filePath(QStringLiteral("bad.conf"));
        QVERIFY(writeFile(path, configFile));
        arguments << QStringLiteral("--config") << path;
    }
    const GatewayRun run = GatewayProcess::run(arguments);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(complaint), run.err.constData());
    QVERIFY(!run.out.contains("listening"));
    QVERIFY(!run.err.contains("hunter2"));
}

void TestGatewayProcess::printOutbox()
{
    const GatewayRun help = GatewayProcess::run({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.contains("--print-outbox PATH"));

    QTemporaryDir dir;
    const GatewayRun missing = GatewayProcess::run({QStringLiteral("--print-outbox"), dir.filePath(QStringLiteral("none"))});
    QCOMPARE(missing.exitCode, 1);
    QVERIFY2(missing.err.contains("cannot read the outbox"), missing.err.constData());
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("none"))));

    // Every character a message may hold comes back through the JSON lines.
    GatewayProcess gateway;
    QVERIFY2(gateway.start(), qPrintable(gateway.errorString()));
    FormClient client;
    const QString text = QString::fromUtf8("quote \" backslash \\ tab\t CR LF\r\n \x01 é");
    QCOMPARE(client.send(gateway.url(), Sender, Receiver, text).title(), QStringLiteral("SMS Sent"));
    const auto stored = gateway.outboxMessages();
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().text, text);
    QCOMPARE(stored.first().sender, Sender);
    QCOMPARE(stored.first().receiver, Receiver);
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                .match(stored.first().received)
                .hasMatch());
}

void TestGatewayProcess::portInUse()
{
    GatewayProcess first;
    QVERIFY2(first.start(), qPrintable(first.errorString()));
    GatewayProcess second;
    QVERIFY(!second.start({QStringLiteral("--port"), QString::number(first.port())}));
    QVERIFY2(second.errorString().contains(QStringLiteral("cannot listen")), qPrintable(second.errorString()));
}

QTEST_GUILESS_MAIN(TestGatewayProcess)
#include "TestGatewayProcess.moc"
