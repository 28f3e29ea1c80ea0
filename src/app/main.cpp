#include "app/modMain.h"

#include <QApplication>

#include <cstdio>

namespace {

// Without a platform to open on, Qt ends the process with its own abort text; a start with no
// session at all is told so in one plain line.
bool hasGraphicalSession()
{
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char *argv[])
{
    if (!hasGraphicalSession()) {
        std::fputs("koratel: needs a graphical session, and neither DISPLAY nor WAYLAND_DISPLAY is set\n", stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("koratel"));
    koratel::modMain::Main();
    return QApplication::exec();
}
