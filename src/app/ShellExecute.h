#pragma once

#include <QString>
#include <QWindow>

#include <functional>

namespace koratel {

// One request to the shell's execute service, as it is handed over.
struct ShellRequest
{
    WId owner = 0;
    QString verb;
    QString file;
    QString parameters;
    QString directory;
    int showCommand = 0;

    friend bool operator==(const ShellRequest &, const ShellRequest &) = default;
};

// Asks the shell to run file and returns at once; the outcome is never reported, so a missing program
// or directory goes unnoticed. Windows: ShellExecuteA with 8-bit texts. Elsewhere: a detached process
// in directory with parameters split like a command line; verb and showCommand have no meaning there.
void shellExecute(WId owner,
                  const QString &verb,
                  const QString &file,
                  const QString &parameters,
                  const QString &directory,
                  int showCommand);

// Re-registers the browser library silently, owned by the window owner.
void requestBrowserRegistration(WId owner);

// For tests: while set, the hook receives each request in place of the shell.
void setShellExecuteHook(std::function<void(const ShellRequest &)> hook);

} // namespace koratel
