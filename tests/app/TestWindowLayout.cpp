/*
 * Compares the main window with a table of expected classes, places, fonts, texts, tab order and
 * stacking, then checks its frame, its colours as painted and its handling of Enter and Escape. A
 * fresh window is shown before every test and every table row, so focus changes in one cannot
 * reach the next. The expected places are in pixels and hold only at 96 dpi, which is checked once
 * before anything else runs.
 */
#include "app/MessageTextBox.h"
#include "app/Shape.h"
#include "WindowFixture.h"

#include <QAccessible>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

using namespace koratel;
using namespace koratel::test;

class TestWindowLayout final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void control_data();
    void control();
    void window();
    void decoration();
    void missingFamiliesUseLookAlikes();
    void enterPressesNoButton_data();
    void enterPressesNoButton();
    void escapeDoesNotClose();

private:
    std::unique_ptr<WindowFixture> m_fixture;
};

// An inch has 1440 twips, and 1440 / 96 gives the 15; a design width of 3615 twips is 241 pixels.
// A failure here keeps all the other tests from running against a table that cannot match.
void TestWindowLayout::initTestCase()
{
    // The table below is in pixels of 96 dpi, 15 twips each.
    QCOMPARE(QGuiApplication::primaryScreen()->logicalDotsPerInchX(), 96.0);
}

void TestWindowLayout::init()
{
    m_fixture = std::make_unique<WindowFixture>();
    // The tab and focus checks depend on an active window. If this fails, QTest skips the test
    // itself.
    QVERIFY(m_fixture->showActive());
}

void TestWindowLayout::cleanup() { m_fixture.reset(); }

// Each row's name is the object name that control() looks up. Some values switch a check off or
// over: an empty family skips the font, -1 means no length limit, an empty tabNext means the
// widget takes no focus, and an empty liesAbove skips the stacking.
void TestWindowLayout::control_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("family");
    QTest::addColumn<qreal>("points");
    QTest::addColumn<int>("weight");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<QString>("accessibleName");
    QTest::addColumn<QString>("tabNext");
    QTest::addColumn<QString>("tabPrevious");
    QTest::addColumn<QString>("liesAbove");

    // The families the design asks for, whether or not they are installed;
    // missingFamiliesUseLookAlikes() checks what is really drawn.
    const QString buttons = QStringLiteral("MS Sans Serif");
    const QString boxes = QStringLiteral("Comic Sans MS");
    const QString labels = QStringLiteral("Tahoma");
    const int regular = QFont::Normal;
    const int bold = QFont::Bold;
    const QString none;
    // Name, then the design's twips divided by 15; stacking as the design lists it, topmost first.
    QTest::newRow("btnClose") << "QPushButton" << QRect(192, 344, 65, 33) << "&Close" << buttons << 8.25 << regular
                              << -1 << "Close"
                              << "txtSender"
                              << "btnAbout" << none;
    // The button covers x 104 to 168 and y 344 to 376, and the browser at (128, 360), 17 by 9,
    // lies wholly inside. Being above it is what keeps the browser out of sight.
    QTest::newRow("btnAbout") << "QPushButton" << QRect(104, 344, 65, 33) << "&About" << buttons << 8.25 << regular
                              << -1 << "About"
                              << "btnClose"
                              << "btnSend"
                              << "wb";
    // The ampersand marks the access key and belongs to the caption, while the accessible name
    // comes without it.
    QTest::newRow("btnSend") << "QPushButton" << QRect(16, 344, 65, 33) << "&Send" << buttons << 8.25 << regular
                             << -1 << "Send"
                             << "btnAbout"
                             << "txtMsg" << none;
    // The label above starts at y 184 and is 17 high, so it ends on row 200, where this box
    // begins. That one shared row is what the stacking check looks at; the receiver and sender
    // boxes meet their labels the same way.
    QTest::newRow("txtMsg") << "koratel::MessageTextBox" << QRect(16, 200, 241, 129) << "" << boxes << 9.75 << bold
                            << 125 << "Message (125 characters)"
                            << "btnSend"
                            << "txtReceiver"
                            << "Label4";
    // A line edit has no caption to be announced by, so its accessible name is the text of the
    // label above it.
    QTest::newRow("txtReceiver") << "QLineEdit" << QRect(16, 144, 241, 25) << "" << boxes << 9.75 << bold << 11
                                 << "Receiver Number (ex: 03001234567)"
                                 << "txtMsg"
                                 << "txtSender"
                                 << "Label3";
    QTest::newRow("txtSender") << "QLineEdit" << QRect(16, 88, 241, 25) << "" << boxes << 9.75 << bold << 11
                               << "From (ex: 03001234567)"
                               << "txtReceiver"
                               << "btnClose"
                               << "Label2";
    // The host must count as visible although the About button covers it. With an empty family,
    // the size and weight in this row are not looked at.
    QTest::newRow("wb") << "koratel::BrowserHost" << QRect(128, 360, 17, 9) << "" << none << 0.0 << 0 << -1 << ""
                        << none << none << none;
    QTest::newRow("Label2") << "QLabel" << QRect(16, 72, 249, 17) << "From (ex: 03001234567)" << labels << 9.0
                            << regular << -1 << "From (ex: 03001234567)" << none << none << none;
    QTest::newRow("Label4") << "QLabel" << QRect(16, 184, 249, 17) << "Message (125 characters)" << labels << 9.0
                            << regular << -1 << "Message (125 characters)" << none << none << none;
    QTest::newRow("Label3") << "QLabel" << QRect(16, 128, 249, 17) << "Receiver Number (ex: 03001234567)" << labels
                            << 9.0 << regular << -1 << "Receiver Number (ex: 03001234567)" << none << none << none;
    // The title lies over the coloured panel, so it has to be the higher of the two for its text
    // to show.
    QTest::newRow("Label1") << "QLabel" << QRect(24, 16, 227, 39) << "Koratel"
                            << "Verdana" << 14.25 << bold << -1
                            << "Koratel" << none << none << "Shape1";
    QTest::newRow("Shape1") << "koratel::Shape" << QRect(8, 8, 257, 41) << "" << none << 0.0 << 0 << -1 << "" << none
                            << none << none;
}

