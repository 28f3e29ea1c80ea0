/*
 * Runs the program's start-up through modMain::Main() and checks the registration request it
 * makes, the state of the window at that moment and the focus afterwards. A hook set in init()
 * records each shell request together with the window's state, since both have changed by the time
 * Main() returns. The last test removes the hook and starts real programs, using /proc to see that
 * none is left as a zombie. The windows Main() creates are collected in m_windows and deleted by
 * the test.
 */
#include "app/Centring.h"
#include "app/Fonts.h"
#include "app/MessageTextBox.h"
#include "app/Notice.h"
#include "app/ShellExecute.h"
#include "WindowFixture.h"
#include "app/modMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>

using namespace koratel;
using namespace koratel::test;

namespace {

// Children of this process that have ended and that nobody has waited for.
int zombieChildren()
{
    int zombies = 0;
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        // Directories that belong to no process have no such file, and a process may end between
        // the listing and this line; both are passed over.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // pid (command) state ppid ...: the command may hold blanks.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // For "812 (a b) Z 77 ..." the cut leaves "Z 77 ...", so field 0 is the state and field 1
        // the parent's pid.
        if (fields.size() > 1 && fields.at(0) == "Z" && fields.at(1) == self.toLatin1())
            ++zombies;
    }
    return zombies;
}

// The defaults hold when no window exists at the time of the request, and each is the opposite of
// what the test expects, so such a request fails every check.
struct SeenRequest
{
    ShellRequest request;
    bool windowExisted = false;
    bool windowVisible = true;
    bool windowCentred = false;
};

// Returns the first frmMain among the top-level widgets, or null. With two alive it could be
// either, so a test deletes the old window before starting again.
frmMain *mainWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *window = qobject_cast<frmMain *>(widget))
            return window;
    }
    return nullptr;
}

} // namespace

class TestStartUp final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void oneRegistrationRequestPerStart();
    void windowShownWithTheFocusInTheSender();
    void detachedStartRunsTheProgramWhereAsked();

private:
    void start();

    // Both lists start empty for each test: init() clears the requests, and cleanup() deletes the
    // windows, which this class owns.
    QList<SeenRequest> m_requests;
    QList<frmMain *> m_windows;
};

void TestStartUp::init()
{
    m_requests.clear();
    setShellExecuteHook([this](const ShellRequest &request) {
        SeenRequest seen{request};
        if (frmMain *window = mainWindow()) {
            seen.windowExisted = true;
            seen.windowVisible = window->isVisible();
            const QRect frame = window->frameGeometry();
            // The centre is taken from the whole screen's geometry and for the frame, not for the
            // client area alone.
            seen.windowCentred = frame.topLeft() == centredTopLeft(frame.size(), window->screen()->geometry());
        }
        m_requests.append(seen);
    });
}

void TestStartUp::cleanup()
{
    // The hook captures this object and looks at the windows, so it goes before they are deleted.
    setShellExecuteHook({});
    // qDeleteAll() leaves the dangling pointers in the list, hence the clear() after it.
    qDeleteAll(m_windows);
    m_windows.clear();
}

void TestStartUp::start()
{
    // Main() hands back no window, so it is looked up afterwards and kept for cleanup() to delete.
    modMain::Main();
    frmMain *window = mainWindow();
    QVERIFY(window);
    m_windows.append(window);
}

