/*
 * Drives the send window through complete, failing, edited and aborted sends against a local
 * recording HTTP server, and compares what the window shows with what the server received. A
 * Gateway is started first and its URL put into the window's settings; a click then fetches the
 * send page, posts its form and waits for the answer page's title. NoticeLog records the window's
 * notices, and its handler lets a test look at the window while a notice is being shown. The title
 * tests need no server: they emit the browser's TitleChange themselves.
 */
#include "support/RecordingHttpServer.h"
#include "support/SendPages.h"
#include "WindowFixture.h"

#include "gateway/BrowserHost.h"
#include "gateway/browser/WebBrowser.h"
#include "app/MessageTextBox.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTimer>

using namespace koratel;
using namespace koratel::test;
using koratel::test::HttpRequest;
using koratel::test::HttpResponse;
using koratel::test::RecordingHttpServer;

namespace {

// Tests call start() first and then replace single routes with on(), so a test states only where
// its gateway differs from the good one.
struct Gateway
{
    RecordingHttpServer server;

    // A gateway that answers as a good one does: a page, a 303 after the post, "SMS Sent".
    bool start()
    {
        // The routes are in place before the server listens, so no request can meet an unanswered
        // path.
        serveGoodGateway(server);
        return server.start();
    }

    // The send page comes only once the test releases it: the window waits for it.
    void heldSendPage()
    {
        // Call this after start(), because it takes the place of the send page route set there.
        // The response stays with the server until release(), and heldCount() tells when a request
        // has reached it.
        HttpResponse page = HttpResponse::html(sendPage());
        page.held = true;
        server.on("/send-free-sms", page);
    }

    // The list grows over the whole life of the server, so a count covers all sends so far and not
    // just the latest.
    QList<HttpRequest> posts() const { return postsTo(server); }
};

// The URL is read from the server, so callers start it first. failedSends() also reads it before
// stopping the server, to keep an address where nobody answers.
Settings settingsFor(const RecordingHttpServer &server)
{
    Settings settings = testSettings();
    settings.GatewayUrl = server.urlString("/send-free-sms");
    return settings;
}

} // namespace

// QTest runs the private slots as test cases and calls a slot once for each row its _data partner
// adds.
class TestSend final : public QObject
{
    Q_OBJECT

private slots:
    void wholeSend();
    void failedSends_data();
    void failedSends();
    void editDuringWaitIsSent();
    void closeDuringWaitSubmitsNothing();
    void titleChanges_data();
    void titleChanges();
    void secondReportWhileNoticeOpen();

private:
    // The controls are looked up by object name, so renaming one in the window breaks these tests
    // at run time and not at compile time.
    struct Window : WindowFixture
    {
        using WindowFixture::WindowFixture;
        QLineEdit *sender() const { return find<QLineEdit>("txtSender"); }
        QLineEdit *receiver() const { return find<QLineEdit>("txtReceiver"); }
        MessageTextBox *message() const { return find<MessageTextBox>("txtMsg"); }
        QPushButton *send() const { return find<QPushButton>("btnSend"); }
        // The engine is returned by reference, which lets a test read its ReadyState and also emit
        // its signals in its place.
        WebBrowser &browser() const { return find<BrowserHost>("wb")->engine(); }
        // setText() sends no key events, so the text goes in without passing the window's key
        // filter. Tests that are about typing use keyClicks instead.
        void fill(const QString &from, const QString &to, const QString &text) const
        {
            sender()->setText(from);
            receiver()->setText(to);
            message()->setText(text);
        }
    };
};