// Checks one child of the window against its row: identity and place, text, font, length limit,
// accessible name, tab order and stacking.
void TestWindowLayout::control()
{
    QFETCH(QString, className);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);
    QFETCH(QString, family);
    QFETCH(qreal, points);
    QFETCH(int, weight);
    QFETCH(int, maxLength);
    QFETCH(QString, accessibleName);
    QFETCH(QString, tabNext);
    QFETCH(QString, tabPrevious);
    QFETCH(QString, liesAbove);

    frmMain &window = *m_fixture->window;
    // A control renamed in the window without its row ends at the null check below.
    auto *widget = window.findChild<QWidget *>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(widget);
    // Being a direct child makes geometry() relative to the window, and makes the stacking order
    // below comparable between two widgets.
    QCOMPARE(widget->parentWidget(), &window);
    // The meta object gives the name with its namespace, and only classes with their own Q_OBJECT
    // report themselves instead of their base class.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QCOMPARE(widget->geometry(), geometry);
    QVERIFY(widget->isVisible());

    // The message box is asked through its own text(), the others through their "text" property. A
    // widget without one, such as the browser host, leaves this empty and matches an empty
    // caption.
    QString text;
    if (auto *box = qobject_cast<MessageTextBox *>(widget))
        text = box->text();
    else if (widget->property("text").isValid())
        text = widget->property("text").toString();
    QCOMPARE(text, caption);

    if (!family.isEmpty()) {
        const QFont font = widget->font();
        // QFont::family() returns the name asked for even when another font is drawn, so this
        // holds on machines without these fonts.
        QCOMPARE(font.family(), family);
        QCOMPARE(font.pointSizeF(), points);
        QCOMPARE(font.weight(), weight);
        QVERIFY(!font.italic() && !font.underline() && !font.strikeOut());
    }

    // Stays -1 for the classes that have no limit, as in their rows.
    int limit = -1;
    if (auto *line = qobject_cast<QLineEdit *>(widget))
        limit = line->maxLength();
    else if (auto *box = qobject_cast<MessageTextBox *>(widget))
        limit = box->maxLength();
    QCOMPARE(limit, maxLength);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), accessibleName);

    if (tabNext.isEmpty()) {
        QCOMPARE(widget->focusPolicy(), Qt::NoFocus);
    } else {
        widget->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), widget);
        // For the message box this also shows that Tab moves on instead of being typed into the
        // text.
        QTest::keyClick(widget, Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget());
        QCOMPARE(QApplication::focusWidget()->objectName(), tabNext);
        // Back to the start, so that both directions are measured from this widget.
        widget->setFocus(Qt::OtherFocusReason);
        // Qt reports Shift+Tab as its own key, Key_Backtab, with the Shift modifier still set.
        QTest::keyClick(widget, Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY(QApplication::focusWidget());
        QCOMPARE(QApplication::focusWidget()->objectName(), tabPrevious);
    }

    if (!liesAbove.isEmpty()) {
        auto *lower = window.findChild<QWidget *>(liesAbove);
        QVERIFY(lower);
        // Without an overlap the stacking would make no visible difference, and the centre taken
        // below would mean nothing.
        QVERIFY(widget->geometry().intersects(lower->geometry()));
        // Qt keeps child widgets in stacking order, and raising or lowering one moves it within
        // this list.
        const QObjectList stacking = window.children(); // lowest first
        QVERIFY2(stacking.indexOf(widget) > stacking.indexOf(lower), "lies under its neighbour");
        const QRect overlap = widget->geometry() & lower->geometry();
        // Asks the window itself which child is on top in the shared area, which confirms the
        // order with what a click there would hit.
        QCOMPARE(window.childAt(overlap.center()), widget);
    }
}

