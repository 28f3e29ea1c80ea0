#pragma once

#include "Fonts.h"
#include "Notice.h"
#include "Settings.h"
#include "frmMain.h"

#include <QApplication>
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
        NoticeLog::clear();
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
