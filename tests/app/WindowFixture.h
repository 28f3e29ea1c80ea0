#pragma once

#include "app/Fonts.h"
#include "app/Notice.h"
#include "app/Settings.h"
#include "app/frmMain.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QFontDatabase>
#include <QTest>
#include <QWidget>

#include <memory>

namespace koratel::testing {

inline Settings testSettings()
{
    return {QStringLiteral("http://127.0.0.1:9/send-free-sms"), QStringLiteral("09876543210"),
            QStringLiteral("Ada Tester"), QStringLiteral("ada@tester.invalid")};
}

template <typename T>
T *control(const QWidget &window, const char *name)
{
    return window.findChild<T *>(QString::fromLatin1(name));
}

// A fresh window, shown and active, with notices answered at once and recorded.
class WindowFixture
{
public:
    explicit WindowFixture(Settings settings = testSettings())
    {
        installFontSubstitutes();
        NoticeLog::startRecording();
        NoticeLog::setHandler([](const NoticeRecord &) {});
        window = std::make_unique<frmMain>(std::move(settings));
    }
    ~WindowFixture() { NoticeLog::setHandler({}); }
    Q_DISABLE_COPY_MOVE(WindowFixture)

    bool showActive()
    {
        window->show();
        window->activateWindow();
        return QTest::qWaitForWindowActive(window.get());
    }

    template <typename T>
    T *find(const char *name) const
    {
        return control<T>(*window, name);
    }

    std::unique_ptr<frmMain> window;
};

struct SeenBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    bool applicationModal = false;
};

// Waits for the modal box to come up inside its own event loop, notes what it shows and presses OK.
inline void answerRealBox(QObject *context, SeenBox *seen)
{
    auto *poll = new QTimer(context);
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, context, [poll, seen] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->icon = box->icon();
        seen->buttons = box->standardButtons();
        seen->applicationModal = box->windowModality() == Qt::ApplicationModal;
        box->button(QMessageBox::Ok)->click();
    });
    poll->start();
}

inline QString firstInstalledLookAlike(const QString &family)
{
    for (const QString &lookAlike : fontLookAlikes(family)) {
        if (QFontDatabase::hasFamily(lookAlike))
            return lookAlike;
    }
    return {};
}

inline QColor baseColour(const QWidget *box) { return box->palette().color(QPalette::Base); }

} // namespace koratel::testing
