#pragma once

#include <QList>
#include <QString>

#include <functional>

class QWidget;

namespace koratel {

// Platform style values of a notice: the icon, always with a single OK button.
enum NoticeStyle : int {
    vbOKOnly = 0,
    vbCritical = 16,
    vbQuestion = 32,
    vbExclamation = 48,
    vbInformation = 64,
};

// One notice as the user saw it; title is the one shown, so "Koratel" when none was given.
struct NoticeRecord
{
    QString prompt;
    int style = vbOKOnly;
    QString title;

    friend bool operator==(const NoticeRecord &, const NoticeRecord &) = default;
};

// A modal message box over parent; returns once the user has dismissed it. Line breaks in prompt are
// CR LF pairs. An empty title means the product name.
void Notice(QWidget *parent, const QString &prompt, int style, const QString &title = {});

// For tests: once a test starts recording, every notice is kept for it (the shipped program keeps
// none), and a handler, while set, answers it at once in place of the box (the handler may itself
// run code, as a nested event loop would).
class NoticeLog final
{
public:
    using Handler = std::function<void(const NoticeRecord &)>;

    static void setHandler(Handler handler);
    static QList<NoticeRecord> shown();
    // Empties the record and keeps every notice from now on.
    static void startRecording();
};

} // namespace koratel