void TestWindowLayout::window()
{
    frmMain &window = *m_fixture->window;
    QCOMPARE(window.objectName(), QStringLiteral("frmMain"));
    QCOMPARE(window.windowTitle(), QStringLiteral("Koratel"));
    // The same size as minimum, maximum and current size is what keeps the window from being
    // resized.
    QCOMPARE(window.size(), QSize(275, 388));
    QCOMPARE(window.minimumSize(), QSize(275, 388));
    QCOMPARE(window.maximumSize(), QSize(275, 388));
    QVERIFY(window.isWindow());
    const Qt::WindowFlags flags = window.windowFlags();
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Window);
    QVERIFY(flags & Qt::WindowTitleHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    // Qt::Tool contains the Qt::Window bit, so the first half is false for any plain window and
    // the comparison of the type decides.
    QVERIFY(!(flags & Qt::Tool) || (flags & Qt::WindowType_Mask) == Qt::Window);

    const QList<QSize> sizes = window.windowIcon().availableSizes();
    // One size for each place the icon is shown at, so that none has to be scaled from another.
    for (const QSize size : {QSize(16, 16), QSize(32, 32), QSize(48, 48)})
        QVERIFY2(sizes.contains(size), qPrintable(QStringLiteral("no icon of %1 px").arg(size.width())));

    QCOMPARE(QApplication::focusWidget(), m_fixture->find<QLineEdit>("txtSender"));
    for (const char *name : {"btnSend", "btnAbout", "btnClose"}) {
        auto *button = m_fixture->find<QPushButton>(name);
        // A button that is default or auto-default could be pressed by Enter from another control;
        // enterPressesNoButton() tests the effect.
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
        QVERIFY(button->isEnabled());
    }
    QVERIFY(!window.confirmed());
}