// Sends the same message twice from one window. The second round shows that the first left nothing
// behind that blocks or spoils a later send.
void TestSend::wholeSend()
{
    Gateway gateway;
    QVERIFY(gateway.start());
    Window w(settingsFor(gateway.server));
    QVERIFY(w.showActive());

    QTest::keyClicks(w.sender(), Sender);
    QTest::keyClicks(w.receiver(), Receiver);
    w.message()->setFocus();
    QTest::keyClicks(w.message(), QStringLiteral("Hello"));
    // Return adds a line break in the message box. It reads back as CR LF in text() and leaves as
    // %0D%0A in the posted body.
    QTest::keyClick(w.message(), Qt::Key_Return);
    QTest::keyClicks(w.message(), QStringLiteral("World & more"));

    // The window's state as it was when the notice came up. It has to be copied at that moment,
    // because confirmed() changes once the notice is over.
    struct AtNotice
    {
        NoticeRecord notice;
        bool confirmed = true;
        bool sendEnabled = false;
        QString sendCaption;
        QString windowTitle;
    };
    QList<AtNotice> seen;
    // The handler runs inside the window's own notice call, so it sees the state between the end
    // of sending and the confirmation.
    NoticeLog::setHandler([&](const NoticeRecord &notice) {
        seen.append({notice, w.window->confirmed(), w.send()->isEnabled(), w.send()->text(), w.window->windowTitle()});
    });

    for (int round = 1; round <= 2; ++round) {
        QTest::mouseClick(w.send(), Qt::LeftButton);
        // No events are processed between the click and these checks, so the gateway's answer
        // cannot end the sending state before it is seen.
        QCOMPARE(w.send()->isEnabled(), false);
        QCOMPARE(w.send()->text(), QStringLiteral("Sending"));
        QCOMPARE(w.window->windowTitle(), QStringLiteral("Sending SMS....."));
        // In round 2 this was true from round 1, so the check shows that a new send takes the old
        // confirmation back.
        QVERIFY(!w.window->confirmed());

        QTRY_COMPARE(seen.size(), round);
        // The reference holds until the next append, which cannot come before the next click.
        const AtNotice &at = seen.last();
        QCOMPARE(at.notice.prompt, QStringLiteral("Message Delivered Successfully To: ") + Receiver);
        QCOMPARE(at.notice.style, 64);
        QCOMPARE(at.notice.title, QStringLiteral("Koratel"));
        // The window is out of the sending state before the notice, confirmed only after it.
        QVERIFY(!at.confirmed);
        QVERIFY(at.sendEnabled);
        QCOMPARE(at.sendCaption, QStringLiteral("Send"));
        QCOMPARE(at.windowTitle, QStringLiteral("Koratel"));
        // Control is back here only after the code that raised the notice has returned, so a flag
        // set behind the notice is already visible.
        QVERIFY(w.window->confirmed());

        // The boxes' texts, as typed, in their fields.
        const QList<HttpRequest> posts = gateway.posts();
        // One more post for each round: a click that submitted twice would give 2 in round 1.
        QCOMPARE(posts.size(), round);
        // Form encoding turns blanks into + and escapes the ampersand, so "World & more" becomes
        // World+%26+more. Left bare, the ampersand would start a new field.
        QCOMPARE(posts.last().body, QByteArray("uri=&token=t0k3n&sender=03001234567&smsto=03331234567"
                                               "&smstext=Hello%0D%0AWorld+%26+more"));
    }
    // A successful send does not clear the boxes, which is why round 2 can post the same body
    // without typing again.
    QCOMPARE(w.sender()->text(), Sender);
    QCOMPARE(w.message()->text(), QStringLiteral("Hello\r\nWorld & more"));
}

void TestSend::failedSends_data()
{
    QTest::addColumn<QByteArray>("page");   // the send page's body; empty: the route answers otherwise
    QTest::addColumn<int>("pageStatus");    // 0: nobody listens
    QTest::addColumn<QByteArray>("answer"); // the title of the answer page
    QTest::addColumn<int>("answerStatus");
    QTest::addColumn<int>("posts");
    QTest::addColumn<QString>("why");
    QTest::addColumn<bool>("mayHaveBeenSent"); // the submission left, so the notice may not say "not sent"

    // One of each kind of notice; every reason is the send's own test.
    const QByteArray page = sendPage();
    // Page status 0 makes the test stop the server, so the connection itself is refused and no
    // post can be counted.
    QTest::newRow("gateway down") << QByteArray() << 0 << QByteArray() << 0 << 0
                                  << QStringLiteral("refused the connection") << false;
    // The page loads with status 200 but has nothing to submit, so the send ends before any post.
    QTest::newRow("no form") << QByteArray("<title>Maintenance</title><p>Back soon.") << 200 << QByteArray() << 0 << 0
                             << QStringLiteral("The page has no form.") << false;
    // The title is the confirming one, yet the status 500 must still make it a failure. The post
    // has left by then, so the message may have been sent.
    QTest::newRow("answer 500") << page << 200 << QByteArray("SMS Sent") << 500 << 1
                                << QStringLiteral("The gateway answered 500") << true;
    // The status is good and the title even contains "Sent", but it is not the confirming title.
    QTest::newRow("answer titled otherwise") << page << 200 << QByteArray("SMS Not Sent") << 200 << 1
                                             << QStringLiteral("The gateway answered with the page \"SMS Not Sent\".") << true;
}

