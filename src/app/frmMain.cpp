/*
 * Builds and runs the fixed-size window in which a text message is typed, checked and sent through
 * a hidden browser. createControls lays everything out once; the first native handle then triggers
 * Form_Load, which centres the window. An event filter on the boxes and buttons colours the box in
 * use and screens the keys of the two number boxes. Send runs the checks, switches the window to
 * its sending state and starts m_send, whose delivered or failed signal restores the window and
 * shows a notice. m_unloaded tells a send still loading its page to give up.
 */
#include "app/frmMain.h"

#include "gateway/BrowserHost.h"
#include "app/Centring.h"
#include "app/FixedFrame.h"
#include "gateway/GatewaySend.h"
#include "entry/KeyCodes.h"
#include "entry/KeyFilter.h"
#include "app/MessageTextBox.h"
#include "app/Notice.h"
#include "entry/Preset.h"
#include "entry/SendChecks.h"
#include "app/Shape.h"

#include <QCloseEvent>
#include <QFocusEvent>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

#include <cmath>
#include <utility>
#include <cstdio>
#include <cstdlib>

namespace koratel {

namespace {

constexpr int TwipsPerInch = 1440;

QFont designFont(const QString &family, qreal points, bool bold)
{
    QFont font(family);
    font.setPointSizeF(points);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setItalic(false);
    font.setUnderline(false);
    font.setStrikeOut(false);
    return font;
}

// Changes a copy of the box's own palette, so its other colours stay. Base is the role that text
// entry boxes paint behind their text.
void setBackground(QWidget *box, QRgb colour)
{
    QPalette palette = box->palette();
    palette.setColor(QPalette::Base, QColor::fromRgb(colour));
    box->setPalette(palette);
}

// Read as PNG outright: a reader left to find the format itself loads every image plugin there is to
// ask each of them first, the most of a millisecond before the first paint.
QIcon programIcon()
{
    QIcon icon;
    // A size that cannot be read gives a null pixmap, which QIcon ignores, so the others still
    // serve.
    for (const int size : {16, 32, 48}) {
        QImageReader reader(QStringLiteral(":/icons/koratel-%1.png").arg(size), "png");
        reader.setAutoDetectImageFormat(false);
        icon.addPixmap(QPixmap::fromImage(reader.read()));
    }
    return icon;
}

// Focus that leaves for another window or a context menu comes back to the same box: the box has not
// lost it in the sense of the window's own focus handlers.
bool isPassing(Qt::FocusReason reason)
{
    return reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
}

} // namespace

frmMain::frmMain(Settings settings, QWidget *parent)
    : QWidget(parent)
    , m_settings(std::move(settings))
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Koratel"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setWindowIcon(programIcon());
    createControls();
}

frmMain::~frmMain() = default;

