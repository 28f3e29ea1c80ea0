/*
 * Checks that the sender, receiver and message boxes are filled with preset values once the
 * sender's whole text is 629, and that other text or another box does not set this off. fill puts
 * known text in the receiver and message, types, pastes and deletes as the row says, and then
 * compares all three boxes, the focus, the colour and the notice log. A second test follows the
 * sender's textChanged signals to see in which order the fill writes. init opens a new window for
 * each row, so no text carries over.
 */
#include "app/MessageTextBox.h"
#include "WindowFixture.h"

#include <QClipboard>
#include <QLineEdit>
#include <QSignalSpy>

using namespace koratel;
using namespace koratel::test;

class TestPreset final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void fill_data();
    void fill();
    void fillWritesTheSenderOnceMore();

private:
    std::unique_ptr<WindowFixture> m_fixture;
};

void TestPreset::init()
{
    m_fixture = std::make_unique<WindowFixture>();
    QVERIFY(m_fixture->showActive());
}

void TestPreset::cleanup() { m_fixture.reset(); }

void TestPreset::fill_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<int>("backspaces");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("receiver");
    QTest::addColumn<QString>("message");

    // The rows expect the fixture's window to be built from these same settings.
    const QString preset = testSettings().PresetNumber;
    const QString office = QStringLiteral("In Office Now...");
    // These two must match the texts that fill writes into the receiver and message boxes.
    const QString before = QStringLiteral("12345");
    const QString note = QStringLiteral("see you");
    // The receiver and message boxes hold before and note when the row starts.
    QTest::newRow("typed into the sender") << "txtSender"
                                           << "629"
                                           << "" << 0 << preset << preset << office;
    QTest::newRow("pasted into the sender") << "txtSender"
                                            << ""
                                            << "629" << 0 << preset << preset << office;
    // Pasted rather than typed: key by key, 6291 would pass through 629 at the third digit and
    // trigger the fill.
    QTest::newRow("extra digit") << "txtSender"
                                 << ""
                                 << "6291" << 0 << "6291" << before << note;
    QTest::newRow("extra digit, then deleted") << "txtSender"
                                               << ""
                                               << "6291" << 1 << preset << preset << office;
    // The spaces count, as the sender is compared untrimmed. They are pasted because a number box
    // drops a typed space.
    QTest::newRow("pasted after a space") << "txtSender"
                                          << ""
                                          << " 629" << 0 << " 629" << before << note;
    QTest::newRow("pasted before a space") << "txtSender"
                                           << ""
                                           << "629 " << 0 << "629 " << before << note;
    QTest::newRow("other digits") << "txtSender"
                                  << "628"
                                  << "" << 0 << "628" << before << note;
    // The receiver has no such rule: 12345 just grows to 12345629.
    QTest::newRow("typed into the receiver") << "txtReceiver"
                                             << "629"
                                             << "" << 0 << ""
                                             << before + QStringLiteral("629") << note;
    QTest::newRow("typed into the message") << "txtMsg"
                                            << "629"
                                            << "" << 0 << "" << before
                                            << note + QStringLiteral("629");
}

void TestPreset::fill()
{
    QFETCH(QString, box);
    QFETCH(QString, typed);
    QFETCH(QString, pasted);
    QFETCH(int, backspaces);
    QFETCH(QString, sender);
    QFETCH(QString, receiver);
    QFETCH(QString, message);

    auto *txtSender = m_fixture->find<QLineEdit>("txtSender");
    auto *txtReceiver = m_fixture->find<QLineEdit>("txtReceiver");
    auto *txtMsg = m_fixture->find<MessageTextBox>("txtMsg");
    txtReceiver->setText(QStringLiteral("12345"));
    txtMsg->setText(QStringLiteral("see you"));
    // Typing has to append to "see you"; the line edits already have their cursor at the end after
    // setText.
    txtMsg->moveCursor(QTextCursor::End);

    auto *target = m_fixture->window->findChild<QWidget *>(box);
    target->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), target);
    // Read once the target has the focus, so a colour change that comes with focus is not blamed
    // on the fill.
    const QColor colourBefore = baseColour(target);

    QTest::keyClicks(target, typed);
    // A row without pasted text must not press Ctrl+V, which would insert whatever the clipboard
    // holds.
    if (!pasted.isEmpty()) {
        QGuiApplication::clipboard()->setText(pasted);
        QTest::keyClick(target, Qt::Key_V, Qt::ControlModifier);
    }
    for (int i = 0; i < backspaces; ++i)
        QTest::keyClick(target, Qt::Key_Backspace);

    QCOMPARE(txtSender->text(), sender);
    QCOMPARE(txtReceiver->text(), receiver);
    QCOMPARE(txtMsg->text(), message);
    // The fill moves no focus and paints nothing; nothing is said about it.
    QCOMPARE(QApplication::focusWidget(), target);
    QCOMPARE(baseColour(target), colourBefore);
    QCOMPARE(baseColour(target), QColor(218, 255, 191));
    QVERIFY(NoticeLog::shown().isEmpty());
}

void TestPreset::fillWritesTheSenderOnceMore()
{
    auto *txtSender = m_fixture->find<QLineEdit>("txtSender");
    QSignalSpy changes(txtSender, &QLineEdit::textChanged);
    QTest::keyClicks(txtSender, QStringLiteral("629"));
    // The fill writes the sender from inside the change of the third key, so the spy, connected after
    // the window, hears that nested change first; it writes nothing more.
    const QStringList seen{QStringLiteral("6"), QStringLiteral("62"), testSettings().PresetNumber,
                           QStringLiteral("629")};
    // The size is compared first: it catches a further write and keeps at(i) within the list.
    QCOMPARE(changes.size(), seen.size());
    for (qsizetype i = 0; i < seen.size(); ++i)
        QCOMPARE(changes.at(i).constFirst().toString(), seen.at(i));
}

QTEST_MAIN(TestPreset)
#include "TestPreset.moc"