// Runs one failure for each row and checks the notice, the window's return to rest, the untouched
// boxes and the number of posts that left.
void TestSend::failedSends()
{
    QFETCH(QByteArray, page);
    QFETCH(int, pageStatus);
    QFETCH(QByteArray, answer);
    QFETCH(int, answerStatus);
    QFETCH(int, posts);
    QFETCH(QString, why);
    QFETCH(bool, mayHaveBeenSent);

    Gateway gateway;
    QVERIFY(gateway.start());
    HttpResponse pageResponse = HttpResponse::html(page);
    pageResponse.status = pageStatus;
    gateway.server.on("/send-free-sms", pageResponse);
    // This is the page that follows the post. The route taking the post stays as start() set it,
    // so the submission itself is still accepted.
    HttpResponse answerResponse = titled(answer);
    answerResponse.status = answerStatus;
    gateway.server.on("/sent", answerResponse);
    // Taken while the server still runs; the row with page status 0 stops it next, and the window
    // then finds nobody at this address.
    const Settings settings = settingsFor(gateway.server);
    if (pageStatus == 0)
        gateway.server.stop();

    Window w(settings);
    QVERIFY(w.showActive());
    w.fill(Sender, Receiver, QStringLiteral("Kept\r\nas typed"));
    QTest::mouseClick(w.send(), Qt::LeftButton);

    QTRY_COMPARE(NoticeLog::shown().size(), 1);
    const NoticeRecord notice = NoticeLog::shown().first();
    QCOMPARE(notice.style, 48);
    QCOMPARE(notice.title, QStringLiteral("Koratel"));
    // Once the form has been posted, a failure no longer proves that the gateway did nothing, so
    // the wording depends on how far the send got.
    const QString heading = mayHaveBeenSent
        ? QStringLiteral("The gateway received the message but did not confirm it, so it may have been sent.")
        : QStringLiteral("The message was not sent.\r\n\r\n");
    QVERIFY2(notice.prompt.startsWith(heading), qPrintable(notice.prompt));
    QVERIFY2(notice.prompt.contains(why), qPrintable(notice.prompt));

    QVERIFY(w.send()->isEnabled());
    // A failed send brings back the caption with its access key mark, while wholeSend() finds
    // plain "Send" after a confirmed one.
    QCOMPARE(w.send()->text(), QStringLiteral("&Send"));
    QCOMPARE(w.window->windowTitle(), QStringLiteral("Koratel"));
    QVERIFY(!w.window->confirmed());
    QCOMPARE(w.sender()->text(), Sender);
    QCOMPARE(w.receiver()->text(), Receiver);
    QCOMPARE(w.message()->text(), QStringLiteral("Kept\r\nas typed"));
    // 0 for the rows that fail before submitting and 1 for those that fail on the answer, so a
    // failed send is not retried.
    QCOMPARE(gateway.posts().size(), posts);

    // Nothing arrives late: once the browser has settled, one notice was all.
    QTRY_COMPARE(w.browser().ReadyState(), 4);
    QCOMPARE(NoticeLog::shown().size(), 1);
}