void TestStartUp::oneRegistrationRequestPerStart()
{
    start();
    QCOMPARE(m_requests.size(), 1);
    // A reference into the list, used only before the second start() appends to it, as appending
    // may move the elements.
    const SeenRequest &first = m_requests.constFirst();
    const ShellRequest expected{m_windows.constFirst()->winId(), QStringLiteral("Open"), QStringLiteral("regsvr32.exe"),
                                QStringLiteral("IEFRAME.DLL /s"), QStringLiteral("0"), 1};
    QCOMPARE(first.request, expected);
    // The comparison above would also hold if both sides were 0, so a real owner is asked for
    // separately.
    QVERIFY(first.request.owner != 0);
    QVERIFY(first.windowExisted);
    QVERIFY2(!first.windowVisible, "the request is made before the window is shown");
    QVERIFY2(first.windowCentred, "the window is centred before the request");

    // Nothing remembers the request: the next start makes it again.
    delete m_windows.takeFirst();
    // The first window is gone by now, so mainWindow() can only find the new one.
    start();
    QCOMPARE(m_requests.size(), 2);
    QCOMPARE(m_requests.at(1).request.file, QStringLiteral("regsvr32.exe"));
    // The second request must name the new window as its owner, not the deleted one.
    QCOMPARE(m_requests.at(1).request.owner, m_windows.constFirst()->winId());
}

void TestStartUp::windowShownWithTheFocusInTheSender()
{
    start();
    frmMain *window = m_windows.constFirst();
    QVERIFY(window->isVisible());
    // A widget gets the keyboard focus only in an active window, so the focus check has to wait
    // for that.
    QVERIFY(QTest::qWaitForWindowActive(window));
    auto *sender = control<QLineEdit>(*window, "txtSender");
    QTRY_COMPARE(QApplication::focusWidget(), sender);
    QCOMPARE(baseColour(sender), QColor(218, 255, 191));
    QCOMPARE(window->windowTitle(), QStringLiteral("Koratel"));
    // The window's faces are missing here: the look-alikes were in place before it was created.
    const QString family = sender->font().family();
    if (!QFontDatabase::hasFamily(family))
        QCOMPARE(QFontInfo(sender->font()).family(), firstInstalledLookAlike(family));
}

void TestStartUp::detachedStartRunsTheProgramWhereAsked()
{
    setShellExecuteHook({});
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString marker = dir.filePath(QStringLiteral("ran"));
    // The quotes keep "two words" as one argument, so the shell sees it as $0 and x as $1. Split
    // at the blank, $1 would be "words" and the x would be missing from the output. The relative
    // name "ran" lands in dir only if the working directory was set.
    shellExecute(0, QStringLiteral("Open"), QStringLiteral("/bin/sh"),
                 QStringLiteral("-c \"pwd > ran; echo $0 $1 >> ran\" \"two words\" x"), dir.path(), 1);
    // Gives an empty list while the file does not exist yet, so it can be polled.
    const auto lines = [&marker] {
        QFile file(marker);
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()).split(u'\n') : QStringList();
    };
    // Two lines, each ended by a line feed, split into three parts, the last one empty. Waiting
    // for 3 therefore waits for both commands of the script.
    QTRY_COMPARE(lines().size(), 3);
    // The temporary directory may be reached through a symbolic link, so both paths are resolved
    // before comparing.
    QCOMPARE(QDir(lines().at(0)).canonicalPath(), QDir(dir.path()).canonicalPath());
    QCOMPARE(lines().at(1), QStringLiteral("two words x"));
    // Nobody hears of the program again, and yet it leaves nothing behind once it has ended.
    QTRY_COMPARE(zombieChildren(), 0);

    // Neither a missing program nor a missing directory is reported, not even as a warning, and the
    // registration request at start-up (whose program is missing here) comes back the same way.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    // First a program that does not exist, then an existing one in a directory that does not; the
    // two fail at different points of the start.
    shellExecute(0, QStringLiteral("Open"), QStringLiteral("no-such-program-koratel.exe"), {}, QStringLiteral("0"), 1);
    shellExecute(0, QStringLiteral("Open"), QStringLiteral("/bin/sh"), QStringLiteral("-c true"), dir.filePath(QStringLiteral("missing")), 1);
    requestBrowserRegistration(0);
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("missing"))));
    // Checked without waiting, so a failed start must already have cleaned up its child when the
    // call returns.
    QCOMPARE(zombieChildren(), 0);
}

QTEST_MAIN(TestStartUp)
#include "TestStartUp.moc"