void TestWindowLayout::decoration()
{
    auto *title = m_fixture->find<QLabel>("Label1");
    QCOMPARE(title->palette().color(QPalette::WindowText), QColor(0, 0, 192));
    // The title paints no background of its own, so the panel's fill shows between its letters.
    // The three labels below fill theirs with the window's colour.
    QVERIFY(!title->autoFillBackground());
    for (const char *name : {"Label2", "Label3", "Label4"}) {
        auto *label = m_fixture->find<QLabel>(name);
        QVERIFY(label->autoFillBackground());
        QCOMPARE(label->palette().color(QPalette::Window), m_fixture->window->palette().color(QPalette::Window));
        QVERIFY(label->alignment() & Qt::AlignLeft);
    }

    auto *shape = m_fixture->find<Shape>("Shape1");
    QCOMPARE(shape->borderColour(), QColor(0, 128, 0));
    QCOMPARE(shape->borderWidth(), 3);
    QCOMPARE(shape->fillColour(), QColor(218, 255, 191));
    // Painted: the left edge is the border, the inside the fill, and the very corner, being rounded,
    // shows the window behind it. The grab is in device pixels.
    const QImage image = m_fixture->window->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    // Takes window coordinates and scales them to the grab; at a ratio of 2, (9, 28) is read at
    // (18, 56).
    const auto pixel = [&image, ratio](int x, int y) {
        return QColor(image.pixel(static_cast<int>(x * ratio), static_cast<int>(y * ratio)));
    };
    const QRect panel = shape->geometry();
    // The border is 3 wide, so one pixel in from the edge is still within it, halfway down and
    // away from the rounded corners.
    QCOMPARE(pixel(panel.left() + 1, panel.center().y()), QColor(0, 128, 0));
    // The panel ends at x 264, so this reads x 258: left of the border, which starts at 262, and
    // right of the title label, which ends at 250, so no letter can be hit.
    QCOMPARE(pixel(panel.right() - 6, panel.center().y()), QColor(218, 255, 191));
    QCOMPARE(pixel(panel.left(), panel.top()), m_fixture->window->palette().color(QPalette::Window));
}

void TestWindowLayout::missingFamiliesUseLookAlikes()
{
    // One control for each of the four families in the table.
    for (const char *name : {"txtSender", "Label1", "Label2", "btnSend"}) {
        const QFont font = m_fixture->find<QWidget>(name)->font();
        // QFontInfo gives the font really used, as opposed to the one asked for.
        const QString used = QFontInfo(font).family();
        if (QFontDatabase::hasFamily(font.family()))
            QCOMPARE(used, font.family());
        else
            QCOMPARE(used, firstInstalledLookAlike(font.family()));
    }
}

// The message box has no row because Return is a line break there, as wholeSend() in the send
// tests uses it.
void TestWindowLayout::enterPressesNoButton_data()
{
    QTest::addColumn<QString>("box");
    QTest::newRow("sender") << "txtSender";
    QTest::newRow("receiver") << "txtReceiver";
}

void TestWindowLayout::enterPressesNoButton()
{
    QFETCH(QString, box);
    // A QSignalSpy cannot be copied, so the list holds shared pointers to them.
    QList<std::shared_ptr<QSignalSpy>> spies;
    for (const char *name : {"btnSend", "btnAbout", "btnClose"})
        spies.append(std::make_shared<QSignalSpy>(m_fixture->find<QPushButton>(name), &QPushButton::clicked));
    QSignalSpy accepted(m_fixture->window.get(), &frmMain::sendAccepted);
    auto *line = m_fixture->window->findChild<QLineEdit *>(box);
    line->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), line);
    // Return and the keypad's Enter are different keys to Qt, so both are tried.
    QTest::keyClick(line, Qt::Key_Return);
    QTest::keyClick(line, Qt::Key_Enter, Qt::KeypadModifier);
    for (const auto &spy : spies)
        QCOMPARE(spy->count(), 0);
    // Watched apart from the buttons, as a send could also be started without a click.
    QCOMPARE(accepted.count(), 0);
    QVERIFY(NoticeLog::shown().isEmpty());
}

void TestWindowLayout::escapeDoesNotClose()
{
    QSignalSpy unloaded(m_fixture->window.get(), &frmMain::unloaded);
    // A line edit, the message box and a button, since each class handles keys in its own way
    // before the window gets them.
    for (const char *name : {"txtSender", "txtMsg", "btnSend"}) {
        auto *widget = m_fixture->find<QWidget>(name);
        widget->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), widget);
        QTest::keyClick(widget, Qt::Key_Escape);
    }
    QVERIFY(m_fixture->window->isVisible());
    // The window could be hidden without being unloaded or the other way round, so both are
    // checked.
    QCOMPARE(unloaded.count(), 0);
    QVERIFY(NoticeLog::shown().isEmpty());
}

QTEST_MAIN(TestWindowLayout)
#include "TestWindowLayout.moc"
