// Prints how long the program takes from main() to the first paint of its window, and the peak
// resident memory by then, beside a bare Qt window (koratel_bare_window, linked to Qt Widgets
// only) measured the same way in the same run. Every start is a process of its own, alternating,
// so that each pays for its own dynamic loading; the medians are printed. Runs the real start-up,
// registration request included; asserts nothing.
#include "FirstPaint.h"
#include "app/frmMain.h"
#include "app/modMain.h"
#include "gateway/browser/internal/CurlLibrary.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>

using koratel::bench::median;

namespace {

// Both ends of forkToPaint are read from this monotonic clock in the parent, so setting the system
// time during a run does not distort the difference. A single value means nothing alone.
double nowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Figures of one start. forkToPaint is measured by the parent in startChild; the other four are
// parsed from the line the child prints, in the order mainToPaint, processToPaint, peakMb, cpuMs.
struct Start
{
    double mainToPaint = 0;
    double processToPaint = 0;
    double forkToPaint = 0;
    double peakMb = 0;
    double cpuMs = 0;
};

// Goes by the running executable's own path, so the current directory does not matter: from
// /b/koratel_startup_bench, the name koratel_bare_window gives /b/koratel_bare_window. If the link
// cannot be read, the result is relative, ./koratel_bare_window.
std::string besideThisProgram(const char *name)
{
    char self[4096] = {};
    // readlink adds no terminating zero, so the string below is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = length > 0 ? std::string(self, std::size_t(length)) : std::string();
    const std::size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + '/' + name;
}

// Runs a program with one argument and reads the line it prints at its first paint.
bool startChild(const std::string &program, const char *argument, Start &start)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return false;
    // Taken before fork, so that forkToPaint includes the fork, the exec and the dynamic loading,
    // which a clock started in the child's main() cannot see.
    const double forked = nowMs();
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execl(program.c_str(), program.c_str(), argument, static_cast<char *>(nullptr));
        // Reached only if execl failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent; the pipe then closes with no line in it, and the parse below fails.
        _exit(127);
    }
    // The parent's copy of the write end has to go, or the read loop would never see the end of
    // the pipe.
    close(pipeFds[1]);
    std::string text;
    char buffer[256];
    double lineAt = 0;
    // Reads on until the write end is closed, normally by the child's exit, but the time is taken
    // when the first newline arrives, so the child's shutdown is not counted.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, std::size_t(n));
        if (lineAt == 0 && text.find('\n') != std::string::npos)
            lineAt = nowMs();
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    start.forkToPaint = lineAt - forked;
    // Success means that all four numbers were parsed; the exit status is not consulted.
    return std::sscanf(text.c_str(), "%lf %lf %lf %lf", &start.mainToPaint, &start.processToPaint, &start.peakMb,
                       &start.cpuMs)
        == 4;
}

// Prints when libcurl, which the program loads after its first paint, is ready: ms from main() to
// the first paint, then to the end of the load.
int runUntilLibraryReady(int argc, char *argv[])
{
    // Started before QApplication is constructed, so that its set-up counts towards the first
    // paint.
    QElapsedTimer clock;
    clock.start();
    QApplication app(argc, argv);
    double paintedAt = -1;
    struct PaintWatch final : QObject
    {
        std::function<void()> painted;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            // An application-wide filter sees the events of every object, hence the cast to pick
            // out the main window. The exchange empties the callback before calling it, so later
            // paints do nothing.
            if (painted && event->type() == QEvent::Paint && qobject_cast<const koratel::frmMain *>(watched))
                std::exchange(painted, {})();
            return false;
        }
    } watch;
    watch.painted = [&] {
        paintedAt = double(clock.nsecsElapsed()) / 1e6;
        // The filter runs before the window handles its paint event. The zero timer puts off the
        // wait for the library until control is back in the event loop, after that paint.
        QTimer::singleShot(0, &app, [&] {
            koratel::CurlLibrary::whenLoaded(&app, [&] {
                std::printf("%.3f %.3f %d\n", paintedAt, double(clock.nsecsElapsed()) / 1e6,
                            koratel::CurlLibrary::get() != nullptr);
                std::fflush(stdout);
                QCoreApplication::exit(0);
            });
        });
    };
    // Installed before Main(), so that the window's first paint cannot come before the filter.
    app.installEventFilter(&watch);
    koratel::modMain::Main();
    return QApplication::exec();
}

