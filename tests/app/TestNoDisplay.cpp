/*
 * Runs the program in a child process whose environment lacks a graphical session, then compares
 * its exit status, exit code and both output streams with fixed values.
 */
#include "TestConfig.h"

#include <QProcess>
#include <QTest>

// The installed program started outside a graphical session: one line that says so, not Qt's abort.
class TestNoDisplay final : public QObject
{
    Q_OBJECT

private slots:
    void saysSoAndEnds_data();
    void saysSoAndEnds();
};

void TestNoDisplay::saysSoAndEnds_data()
{
    QTest::addColumn<QStringList>("set"); // NAME=VALUE, on top of an environment without a session
    QTest::newRow("nothing set") << QStringList();
    QTest::newRow("all set, empty") << QStringList{QStringLiteral("DISPLAY="), QStringLiteral("WAYLAND_DISPLAY="),
                                                   QStringLiteral("QT_QPA_PLATFORM=")};
}

void TestNoDisplay::saysSoAndEnds()
{
    QFETCH(QStringList, set);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Values inherited from the desktop that runs the test would give the child a session, so they
    // go before the row's own are added.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    // "DISPLAY=" becomes DISPLAY with an empty value, which is set but must count as missing.
    for (const QString &variable : set)
        environment.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(KORATEL_PROGRAM), {});
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    QCOMPARE(program.readAllStandardError(),
             QByteArray("koratel: needs a graphical session, and neither DISPLAY nor WAYLAND_DISPLAY is set\n"));
    QCOMPARE(program.readAllStandardOutput(), QByteArray());
}

// Needs no display itself: this main creates a QCoreApplication.
QTEST_GUILESS_MAIN(TestNoDisplay)
#include "TestNoDisplay.moc"
