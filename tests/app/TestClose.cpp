#include "support/RecordingHttpServer.h"
#include "TestConfig.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

class TestClose final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void programEnds_data();
    void programEnds();
    void programEndsDuringSend_data();
    void programEndsDuringSend();

private:
    // whileRunning, if given, runs once the program has started and returns whether to go on.
    void runProbe(const QStringList &arguments, const QByteArray &output, const std::function<bool(QProcess &)> &whileRunning = {});
    QTemporaryDir m_runtime;
};

void TestClose::initTestCase() { QVERIFY(m_runtime.isValid()); }

void TestClose::programEnds_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("output");
    // Close ends the process from inside its handler: nothing after it runs, however deep it sits.
    QTest::newRow("Close inside a nested event loop") << "close-in-nested-loop" << QByteArray();
    QTest::newRow("Close inside a polling loop") << "close-in-polling-loop" << QByteArray();
    // The window closed from its title bar: the event loop ends, and with it the program.
    QTest::newRow("title bar") << "title-bar" << QByteArray("event loop returned 0\n");
    // A plain start: the registration tool is missing here, and nobody hears of it.
    QTest::newRow("start") << "start" << QByteArray("event loop returned 0\n");
}

void TestClose::programEnds()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, output);
    runProbe({mode}, output);
}

void TestClose::programEndsDuringSend_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("output");
    QTest::newRow("Close") << "close-during-send" << QByteArray();
    // The wait gives up with the window; the send writes nothing, and the program ends.
    QTest::newRow("title bar") << "title-bar-during-send" << QByteArray("send returned\nevent loop returned 0\n");
}

// The window goes while a send waits for a slow gateway: the process ends, and the form is never sent.
void TestClose::programEndsDuringSend()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, output);

    koratel::test::RecordingHttpServer gateway;
    auto page = koratel::test::HttpResponse::html(
        "<title>Free SMS</title><form method=post action=/submit><input name=uri><input name=sender>"
        "<input name=smsto><textarea name=smstext></textarea></form>");
    page.held = true;
    gateway.on("/send-free-sms", page);
    gateway.on("/submit", koratel::test::HttpResponse::html("<title>SMS Sent</title>"));
    QVERIFY(gateway.start());

    runProbe({mode, gateway.urlString("/send-free-sms")}, output, [&gateway](QProcess &program) {
        // The page is on its way and stays there: the window goes while the send waits.
        if (!QTest::qWaitFor([&gateway] { return gateway.heldCount() == 1; }, 10000))
            return false;
        program.write("go\n");
        return true;
    });
    for (const auto &request : gateway.requests())
        QCOMPARE(request.method, QByteArray("GET"));
}

void TestClose::runProbe(const QStringList &arguments, const QByteArray &output, const std::function<bool(QProcess &)> &whileRunning)
{
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(m_runtime.path());
    program.start(QStringLiteral(KORATEL_CLOSE_PROBE), arguments);
    QVERIFY(program.waitForStarted());
    if (whileRunning)
        QVERIFY2(whileRunning(program), "the program never asked for the gateway's page");
    QVERIFY2(program.waitForFinished(20000), "the program is still running");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.readAllStandardOutput(), output);
    QCOMPARE(program.readAllStandardError(), QByteArray());
    QCOMPARE(program.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestClose)
#include "TestClose.moc"