// Shows that the boxes are read when the send page has arrived and not at the click.
void TestSend::editDuringWaitIsSent()
{
    Gateway gateway;
    QVERIFY(gateway.start());
    gateway.heldSendPage();
    Window w(settingsFor(gateway.server));
    QVERIFY(w.showActive());
    w.fill(Sender, Receiver, QStringLiteral("First thought"));

    // Typed while the send page is on its way: the key filter still works, and the new text goes out.
    QTimer::singleShot(0, w.window.get(), [&w, &gateway] {
        // A failed check returns from the lambda only. The guard releases the page on that way out
        // too, since the click is still waiting for it.
        auto release = qScopeGuard([&gateway] { gateway.server.release(); });
        // Waits until the server holds the request, so the edits below surely fall within the
        // wait.
        QTRY_COMPARE(gateway.server.heldCount(), 1);
        QVERIFY(!w.send()->isEnabled());
        w.receiver()->setFocus();
        // Backspace makes 03331234567 into 0333123456; the filter then refuses the x and the 9
        // completes 03331234569.
        QTest::keyClick(w.receiver(), Qt::Key_Backspace);
        QTest::keyClicks(w.receiver(), QStringLiteral("x9"));
        w.message()->setFocus();
        // Selecting everything first makes the typed word replace the old text instead of adding
        // to it.
        QTest::keyClick(w.message(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(w.message(), QStringLiteral("Second"));
    });
    // The click's handler processes events while it waits for the page, so the lambda above runs
    // inside this call.
    QTest::mouseClick(w.send(), Qt::LeftButton);
    QTRY_COMPARE(NoticeLog::shown().size(), 1);
    QCOMPARE(NoticeLog::shown().first().prompt, QStringLiteral("Message Delivered Successfully To: 03331234569"));
    QCOMPARE(gateway.posts().size(), 1);
    QCOMPARE(gateway.posts().first().body,
             QByteArray("uri=&token=t0k3n&sender=03001234567&smsto=03331234569&smstext=Second"));
}

// Closes the window while its send page is still held, and shows that a late page cannot cause a
// submission.
void TestSend::closeDuringWaitSubmitsNothing()
{
    Gateway gateway;
    QVERIFY(gateway.start());
    gateway.heldSendPage();
    Window w(settingsFor(gateway.server));
    QVERIFY(w.showActive());
    w.fill(Sender, Receiver, QStringLiteral("Never sent"));

    QTimer::singleShot(0, w.window.get(), [&w, &gateway] {
        // Closing happens as the lambda ends, even when the check below fails, so the click cannot
        // wait on for a page nobody releases.
        auto close = qScopeGuard([&w] { w.window->close(); });
        QTRY_COMPARE(gateway.server.heldCount(), 1);
    });
    QTest::mouseClick(w.send(), Qt::LeftButton);
    // The click's handler gave up as soon as the window was gone, without waiting for the page.
    QVERIFY(w.window->isUnloaded());
    // The page had not finished loading, so the handler ended because of the closing and not
    // because the page came.
    QVERIFY(w.browser().ReadyState() != 4);
    // Released now, the page arrives with no one waiting for it: nothing is submitted.
    gateway.server.release();
    // The page must have loaded completely before the counts below mean anything; checked earlier,
    // they would be zero in any case.
    QTRY_COMPARE(w.browser().ReadyState(), 4);
    QCOMPARE(gateway.posts().size(), 0);
    QCOMPARE(NoticeLog::shown().size(), 0);
}

void TestSend::titleChanges_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("confirms");
    // Which titles confirm is the send's own test.
    QTest::newRow("exact") << QStringLiteral("SMS Sent") << true;
    QTest::newRow("another page") << QStringLiteral("Free SMS") << false;
}

// Only the confirming title reaches the window's notice, and only once per send.
void TestSend::titleChanges()
{
    QFETCH(QString, title);
    QFETCH(bool, confirms);

    Window w;
    QVERIFY(w.showActive());
    w.receiver()->setText(QString());
    // The signal is handled within the emit, so the notice and the flag can be checked at once,
    // without waiting.
    emit w.browser().TitleChange(title);
    QCOMPARE(NoticeLog::shown().size(), confirms ? 1 : 0);
    QCOMPARE(w.window->confirmed(), confirms);
    if (confirms) {
        // An empty receiver box gives the fixed text alone.
        QCOMPARE(NoticeLog::shown().first().prompt, QStringLiteral("Message Delivered Successfully To: "));
        // The window is confirmed by now, so the same title again brings no second notice.
        emit w.browser().TitleChange(title);
        QCOMPARE(NoticeLog::shown().size(), 1);
    }
}

// Pins down that the window counts as confirmed only after its notice has closed: a report
// arriving before that gets a notice of its own, a later one does not.
void TestSend::secondReportWhileNoticeOpen()
{
    Window w;
    QVERIFY(w.showActive());
    w.receiver()->setText(Receiver);
    // The handler also runs for the notice it causes itself. The first report gives depth 1 and
    // emits again, the second gives depth 2 and stops, which makes two notices; without the count
    // it would go on without end.
    int depth = 0;
    NoticeLog::setHandler([&](const NoticeRecord &) {
        // The browser reports the title again while the first notice is still open.
        if (++depth == 1)
            emit w.browser().TitleChange(QStringLiteral("SMS Sent"));
    });
    emit w.browser().TitleChange(QStringLiteral("SMS Sent"));
    QCOMPARE(NoticeLog::shown().size(), 2);
    QVERIFY(w.window->confirmed());
    // Both notices are closed and the window is confirmed, so a third report adds nothing.
    emit w.browser().TitleChange(QStringLiteral("SMS Sent"));
    QCOMPARE(NoticeLog::shown().size(), 2);
}

QTEST_MAIN(TestSend)
#include "TestSend.moc"