// The child's side of startChild for the "--program" argument: the clock starts first, and the
// filter is in place before the real start-up runs.
int runProgram(int argc, char *argv[])
{
    QElapsedTimer clock;
    clock.start();
    QApplication app(argc, argv);
    koratel::bench::FirstPaint firstPaint(clock,
                                          [](const QObject *watched) { return qobject_cast<const koratel::frmMain *>(watched); });
    app.installEventFilter(&firstPaint);
    koratel::modMain::Main();
    return QApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    // The benchmark starts its own executable as the measured child, so the child modes are
    // handled before anything else.
    if (argc > 1 && std::strcmp(argv[1], "--program") == 0)
        return runProgram(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--until-ready") == 0)
        return runUntilLibraryReady(argc, argv);

    struct Kind
    {
        std::string name;
        std::string program;
        const char *argument;
        std::vector<double> mainMs, forkMs, processMs, peakMb, cpuMs;
    };
    // The order matters: the ratios below use index 1 and index 2 as their floors, and builds
    // added by --compare follow from index 3.
    std::vector<Kind> kinds = {{"Koratel", besideThisProgram("koratel_startup_bench"), "--program", {}, {}, {}, {}, {}},
                               {"bare window", besideThisProgram("koratel_bare_window"), "--plain", {}, {}, {}, {}, {}},
                               {"bare window with a label", besideThisProgram("koratel_bare_window"), "--text", {}, {}, {}, {}, {}}};
    int rounds = 15;
    // --compare PROGRAM: another build's koratel_startup_bench, started in the same rounds.
    for (int i = 1; i + 1 < argc; ++i) {
        // A value that is not a number makes atoi return 0, which is raised to one round.
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--compare") == 0)
            kinds.push_back({std::string("Koratel of ") + argv[i + 1], argv[i + 1], "--program", {}, {}, {}, {}, {}});
    }
    for (int i = 0; i < rounds; ++i) {
        // One start of each kind per round, so that a slow change in the machine's load falls on
        // all kinds alike.
        for (Kind &kind : kinds) {
            Start start;
            if (!startChild(kind.program, kind.argument, start)) {
                std::fprintf(stderr, "%s did not report its first paint\n", kind.name.c_str());
                return 1;
            }
            kind.mainMs.push_back(start.mainToPaint);
            kind.forkMs.push_back(start.forkToPaint);
            kind.processMs.push_back(start.processToPaint);
            kind.peakMb.push_back(start.peakMb);
            kind.cpuMs.push_back(start.cpuMs);
        }
    }
    std::printf("medians of %d starts each, alternating; ratios are Koratel over the bare window's\n", rounds);
    std::printf("%-26s %14s %22s %16s %10s %14s\n", "", "main() to paint", "fork to paint (loading)", "process start*",
                "peak RSS", "processor");
    for (const Kind &kind : kinds) {
        std::printf("%-26s %12.1f ms %20.1f ms %13.0f ms %7.1f MB %11.1f ms\n", kind.name.c_str(), median(kind.mainMs),
                    median(kind.forkMs), median(kind.processMs), median(kind.peakMb), median(kind.cpuMs));
    }
    const auto ratios = [](const char *name, const Kind &kind, const Kind &floor) {
        std::printf("%-26s %14.2fx %22.2fx %15.2fx %9.2fx %13.2fx\n", name, median(kind.mainMs) / median(floor.mainMs),
                    median(kind.forkMs) / median(floor.forkMs), median(kind.processMs) / median(floor.processMs),
                    median(kind.peakMb) / median(floor.peakMb), median(kind.cpuMs) / median(floor.cpuMs));
    };
    // Visits 0, then 3, 4 and so on, skipping the two bare windows that serve as floors. Without
    // --compare there are three kinds, so the loop ends after Koratel.
    for (std::size_t k = 0; k < kinds.size(); k = k == 0 ? 3 : k + 1) {
        std::printf("%s\n", kinds[k].name.c_str());
        ratios("  / bare window", kinds[k], kinds[1]);
        ratios("  / window w/ label", kinds[k], kinds[2]);
    }
    // When the library is ready, in starts of its own: waiting for it, a start ends later.
    std::vector<double> readyAfterPaint;
    for (int i = 0; i < rounds; ++i) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
            break;
        const pid_t child = fork();
        if (child == 0) {
            dup2(pipeFds[1], STDOUT_FILENO);
            close(pipeFds[0]);
            close(pipeFds[1]);
            const std::string self = besideThisProgram("koratel_startup_bench");
            execl(self.c_str(), self.c_str(), "--until-ready", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(pipeFds[1]);
        char line[256] = {};
        // One read is enough for the short line, which the child flushes in one piece before it
        // exits.
        const ssize_t n = read(pipeFds[0], line, sizeof line - 1);
        close(pipeFds[0]);
        waitpid(child, nullptr, 0);
        double painted = 0;
        double ready = 0;
        int loaded = 0;
        // Only starts that really loaded the library count, so the number printed below can be
        // lower than the rounds. A line "120.0 165.5 1" adds 45.5 ms.
        if (n > 0 && std::sscanf(line, "%lf %lf %d", &painted, &ready, &loaded) == 3 && loaded)
            readyAfterPaint.push_back(ready - painted);
    }
    std::printf("libcurl ready after the first paint: median %.1f ms over %zu starts\n", median(readyAfterPaint),
                readyAfterPaint.size());
    std::printf("* process start is the kernel's, to a clock tick\n");
    return 0;
}
