// The first-paint measurement, shared by the program's start-up and the bare window beside it.
#pragma once

#include "Measure.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QWidget>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <unistd.h>

namespace koratel::bench {

// Milliseconds since the kernel started this process (dynamic loading included), to a clock tick;
// negative when unknown.
inline double msSinceProcessStart()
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

// Prints one line at the first paint of the window that isWindow picks, and ends the program:
// main() to paint in ms, process start to paint in ms, peak resident MB, processor time in ms.
class FirstPaint final : public QObject
{
public:
    FirstPaint(const QElapsedTimer &clock, std::function<bool(const QObject *)> isWindow)
        : m_clock(clock)
        , m_isWindow(std::move(isWindow))
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_done && event->type() == QEvent::Paint && m_isWindow(watched)) {
            m_done = true;
            const double ms = double(m_clock.nsecsElapsed()) / 1e6;
            std::printf("%.3f %.3f %.3f %.3f\n", ms, msSinceProcessStart(), peakResidentMb(), processCpuMs());
            std::fflush(stdout);
            QCoreApplication::exit(0);
        }
        return false;
    }

private:
    const QElapsedTimer &m_clock;
    std::function<bool(const QObject *)> m_isWindow;
    bool m_done = false;
};

} // namespace koratel::bench
