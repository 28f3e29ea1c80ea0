#include "app/modMain.h"

#include "app/Fonts.h"
#include "app/ShellExecute.h"
#include "app/frmMain.h"

#include <QCoreApplication>

namespace koratel::modMain {

void Main()
{
    installFontSubstitutes();
    // The one window lives until the program ends; it is released once the event loop is done.
    auto *window = new frmMain();
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, window, [window] { delete window; });
    const WId handle = window->winId();
    requestBrowserRegistration(handle);
    window->show();
}

} // namespace koratel::modMain
