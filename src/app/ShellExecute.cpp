#include "app/ShellExecute.h"

#ifdef Q_OS_WIN
#include <windows.h>

#include <shellapi.h>
#else
#include <QProcess>
#endif

namespace koratel {

namespace {

std::function<void(const ShellRequest &)> &hook()
{
    static std::function<void(const ShellRequest &)> h;
    return h;
}

} // namespace

void setShellExecuteHook(std::function<void(const ShellRequest &)> h) { hook() = std::move(h); }

void shellExecute(WId owner,
                  const QString &verb,
                  const QString &file,
                  const QString &parameters,
                  const QString &directory,
                  int showCommand)
{
    if (hook()) {
        hook()(ShellRequest{owner, verb, file, parameters, directory, showCommand});
        return;
    }
#ifdef Q_OS_WIN
    const QByteArray verb8 = verb.toLocal8Bit();
    const QByteArray file8 = file.toLocal8Bit();
    const QByteArray parameters8 = parameters.toLocal8Bit();
    const QByteArray directory8 = directory.toLocal8Bit();
    ShellExecuteA(reinterpret_cast<HWND>(owner), verb8.constData(), file8.constData(), parameters8.constData(),
                  directory8.constData(), showCommand);
#else
    Q_UNUSED(owner)
    Q_UNUSED(verb)
    Q_UNUSED(showCommand)
    QProcess::startDetached(file, QProcess::splitCommand(parameters), directory);
#endif
}

void requestBrowserRegistration(WId owner)
{
    shellExecute(owner, QStringLiteral("Open"), QStringLiteral("regsvr32.exe"), QStringLiteral("IEFRAME.DLL /s"),
                 QStringLiteral("0"), 1);
}

} // namespace koratel