void frmMain::createControls()
{
    // The design is in twips, 1/1440 inch; at the usual 96 dpi that is 15 to a pixel. Qt's logical
    // pixels already carry the device pixel ratio, and the fonts are in points, so the boxes follow
    // the logical dpi to keep the text in proportion.
    const qreal pixelsPerTwip = logicalDpiX() / static_cast<qreal>(TwipsPerInch);
    // At 96 dpi the window's 4125 by 5820 twips become 275 by 388 pixels. Each value is rounded by
    // itself: at 120 dpi a height of 375 twips is 31.25 and becomes 31.
    const auto twips = [pixelsPerTwip](int value) { return static_cast<int>(std::lround(value * pixelsPerTwip)); };
    const auto place = [&twips](QWidget *control, int left, int top, int width, int height) {
        control->setGeometry(twips(left), twips(top), twips(width), twips(height));
    };
    setFixedSize(twips(4125), twips(5820));

    const QFont buttonFont = designFont(QStringLiteral("MS Sans Serif"), 8.25, false);
    const QFont boxFont = designFont(QStringLiteral("Comic Sans MS"), 9.75, true);
    const QFont labelFont = designFont(QStringLiteral("Tahoma"), 9, false);

    // Created from the lowest control of the design to the topmost: a later sibling lies above.
    Shape1 = new Shape(this);
    Shape1->setObjectName(QStringLiteral("Shape1"));
    place(Shape1, 120, 120, 3855, 615);
    Shape1->setBorder(QColor(0, 128, 0), 3);
    Shape1->setFill(QColor(218, 255, 191));

    const auto makeLabel = [this](const QString &name, const QString &text, const QFont &font, bool opaque) {
        auto *label = new QLabel(text, this);
        label->setObjectName(name);
        label->setFont(font);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setTextFormat(Qt::PlainText);
        label->setAutoFillBackground(opaque);
        return label;
    };
    // Not opaque, so the fill of Shape1 beneath shows through around the letters.
    Label1 = makeLabel(QStringLiteral("Label1"), QStringLiteral("Koratel"),
                       designFont(QStringLiteral("Verdana"), 14.25, true), false);
    place(Label1, 360, 240, 3405, 585);
    QPalette title = Label1->palette();
    title.setColor(QPalette::WindowText, QColor(0, 0, 192));
    Label1->setPalette(title);
    Label3 = makeLabel(QStringLiteral("Label3"), QStringLiteral("Receiver Number (ex: 03001234567)"), labelFont, true);
    place(Label3, 240, 1920, 3735, 255);
    Label4 = makeLabel(QStringLiteral("Label4"), QStringLiteral("Message (125 characters)"), labelFont, true);
    place(Label4, 240, 2760, 3735, 255);
    Label2 = makeLabel(QStringLiteral("Label2"), QStringLiteral("From (ex: 03001234567)"), labelFont, true);
    place(Label2, 240, 1080, 3735, 255);

    wb = new BrowserHost(this);
    wb->setObjectName(QStringLiteral("wb"));
    place(wb, 1920, 5400, 255, 135);

    const auto makeNumberBox = [this, &boxFont](const QString &name, QLabel *label) {
        auto *box = new QLineEdit(this);
        box->setObjectName(name);
        box->setFont(boxFont);
        // Matches the length checkSendRequest demands, so a number can be too short but not too
        // long.
        box->setMaxLength(NumberLength);
        box->setAccessibleName(label->text());
        label->setBuddy(box);
        box->installEventFilter(this);
        return box;
    };
    txtSender = makeNumberBox(QStringLiteral("txtSender"), Label2);
    place(txtSender, 240, 1320, 3615, 375);
    txtReceiver = makeNumberBox(QStringLiteral("txtReceiver"), Label3);
    place(txtReceiver, 240, 2160, 3615, 375);

    txtMsg = new MessageTextBox(this);
    txtMsg->setObjectName(QStringLiteral("txtMsg"));
    txtMsg->setFont(boxFont);
    txtMsg->setMaxLength(125);
    txtMsg->setAccessibleName(Label4->text());
    Label4->setBuddy(txtMsg);
    txtMsg->installEventFilter(this);
    place(txtMsg, 240, 3000, 3615, 1935);

    const auto makeButton = [this, &buttonFont](const QString &name, const QString &caption) {
        auto *button = new QPushButton(caption, this);
        button->setObjectName(name);
        button->setFont(buttonFont);
        // A plain window has no default or cancel button: Enter and Escape press nothing.
        button->setAutoDefault(false);
        button->setDefault(false);
        // Watched for the focus only: a button taking it takes it from a box.
        button->installEventFilter(this);
        return button;
    };
    btnSend = makeButton(QStringLiteral("btnSend"), QStringLiteral("&Send"));
    place(btnSend, 240, 5160, 975, 495);
    btnAbout = makeButton(QStringLiteral("btnAbout"), QStringLiteral("&About"));
    place(btnAbout, 1560, 5160, 975, 495);
    btnClose = makeButton(QStringLiteral("btnClose"), QStringLiteral("&Close"));
    place(btnClose, 2880, 5160, 975, 495);

    setTabOrder(txtSender, txtReceiver);
    setTabOrder(txtReceiver, txtMsg);
    setTabOrder(txtMsg, btnSend);
    setTabOrder(btnSend, btnAbout);
    setTabOrder(btnAbout, btnClose);
    // The window is still hidden, so this just marks the box; its focus event comes when the
    // window is activated.
    txtSender->setFocus();

    connect(txtSender, &QLineEdit::textChanged, this, &frmMain::txtSender_Change);
    connect(btnSend, &QPushButton::clicked, this, &frmMain::btnSend_Click);
    connect(btnAbout, &QPushButton::clicked, this, &frmMain::btnAbout_Click);
    connect(btnClose, &QPushButton::clicked, this, &frmMain::btnClose_Click);

    // The send works on the engine that wb owns, so wb has to be created first. It reports back
    // through these two signals, possibly while start is still running.
    m_send = new GatewaySend(wb->engine(), this);
    connect(m_send, &GatewaySend::delivered, this, &frmMain::wb_TitleChange);
    connect(m_send, &GatewaySend::failed, this, &frmMain::abandonSend);
}

