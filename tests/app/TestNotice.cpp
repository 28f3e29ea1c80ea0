/*
 * Raises notices directly and through the About button, then compares what the box showed with
 * what NoticeLog recorded. Where the real box is used, answerRealBox has to be set up first,
 * because the call that opens the box blocks until it is closed. One test installs a handler in
 * place of the box; init and cleanup keep its records and the handler itself from reaching the
 * next test.
 */
#include "app/Notice.h"
#include "WindowFixture.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

using namespace koratel;
using namespace koratel::test;


class TestNotice final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void realBox_data();
    void realBox();
    void handlerAnswersAndEveryNoticeIsRecorded();
    void aboutPrompt_data();
    void aboutPrompt();
    void aboutThroughItsAccessKey();
};

void TestNotice::init() { NoticeLog::startRecording(); }

// handlerAnswersAndEveryNoticeIsRecorded sets a handler that refers to a local list, so it must be
// gone before another test raises a notice.
void TestNotice::cleanup() { NoticeLog::setHandler({}); }

// Style 0 expects no icon, 48 the warning icon and 64 the information icon; an empty title is
// expected to come out as Koratel.
void TestNotice::realBox_data()
{
    QTest::addColumn<int>("style");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("shownTitle");
    QTest::addColumn<int>("icon");
    QTest::newRow("plain, default title") << 0 << ""
                                          << "Koratel" << int(QMessageBox::NoIcon);
    QTest::newRow("exclamation, own title") << 48 << "Invalid Number"
                                            << "Invalid Number" << int(QMessageBox::Warning);
    QTest::newRow("information") << 64 << ""
                                 << "Koratel" << int(QMessageBox::Information);
}

void TestNotice::realBox()
{
    QFETCH(int, style);
    QFETCH(QString, title);
    QFETCH(QString, shownTitle);
    QFETCH(int, icon);

    QWidget parent;
    parent.show();
    SeenBox seen;
    answerRealBox(this, &seen);
    // Returns only once the box has been dismissed: the nested loop is the box's own.
    Notice(&parent, QStringLiteral("First line\r\n\r\nExample: <b>1</b>"), style, title);

    QCOMPARE(seen.title, shownTitle);
    // Each CR LF pair reaches the box as a single line feed, and the tags stay as written.
    QCOMPARE(seen.text, QStringLiteral("First line\n\nExample: <b>1</b>"));
    QCOMPARE(int(seen.icon), icon);
    QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(seen.applicationModal);
    // The record keeps the caller's CR LF pairs and style number, but the title as shown, not the
    // empty one passed in.
    QCOMPARE(NoticeLog::shown(),
             (QList<NoticeRecord>{{QStringLiteral("First line\r\n\r\nExample: <b>1</b>"), style, shownTitle}}));
    QVERIFY(!QApplication::activeModalWidget());
}

void TestNotice::handlerAnswersAndEveryNoticeIsRecorded()
{
    QList<NoticeRecord> handled;
    // The outer notice makes the size 1 and raises the nested one, which re-enters this handler,
    // makes the size 2 and stops there. Without the size test it would recurse without end.
    NoticeLog::setHandler([&handled](const NoticeRecord &record) {
        handled.append(record);
        // A notice raised while another is open, as a title change during a notice can.
        if (handled.size() == 1)
            Notice(nullptr, QStringLiteral("nested"), 64);
    });
    Notice(nullptr, QStringLiteral("outer"), 48, QStringLiteral("OOps"));
    const QList<NoticeRecord> expected{{QStringLiteral("outer"), 48, QStringLiteral("OOps")},
                                       {QStringLiteral("nested"), 64, QStringLiteral("Koratel")}};
    QCOMPARE(handled, expected);
    // The outer notice comes first, so it has to be recorded before its handler runs; recorded
    // afterwards, it would follow the nested one.
    QCOMPARE(NoticeLog::shown(), expected);
    QVERIFY(!QApplication::activeModalWidget());
}

void TestNotice::aboutPrompt_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QByteArray>("prompt");
    QTest::newRow("author set") << "Ada Tester"
                                << "ada@tester.invalid"
                                << QByteArray("Developed By\r\n==================\r\nAda Tester\r\nada@tester.invalid"
                                              "\r\n\r\nEnjoy ;-)");
    QTest::newRow("author empty") << ""
                                  << ""
                                  << QByteArray("Developed By\r\n==================\r\n\r\n\r\n\r\nEnjoy ;-)");
}

void TestNotice::aboutPrompt()
{
    QFETCH(QString, name);
    QFETCH(QString, email);
    QFETCH(QByteArray, prompt);

    Settings settings = testSettings();
    settings.AuthorName = name;
    settings.AuthorEmail = email;
    frmMain window(settings);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    SeenBox seen;
    answerRealBox(this, &seen);
    QTest::mouseClick(control<QPushButton>(window, "btnAbout"), Qt::LeftButton);

    QCOMPARE(NoticeLog::shown().size(), 1);
    const NoticeRecord about = NoticeLog::shown().constFirst();
    QCOMPARE(about.prompt.toUtf8(), prompt);
    // Heading, rule, name, address, blank line and closing line: an empty author still leaves its
    // two lines.
    QCOMPARE(about.prompt.split(QStringLiteral("\r\n")).size(), 6);
    QCOMPARE(about.style, 0);
    QCOMPARE(about.title, QStringLiteral("Koratel"));
    QCOMPARE(seen.title, QStringLiteral("Koratel"));
    QCOMPARE(int(seen.icon), int(QMessageBox::NoIcon));
    QCOMPARE(seen.text.toUtf8(), QByteArray(prompt).replace("\r\n", "\n"));
}

void TestNotice::aboutThroughItsAccessKey()
{
    WindowFixture fixture;
    QVERIFY(fixture.showActive());
    auto *about = fixture.find<QPushButton>("btnAbout");
    QCOMPARE(about->shortcut(), QKeySequence(Qt::ALT | Qt::Key_A));
    // The key goes to the sender box, not the button, so Alt+A has to work as a shortcut of the
    // active window.
    QTest::keyClick(fixture.find<QWidget>("txtSender"), Qt::Key_A, Qt::AltModifier);
    // An access key presses the button as a click would, after a short animation.
    QTRY_COMPARE(NoticeLog::shown().size(), 1);
    QVERIFY(NoticeLog::shown().constFirst().prompt.startsWith(QStringLiteral("Developed By\r\n")));
}

QTEST_MAIN(TestNotice)
#include "TestNotice.moc"
