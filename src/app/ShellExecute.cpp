#include "app/ShellExecute.h"

#ifdef Q_OS_WIN
#include <windows.h>

#include <shellapi.h>
#else
#include <QFile>
#include <QProcess>

#include <csignal>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char **environ;
#endif

namespace koratel {

namespace {

std::function<void(const ShellRequest &)> &hook()
{
    static std::function<void(const ShellRequest &)> h;
    return h;
}

#ifndef Q_OS_WIN
// Starts file in a session of its own, as a detached process is started, but without copying this
// process's memory map first: posix_spawn shares it until the new program is loaded, so the caller
// waits only for that. A program that is missing or a directory that cannot be entered end the
// attempt there, and the child is gone already; one that runs is waited for on a thread of its own,
// so that it leaves no zombie behind.
void spawnDetached(const QString &file, const QStringList &arguments, const QString &directory)
{
    std::vector<QByteArray> encoded{QFile::encodeName(file)};
    encoded.reserve(std::size_t(arguments.size()) + 1);
    for (const QString &argument : arguments)
        encoded.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    argv.reserve(encoded.size() + 1);
    for (QByteArray &argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray where = QFile::encodeName(directory);
    if (!where.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, where.constData());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t byDefault;
    sigemptyset(&byDefault);
    sigaddset(&byDefault, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &byDefault);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int failed = posix_spawnp(&child, argv.front(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (!failed)
        std::thread([child] { waitpid(child, nullptr, 0); }).detach();
}
#endif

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
    spawnDetached(file, QProcess::splitCommand(parameters), directory);
#endif
}

void requestBrowserRegistration(WId owner)
{
    shellExecute(owner, QStringLiteral("Open"), QStringLiteral("regsvr32.exe"), QStringLiteral("IEFRAME.DLL /s"),
                 QStringLiteral("0"), 1);
}

} // namespace koratel
