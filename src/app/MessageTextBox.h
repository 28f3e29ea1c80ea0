#pragma once

#include <QPlainTextEdit>

namespace koratel {

// A multi-line text box with a character limit, as the platform's own box has: a line break is a
// CR LF pair and counts as two characters; typing, pasting, dropping or composing past the limit is
// refused (a paste is cut to fit). It wraps at word boundaries (a word longer than a line breaks
// anywhere), shows no scroll bars, and Tab moves the focus on. A character typed with Alt is an access
// key, never text.
class MessageTextBox final : public QPlainTextEdit
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MessageTextBox)

public:
    explicit MessageTextBox(QWidget *parent = nullptr);

    int maxLength() const { return m_maxLength; }
    void setMaxLength(int length);

    // The text with CR LF line breaks.
    QString text() const;
    // Takes CR LF, LF or CR as a line break; what lies past the limit is dropped.
    void setText(const QString &text);

    // Length as the limit counts it: every line break two, every other UTF-16 unit one.
    static int countedLength(QStringView text);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    // What would be left of text if it replaced the selection now.
    QString fitted(const QString &text) const;
    int room() const;

    int m_maxLength = 32767;
};

} // namespace koratel