bool frmMain::event(QEvent *event)
{
    // Asking for the window handle loads the window: the load step runs once the native window
    // exists, and always before it is first shown.
    if (event->type() == QEvent::WinIdChange && !m_loaded) {
        // Set before the load step, so a further handle change cannot run it twice.
        m_loaded = true;
        setFixedFrameHints(*this);
        Form_Load();
    }
    return QWidget::event(event);
}

void frmMain::Form_Load()
{
    // Uses the size with the frame, and the whole screen rather than the area left free by panels.
    move(centredTopLeft(frameGeometry().size(), screen()->geometry()));
}

bool frmMain::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
        if (watched == txtSender || watched == txtReceiver) {
            if (!numberKeyPasses(watched, *static_cast<QKeyEvent *>(event))) {
                // Both are needed: true keeps the key from the box, and the accepted state keeps
                // Qt from offering it to the parent widget.
                event->accept();
                return true;
            }
        }
        break;
    case QEvent::FocusIn: {
        const auto reason = static_cast<QFocusEvent *>(event)->reason();
        // Coming back to the tracked box leaves its colour alone. With no box tracked, as when the
        // window first opens, even an activation goes on to the got-focus handler below.
        if (watched == m_focusedBox && isPassing(reason))
            break;
        // The focus may have moved on while the window was inactive, with no event for the box that
        // had it then.
        if (m_focusedBox && m_focusedBox != watched)
            boxLostFocus(std::exchange(m_focusedBox, nullptr));
        if (boxGotFocus(watched))
            m_focusedBox = watched;
        break;
    }
    case QEvent::FocusOut:
        // A passing loss leaves the tracker set, so the box keeps its focus colour while another
        // window is active.
        if (watched == m_focusedBox && !isPassing(static_cast<QFocusEvent *>(event)->reason()))
            boxLostFocus(std::exchange(m_focusedBox, nullptr));
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

bool frmMain::boxGotFocus(QObject *box)
{
    if (box == txtSender)
        txtSender_GotFocus();
    else if (box == txtReceiver)
        txtReceiver_GotFocus();
    else if (box == txtMsg)
        txtMsg_GotFocus();
    else
        return false;
    return true;
}

void frmMain::boxLostFocus(QObject *box)
{
    if (box == txtSender)
        txtSender_LostFocus();
    else if (box == txtReceiver)
        txtReceiver_LostFocus();
    else if (box == txtMsg)
        txtMsg_LostFocus();
}

// Runs the characters of the press through the box's own handler, which sets its argument to 0 to
// refuse. One refused character drops the whole press, since the event cannot be delivered in
// part. An empty list, as for an arrow key, skips the loop and passes; a missing list means
// refusal. For example, "5" comes as 53 and passes, while "a" comes as 97, turns into 0 and is
// dropped.
bool frmMain::numberKeyPasses(QObject *box, const QKeyEvent &event)
{
    const auto codes = keyAsciiCodes(event.key(), event.modifiers(), event.text());
    if (!codes)
        return false;
    for (qint16 KeyAscii : *codes) {
        if (box == txtSender)
            txtSender_KeyPress(KeyAscii);
        else
            txtReceiver_KeyPress(KeyAscii);
        if (KeyAscii == 0)
            return false;
    }
    return true;
}

void frmMain::txtSender_KeyPress(qint16 &KeyAscii) { ValidNumbers(KeyAscii); }
void frmMain::txtReceiver_KeyPress(qint16 &KeyAscii) { ValidNumbers(KeyAscii); }

void frmMain::txtSender_Change()
{
    // The whole text must match: "6" and "62" do nothing, and the third digit of "629" sets off
    // the preset.
    if (!isPresetTrigger(txtSender->text()))
        return;
    // Raises this handler again inside the write; the preset number is no trigger, so that run
    // writes nothing.
    txtSender->setText(m_settings.PresetNumber);
    txtReceiver->setText(m_settings.PresetNumber);
    txtMsg->setText(PresetMessage.toString());
}

void frmMain::txtSender_GotFocus() { setBackground(txtSender, FocusColour); }
void frmMain::txtSender_LostFocus() { setBackground(txtSender, LostFocusColour); }
void frmMain::txtReceiver_GotFocus() { setBackground(txtReceiver, FocusColour); }
void frmMain::txtReceiver_LostFocus() { setBackground(txtReceiver, LostFocusColour); }
void frmMain::txtMsg_GotFocus() { setBackground(txtMsg, FocusColour); }
void frmMain::txtMsg_LostFocus() { setBackground(txtMsg, LostFocusColour); }

