#include "TestConfig.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestClose final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void programEnds_data();
    void programEnds();

private:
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

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(m_runtime.path());
    program.start(QStringLiteral(KORATEL_CLOSE_PROBE), {mode});
    QVERIFY(program.waitForStarted());
    QVERIFY2(program.waitForFinished(20000), "the program is still running");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.readAllStandardOutput(), output);
    QCOMPARE(program.readAllStandardError(), QByteArray());
    QCOMPARE(program.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestClose)
#include "TestClose.moc"
