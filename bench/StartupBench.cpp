// Prints how long the program takes from main() to the first paint of its window, and the peak
// resident memory by then. Runs the real start-up, registration request included; ends itself.
#include "app/frmMain.h"
#include "app/modMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Milliseconds since the kernel started this process (dynamic loading included), to a clock tick;
// negative when unknown.
double msSinceProcessStart()
{
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (!std::getline(stat, line))
        return -1;
    // Fields after the command name, which sits in parentheses and may hold blanks.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22 && fields >> field; ++i) {
    }
    unsigned long long startTicks = 0;
    if (!(fields >> startTicks))
        return -1;
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double nowMs = now.tv_sec * 1e3 + now.tv_nsec / 1e6;
    return nowMs - startTicks * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class FirstPaint final : public QObject
{
public:
    explicit FirstPaint(const QElapsedTimer &clock)
        : m_clock(clock)
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_done && event->type() == QEvent::Paint && qobject_cast<koratel::frmMain *>(watched)) {
            m_done = true;
            const double ms = m_clock.nsecsElapsed() / 1e6;
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            std::printf("main() to first paint: %.1f ms\n", ms);
            std::printf("process start to first paint: %.0f ms (to a clock tick)\n", msSinceProcessStart());
            std::printf("peak resident memory: %.1f MB\n", usage.ru_maxrss / 1024.0);
            std::fflush(stdout);
            QCoreApplication::exit(0);
        }
        return false;
    }

private:
    const QElapsedTimer &m_clock;
    bool m_done = false;
};

} // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer clock;
    clock.start();
    QApplication app(argc, argv);
    FirstPaint firstPaint(clock);
    app.installEventFilter(&firstPaint);
    koratel::modMain::Main();
    return QApplication::exec();
}