void frmMain::btnSend_Click()
{
    const auto refusal = checkSendRequest(txtSender->text(), txtReceiver->text(), txtMsg->text());
    if (refusal) {
        Notice(this, refusal->prompt, vbExclamation, refusal->title);
        if (refusal->warnReceiver)
            setBackground(txtReceiver, WarningColour);
        switch (refusal->box) {
        case SendRefusal::Box::Sender:
            txtSender->setFocus(Qt::OtherFocusReason);
            break;
        case SendRefusal::Box::Receiver:
            txtReceiver->setFocus(Qt::OtherFocusReason);
            break;
        case SendRefusal::Box::Message:
            txtMsg->setFocus(Qt::OtherFocusReason);
            break;
        }
        return;
    }
    emit sendAccepted();
    submitToGateway();
}

// Returns once the form has been submitted or the attempt given up, not when the gateway has
// answered. Until then start runs a nested event loop, so other handlers of this window can run in
// the middle of this call.
void frmMain::submitToGateway()
{
    // Reopens wb_TitleChange, which ignores the confirming title while this is true.
    blnConfirmed = false;
    // Has to come before start: its nested loop still handles clicks, and a second Send would
    // begin inside the first.
    btnSend->setEnabled(false);
    btnSend->setText(QStringLiteral("Sending"));
    setWindowTitle(QStringLiteral("Sending SMS....."));

    // The texts are fetched when the loaded form is filled in, not at the click. The last function
    // is polled during the page load, so closing the window ends the wait.
    m_send->start(
        m_settings.GatewayUrl, [this](GatewayField field) {
        switch (field) {
        case GatewayField::Uri:
            return QString();
        case GatewayField::Sender:
            return txtSender->text();
        case GatewayField::Smsto:
            return txtReceiver->text();
        case GatewayField::Smstext:
            return txtMsg->text();
        }
        Q_UNREACHABLE(); }, [this] { return m_unloaded; });
}

// Restores the window before the notice appears. The flag turns true after the notice has been
// dismissed, which is the moment confirmed() reports; submitToGateway sets it back.
void frmMain::wb_TitleChange()
{
    if (blnConfirmed)
        return;
    leaveSendingState(QStringLiteral("Send"));
    Notice(this, QStringLiteral("Message Delivered Successfully To: ") + txtReceiver->text(), vbInformation);
    blnConfirmed = true;
}

void frmMain::leaveSendingState(const QString &sendCaption)
{
    btnSend->setEnabled(true);
    btnSend->setText(sendCaption);
    setWindowTitle(QStringLiteral("Koratel"));
}

void frmMain::abandonSend(const QString &why, bool mayHaveBeenSent)
{
    leaveSendingState(QStringLiteral("&Send"));
    Notice(this, GatewaySend::undeliveredPrompt(mayHaveBeenSent, why), vbExclamation);
}

void frmMain::btnAbout_Click()
{
    const QString crlf = QStringLiteral("\r\n");
    Notice(this,
           QStringLiteral("Developed By") + crlf + QString(18, u'=') + crlf + m_settings.AuthorName + crlf
               + m_settings.AuthorEmail + crlf + crlf + QStringLiteral("Enjoy ;-)"),
           vbOKOnly);
}

// Ends the process from inside the handler. quick_exit runs no destructors of static objects and
// no atexit handlers, and control never returns to the event loop in main, so the aboutToQuit
// clean-up is skipped.
void frmMain::btnClose_Click()
{
    // Nothing may keep the process alive: not a failed unload, not a loop nested below this handler.
    try {
        unload();
    } catch (...) {
    }
    // quick_exit need not flush stdio, so buffered output could be lost without this.
    std::fflush(nullptr);
    std::quick_exit(0);
}

// Hides rather than closes, so closeEvent does not run and unloaded is not emitted.
void frmMain::unload()
{
    m_unloaded = true;
    hide();
}

// The flag is set before the signal, so listeners and a send still waiting in start both find the
// window unloaded. The object itself lives on until modMain deletes it at aboutToQuit.
void frmMain::closeEvent(QCloseEvent *event)
{
    m_unloaded = true;
    event->accept();
    emit unloaded();
}

} // namespace koratel
