/*
 * Shows a notice in a modal box, or hands it to a handler when one is set. Notice() and NoticeLog
 * meet in one static NoticeState: a notice is recorded first, if recording is on, and then
 * answered or shown.
 */
#include "app/Notice.h"

#include <QMessageBox>

namespace koratel {

namespace {

struct NoticeState
{
    NoticeLog::Handler handler;
    QList<NoticeRecord> shown;
    bool recording = false;
};

NoticeState &state()
{
    static NoticeState s;
    return s;
}

QMessageBox::Icon iconFor(int style)
{
    // Only bits 4 to 6 choose the icon: a style of 51 masks to 48, a warning.
    switch (style & 0x70) {
    case vbCritical:
        return QMessageBox::Critical;
    case vbQuestion:
        return QMessageBox::Question;
    case vbExclamation:
        return QMessageBox::Warning;
    case vbInformation:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

} // namespace

void Notice(QWidget *parent, const QString &prompt, int style, const QString &title)
{
    NoticeRecord record{prompt, style, title.isEmpty() ? QStringLiteral("Koratel") : title};
    if (state().recording)
        state().shown.append(record);
    if (state().handler) {
        // Copied: the handler may replace itself.
        const NoticeLog::Handler handler = state().handler;
        handler(record);
        return;
    }

    QString shownText = prompt;
    // Only the box gets plain breaks; the record keeps the prompt as given.
    shownText.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QMessageBox box(iconFor(style), record.title, shownText, QMessageBox::Ok, parent);
    // Markup in a prompt is shown as typed, not interpreted.
    box.setTextFormat(Qt::PlainText);
    box.setObjectName(QStringLiteral("Notice"));
    box.exec();
}

void NoticeLog::setHandler(Handler handler) { state().handler = std::move(handler); }
QList<NoticeRecord> NoticeLog::shown() { return state().shown; }
// Leaves any handler in place.
void NoticeLog::startRecording()
{
    state().shown.clear();
    state().recording = true;
}

} // namespace koratel
