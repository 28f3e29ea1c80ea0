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

namespace koratel::test {

// One key as X hands it over: the key, the modifiers held and the character the layout types for it.
struct Press
{
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QString text;
};

using Presses = QList<Press>;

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

// How a send ended, as its notice tells the user.
enum class Outcome {
    Delivered,
    NotSent,
    MayHaveBeenSent
};

// Empty when the notice's prompt says outcome and names reason; otherwise what it said instead.
// Use: const QString wrong = wrongOutcome(...); QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
inline QString wrongOutcome(const QString &prompt, Outcome outcome, const QString &reason, const QString &receiver)
{
    bool said = false;
    switch (outcome) {
    case Outcome::Delivered:
        said = prompt == QStringLiteral("Message Delivered Successfully To: ") + receiver;
        break;
    case Outcome::NotSent:
        said = prompt.startsWith(QStringLiteral("The message was not sent."));
        break;
    case Outcome::MayHaveBeenSent:
        said = prompt.startsWith(
            QStringLiteral("The gateway received the message but did not confirm it, so it may have been sent."));
        break;
    }
    if (!said || !prompt.contains(reason))
        return QStringLiteral("the notice said: ") + prompt;
    return {};
}

} // namespace koratel::test

Q_DECLARE_METATYPE(koratel::test::Outcome)
Q_DECLARE_METATYPE(koratel::test::Presses)
