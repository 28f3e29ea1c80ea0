/*
 * Keeps a plain-text box within a length in which a line break counts two. Key presses,
 * input-method commits and pasted or dropped text each pass an override that checks them against
 * room(), which allows for the selection about to be replaced. Inside the document a break is a
 * paragraph; text() gives CR LF out, and setText() takes the other forms in.
 */
#include "app/MessageTextBox.h"

#include "entry/KeyCodes.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>

namespace koratel {

namespace {

bool isLineBreak(QChar c)
{
    return c == u'\n' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator;
}

// Every break becomes "\n", the form in which the document takes it as a new paragraph.
QString withPlainBreaks(QString text)
{
    // CR LF goes first: replacing the lone CR before it would turn one break into two.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    text.replace(QChar::ParagraphSeparator, u'\n');
    text.replace(QChar::LineSeparator, u'\n');
    return text;
}

// The longest head of text (breaks already plain) that fits in room, never splitting a pair.
QString head(const QString &text, int room)
{
    int used = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        const QChar c = text.at(end);
        const bool pair = c.isHighSurrogate() && end + 1 < text.size() && text.at(end + 1).isLowSurrogate();
        // A break costs two though it is one unit here; a pair costs two and is two units. With
        // room for 3, "ab" and a break gives "ab", since the break would make 4.
        const int needed = isLineBreak(c) || pair ? 2 : 1;
        const qsizetype units = pair ? 2 : 1;
        if (used + needed > room)
            break;
        used += needed;
        end += units;
    }
    return text.left(end);
}

} // namespace

MessageTextBox::MessageTextBox(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
}

void MessageTextBox::setMaxLength(int length)
{
    m_maxLength = length;
    // Text that still fits is left alone, because setting it again would reset the cursor and the
    // undo history.
    if (countedLength(text()) > m_maxLength)
        setText(text());
}

int MessageTextBox::countedLength(QStringView text)
{
    int length = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // The LF of a CR LF is skipped once the pair is counted: "a", CR LF, "b" makes 4.
        if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') {
            length += 2;
            ++i;
        } else {
            length += isLineBreak(c) || c == u'\r' ? 2 : 1;
        }
    }
    return length;
}

QString MessageTextBox::text() const
{
    // Raw text: the plain-text export would turn no-break spaces into spaces.
    QString raw = document()->toRawText();
    raw.replace(QChar::ParagraphSeparator, u'\n');
    raw.replace(QChar::LineSeparator, u'\n');
    // Last, when the separators are plain "\n" too, so that each break becomes one CR LF.
    raw.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return raw;
}

void MessageTextBox::setText(const QString &text)
{
    setPlainText(head(withPlainBreaks(text), m_maxLength));
}

int MessageTextBox::room() const
{
    // The selection counts as free because an insertion replaces it: a limit of 10, a full box and
    // 3 characters selected leave 3.
    return m_maxLength - countedLength(text()) + countedLength(textCursor().selectedText());
}

QString MessageTextBox::fitted(const QString &text) const
{
    return head(withPlainBreaks(text), room());
}

void MessageTextBox::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // With a single character left a break does not fit; accepting the event keeps the key
        // from going on to the parent.
        if (room() < 2) {
            event->accept();
            return;
        }
        // Shift+Enter would put a line separator in; the box knows only one kind of break.
        QKeyEvent plain(event->type(), event->key(), event->modifiers() & ~Qt::ShiftModifier, event->text(),
                        event->isAutoRepeat(), static_cast<quint16>(event->count()));
        QPlainTextEdit::keyPressEvent(&plain);
        // The base class saw only the copy, so its verdict is carried back to the real event.
        event->setAccepted(plain.isAccepted());
        return;
    }
    const QString typed = event->text();
    if (isAccessKeyPress(event->modifiers(), typed)) {
        event->accept();
        return;
    }
    // Ctrl without Alt makes a shortcut, which must keep working in a full box; Ctrl+Alt is AltGr.
    const bool shortcut = (event->modifiers() & Qt::ControlModifier) && !(event->modifiers() & Qt::AltModifier);
    // Half of a surrogate pair is not printable by itself, so it is tested for separately;
    // otherwise such input would pass the limit unchecked.
    const bool inserts = !shortcut && !typed.isEmpty() && (typed.at(0).isPrint() || typed.at(0).isSurrogate());
    if (inserts && fitted(typed).size() < typed.size()) {
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void MessageTextBox::inputMethodEvent(QInputMethodEvent *event)
{
    const QString commit = event->commitString();
    if (commit.isEmpty()) {
        // Text still being composed is not in the document yet, so the limit is applied at the
        // commit.
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    QInputMethodEvent cut(event->preeditString(), event->attributes());
    cut.setCommitString(fitted(commit), event->replacementStart(), event->replacementLength());
    QPlainTextEdit::inputMethodEvent(&cut);
    event->setAccepted(cut.isAccepted());
}

void MessageTextBox::insertFromMimeData(const QMimeData *source)
{
    if (!source || !source->hasText())
        return;
    // Both paste and drop arrive here. Passing on a new object with only the cut text also leaves
    // any rich format behind.
    const QString text = fitted(source->text());
    if (text.isEmpty())
        return;
    QMimeData cut;
    cut.setText(text);
    QPlainTextEdit::insertFromMimeData(&cut);
}

} // namespace koratel
