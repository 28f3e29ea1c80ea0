// Runs the program as its own main does, then drives it from the inside: the test that starts this
// process looks only at how the process ends and what it printed.
#include "app/frmMain.h"
#include "app/modMain.h"

#include "app/MessageTextBox.h"
#include "app/Settings.h"

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <cstdio>

using namespace koratel;

namespace {

frmMain *mainWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *window = qobject_cast<frmMain *>(widget))
            return window;
    }
    return nullptr;
}

void clickClose(frmMain *window)
{
    auto *close = window->findChild<QPushButton *>(QStringLiteral("btnClose"));
    // Connected after the window's own handler: it runs only if that handler returns.
    QObject::connect(close, &QPushButton::clicked, window, [] { std::puts("after close"); });
    close->click();
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode.endsWith(u"-during-send")) {
        // A send to the gateway at argv[2] that is still waiting for its page when the window goes.
        if (argc < 3)
            return 5;
        Settings settings = Settings::builtIn();
        settings.GatewayUrl = QString::fromLocal8Bit(argv[2]);
        auto *window = new frmMain(settings);
        window->winId();
        window->show();
        window->findChild<QLineEdit *>(QStringLiteral("txtSender"))->setText(QStringLiteral("03001234567"));
        window->findChild<QLineEdit *>(QStringLiteral("txtReceiver"))->setText(QStringLiteral("03331234567"));
        window->findChild<MessageTextBox *>(QStringLiteral("txtMsg"))->setText(QStringLiteral("never"));
        // The window goes when the test, which sees the gateway holding the page, writes a line.
        auto *go = new QSocketNotifier(0, QSocketNotifier::Read, window);
        QObject::connect(go, &QSocketNotifier::activated, window, [window, mode, go] {
            go->setEnabled(false);
            if (mode == u"close-during-send")
                clickClose(window);
            else
                window->windowHandle()->close();
        });
        QTimer::singleShot(0, window, [window] {
            window->findChild<QPushButton *>(QStringLiteral("btnSend"))->click();
            std::puts("send returned");
        });
        const int code = QApplication::exec();
        std::printf("event loop returned %d\n", code);
        return code;
    }
    modMain::Main();
    frmMain *window = mainWindow();
    if (!window)
        return 4;

    if (mode == u"close-in-nested-loop") {
        QTimer::singleShot(0, window, [window] {
            QEventLoop nested;
            QTimer::singleShot(0, &nested, [window] { clickClose(window); });
            nested.exec();
            std::puts("nested loop survived");
        });
    } else if (mode == u"close-in-polling-loop") {
        // As a handler that waits by running one pass of the event loop after another.
        QTimer::singleShot(0, window, [window] {
            QTimer::singleShot(0, window, [window] { clickClose(window); });
            for (;;)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        });
    } else if (mode == u"title-bar") {
        QTimer::singleShot(0, window, [window] { window->windowHandle()->close(); });
    } else if (mode == u"start") {
        QTimer::singleShot(0, window, [] { QCoreApplication::exit(0); });
    } else {
        return 5;
    }
    const int code = QApplication::exec();
    std::printf("event loop returned %d\n", code);
    return code;
}
