#pragma once

#include "app/Settings.h"

#include <QWidget>

class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace koratel {

class BrowserHost;
class GatewaySend;
class MessageTextBox;
class Shape;

// The program's one window: the three boxes of a message, Send, About and Close, and the hidden
// browser that drives the gateway. The controls carry their design names as object names.
class frmMain final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(frmMain)

public:
    explicit frmMain(Settings settings = Settings::builtIn(), QWidget *parent = nullptr);
    ~frmMain() override;

    // Whether the delivery notice of the current send has been dismissed.
    bool confirmed() const { return blnConfirmed; }
    // Set once the window has been closed from outside the program (title bar, system menu, session
    // end); a nested loop running in one of the handlers has to give up then.
    bool isUnloaded() const { return m_unloaded; }

    static constexpr QRgb FocusColour = 0xFFDAFFBF; // RGB(218,255,191)
    static constexpr QRgb LostFocusColour = 0xFFFFFFFF;
    static constexpr QRgb WarningColour = 0xFFFFFBCF; // RGB(255,251,207)

signals:
    // The checks of a send passed; the submission starts right after.
    void sendAccepted();
    // The window was closed from outside the program.
    void unloaded();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void createControls();

    void Form_Load();
    void txtSender_GotFocus();
    void txtSender_LostFocus();
    void txtReceiver_GotFocus();
    void txtReceiver_LostFocus();
    void txtMsg_GotFocus();
    void txtMsg_LostFocus();
    void txtSender_KeyPress(qint16 &KeyAscii);
    void txtReceiver_KeyPress(qint16 &KeyAscii);
    void txtSender_Change();
    void btnSend_Click();
    void btnAbout_Click();
    [[noreturn]] void btnClose_Click();

    void submitToGateway();
    // Reached for the confirming title only: the send compares the titles of the pages in wb.
    void wb_TitleChange();
    // A send that went wrong: the window leaves the sending state and says why, and whether the
    // gateway may have the message all the same.
    void abandonSend(const QString &why, bool mayHaveBeenSent);
    void leaveSendingState(const QString &sendCaption);

    // Hands the typed characters of a key press in a number box to its KeyPress handler; false when
    // the key is to be dropped.
    bool numberKeyPasses(QObject *box, const QKeyEvent &event);
    // Run the focus handlers of box; false when box is none of the three text boxes.
    bool boxGotFocus(QObject *box);
    void boxLostFocus(QObject *box);
    void unload();

    Settings m_settings;
    bool blnConfirmed = false;
    bool m_loaded = false;
    bool m_unloaded = false;
    // The box that last took the focus from another control; it keeps it while the window is inactive.
    QObject *m_focusedBox = nullptr;

    QPushButton *btnClose = nullptr;
    QPushButton *btnAbout = nullptr;
    QPushButton *btnSend = nullptr;
    MessageTextBox *txtMsg = nullptr;
    QLineEdit *txtReceiver = nullptr;
    QLineEdit *txtSender = nullptr;
    BrowserHost *wb = nullptr;
    GatewaySend *m_send = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Label4 = nullptr;
    QLabel *Label3 = nullptr;
    QLabel *Label1 = nullptr;
    Shape *Shape1 = nullptr;
};

} // namespace koratel
