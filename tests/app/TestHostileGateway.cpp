/*
 * Drives the real window through a send against a scripted server, then checks the notice, the
 * window and the server's request count. The helpers build Scripts, which answer a request on the
 * raw connection, and Setups, which install a gateway; a Setup is the first column of the table,
 * so each row brings its own server. sendEnds installs it, shortens the browser's limits, presses
 * Send and waits for a notice. The expected outcome turns on whether a submission reached the
 * server: a failure before that is NotSent, one after it MayHaveBeenSent.
 */
#include "support/ContentEncoding.h"
#include "support/MisbehavingServer.h"
#include "WindowFixture.h"

#include "gateway/BrowserHost.h"
#include "gateway/browser/WebBrowser.h"
#include "app/MessageTextBox.h"

#include <QLineEdit>
#include <QPushButton>


using namespace koratel;
using namespace koratel::test;
using namespace std::chrono_literals;

namespace {

const QString Sender = QStringLiteral("03001234567");
const QString Receiver = QStringLiteral("03331234567");
const QString Message = QStringLiteral("Kept\r\nas typed");

// Short limits for the window's browser, so that no row waits out the real ones; a send then ends
// within two deadlines, one for the send page and one for the answer.
constexpr auto Silence = 1000ms;
// Silence limits a gap in which nothing arrives, Deadline the whole load with its redirects. Data
// that keeps coming in small pieces passes the first and can still run into the second.
constexpr auto Deadline = 2500ms;
// Comes to 8 seconds: twice 2.5 for the two loads and 3 to spare for a slow machine.
constexpr auto Bound = 2 * Deadline + 3000ms;

const QByteArray Html = "Content-Type: text/html; charset=utf-8\r\n";
// The form carries the four fields uri, sender, smsto and smstext, and its action leads to the
// /submit script of goodGateway.
const QByteArray SendPage = "<!doctype html><title>Free SMS</title><form method=post action=/submit>"
                            "<input type=hidden name=uri><input name=sender><input name=smsto>"
                            "<textarea name=smstext></textarea></form>";

// The extra headers are appended as they are, so each of them must bring its own CR LF.
QByteArray page(QByteArrayView body, QByteArrayView headers = {})
{
    return MisbehavingServer::response(200, Html + headers.toByteArray(), body);
}

using Setup = std::function<void(MisbehavingServer &)>;
using Script = MisbehavingServer::Script;

// The bytes are captured by value, because the script runs long after the function that built the
// row has returned.
Script answer(QByteArray raw)
{
    return [raw](RawConnection &c, const HttpRequest &) { c.send(raw); };
}

// Keeps the connection open after the bytes. The browser then has to refuse the answer for what it
// contains, as no closed connection ends the load for it.
Script thenHold(QByteArray raw)
{
    return [raw](RawConnection &c, const HttpRequest &) {
        c.send(raw);
        c.hold();
    };
}

// A good gateway: the send page, a 303 after the post, "SMS Sent". Rows replace one of the three.
void goodGateway(MisbehavingServer &server)
{
    server.on("/send-free-sms", answer(page(SendPage)));
    server.on("/submit", answer(MisbehavingServer::response(303, "Location: /sent\r\n", "")));
    server.on("/sent", answer(page("<title>SMS Sent</title>")));
}

// The second on() for the same path takes the place of the first, so the rest of the gateway stays
// good and the row tests one fault.
Setup sendPage(Script script)
{
    return [script](MisbehavingServer &server) {
        goodGateway(server);
        server.on("/send-free-sms", script);
    };
}

Setup submission(Script script)
{
    return [script](MisbehavingServer &server) {
        goodGateway(server);
        server.on("/submit", script);
    };
}

Setup answerPage(Script script)
{
    return [script](MisbehavingServer &server) {
        goodGateway(server);
        server.on("/sent", script);
    };
}

} // namespace

// Lets QTest store a Setup in a data column and QFETCH take it out again.
Q_DECLARE_METATYPE(Setup)

// The whole window against gateways that misbehave on the wire. Whatever the gateway does, the
// program stays up, the send ends within its bound with a notice that says what happened, the
// boxes keep their text and the gateway sees at most one submission.
class TestHostileGateway final : public QObject
{
    Q_OBJECT

private slots:
    void sendEnds_data();
    void sendEnds();
    void nothingLoadsAfterTheSendEnds();
};

// The reason is a piece of text expected in the notice, empty for a delivered message. The posts
// column is the exact number of POST requests the server must have counted, which shows both a
// submission that went out too early and one that was repeated.
void TestHostileGateway::sendEnds_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("posts");

    // Before the submission: nothing went out.
    QTest::newRow("send page: reset") << sendPage([](RawConnection &c, const HttpRequest &) { c.reset(); })
                                      << Outcome::NotSent << QStringLiteral("broke off") << 0;
    QTest::newRow("send page: never answers") << sendPage([](RawConnection &c, const HttpRequest &) { c.hold(); })
                                              << Outcome::NotSent << QStringLiteral("sent nothing for 1 seconds") << 0;
    // Pieces of 8 bytes every 300 ms leave no silence of a second, so the transfer timeout does
    // not fire. The body's 177 bytes alone need more than 20 pieces, over 6 seconds, so the
    // deadline does.
    QTest::newRow("send page: headers trickle past the deadline")
        << sendPage([](RawConnection &c, const HttpRequest &) { c.trickle(page(SendPage), 8, 300ms); })
        << Outcome::NotSent << QStringLiteral("did not finish its answer within 2.5 seconds") << 0;
    // Six bytes of body arrive and the connection stays open. The refusal has to come from the
    // announced length, or the row would end with the notice about silence instead.
    QTest::newRow("send page: 2 GB length")
        << sendPage(thenHold("HTTP/1.1 200 OK\r\n" + Html + "Content-Length: 2000000000\r\n\r\n<form>"))
        << Outcome::NotSent << QStringLiteral("larger than the limit") << 0;
    // Blanks shrink to very little on the wire, so the limit has to count the decoded bytes and
    // not the received ones.
    QTest::newRow("send page: gzip bomb") << sendPage(answer(page(encodeRepeated("gzip", QByteArray(1024 * 1024, ' '), 64 * 1024 * 1024), "Content-Encoding: gzip\r\n")))
                                          << Outcome::NotSent << QStringLiteral("larger than the limit") << 0;
    // The ten bytes are a valid gzip header, so decoding starts and fails in the data behind it.
    // The explicit length is needed because the header holds zero bytes, at which a plain literal
    // would end.
    QTest::newRow("send page: broken gzip") << sendPage(
        answer(page(QByteArray("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + "not deflate", "Content-Encoding: gzip\r\n")))
                                            << Outcome::NotSent << QStringLiteral("cannot be decoded") << 0;
    // A chunk starts with its size in hexadecimal, and "zz" is no such number.
    QTest::newRow("send page: bad chunking")
        << sendPage(thenHold("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n<form>\r\n"))
        << Outcome::NotSent << QStringLiteral("chunked framing") << 0;
    QTest::newRow("send page: 1 MiB header line")
        << sendPage(thenHold(page(SendPage, "X-Big: " + QByteArray(1024 * 1024, 'x') + "\r\n"))) << Outcome::NotSent
        << QStringLiteral("headers too large") << 0;
    QTest::newRow("send page: garbage status line")
        << sendPage(thenHold("ICY 200 OK\r\n\r\n" + SendPage)) << Outcome::NotSent << QStringLiteral("not HTTP") << 0;
    // The page redirects to its own address, so the chain has no end but the browser's count of
    // redirects.
    QTest::newRow("send page: redirect loop")
        << sendPage(answer(MisbehavingServer::response(302, "Location: /send-free-sms\r\n", ""))) << Outcome::NotSent
        << QStringLiteral("redirected more than 20 times") << 0;
    // The redirect is refused for its scheme before anything is opened, and the send ends as for
    // any page that did not load.
    QTest::newRow("send page: redirect to file:")
        << sendPage(answer(MisbehavingServer::response(302, "Location: file:///etc/passwd\r\n", "")))
        << Outcome::NotSent << QStringLiteral("not a web address") << 0;
    // The form has all four fields, so its action is the one thing that can stop the send. It is
    // refused before a request is made, hence no posts.
    QTest::newRow("send page: form posts to javascript:")
        << sendPage(answer(page("<form method=post action='javascript:alert(1)'><input name=uri><input name=sender>"
                                "<input name=smsto><input name=smstext></form>")))
        << Outcome::NotSent << QStringLiteral("not a web address") << 0;

    // After it: the gateway has the message and did not confirm it.
    QTest::newRow("submission: closed without an answer")
        << submission([](RawConnection &c, const HttpRequest &) { c.close(); }) << Outcome::MayHaveBeenSent
        << QStringLiteral("closed the connection without an answer") << 1;
    // The same fault on the send page gives NotSent. Here the request had already arrived, so the
    // window must not claim that nothing went out.
    QTest::newRow("submission: reset") << submission([](RawConnection &c, const HttpRequest &) { c.reset(); })
                                       << Outcome::MayHaveBeenSent << QStringLiteral("broke off") << 1;
    QTest::newRow("submission: no answer")
        << submission([](RawConnection &c, const HttpRequest &) { c.hold(); }) << Outcome::MayHaveBeenSent
        << QStringLiteral("sent nothing for 1 seconds") << 1;
    // Each pause of 700 ms is shorter than the silence limit. The deadline spans the chain and
    // does not start again at a redirect: three of them take 2.1 seconds, and the fourth would
    // come at 2.8, past the 2.5 allowed.
    QTest::newRow("answer: slow redirects past the deadline") << answerPage([](RawConnection &c, const HttpRequest &) {
        if (c.pause(700ms))
            c.send(MisbehavingServer::response(302, "Location: /sent\r\n", ""));
    }) << Outcome::MayHaveBeenSent << QStringLiteral("did not finish its answer within 2.5 seconds")
                                                              << 1;
    // The body has the title of a confirmation, but the status decides first: a failed answer
    // confirms nothing.
    QTest::newRow("answer page: fails") << answerPage(
        answer(MisbehavingServer::response(502, Html, "<title>SMS Sent</title>")))
                                        << Outcome::MayHaveBeenSent << QStringLiteral("answered 502") << 1;
    // The header announces 400 bytes and 20 follow before the close, so the partial title must not
    // be taken for a confirmation.
    QTest::newRow("answer page: cut short") << answerPage([](RawConnection &c, const HttpRequest &) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n<title>SMS Sent</tit");
        c.close();
    }) << Outcome::MayHaveBeenSent << QStringLiteral("before its answer was complete")
                                            << 1;

    // Broken answers, each of them no page.
    QTest::newRow("answer page: two lengths")
        << answerPage(answer("HTTP/1.1 200 OK\r\n" + Html + "Content-Length: 23\r\nContent-Length: 9\r\n\r\n<title>SMS Sent</title>"))
        << Outcome::MayHaveBeenSent << QStringLiteral("two different lengths") << 1;
    // The same fault for each encoding, since each has its own way to notice a missing end.
    for (const char *encoding : {"gzip", "deflate", "br", "zstd"}) {
        // For gzip the last 8 bytes are the checksum and length behind the data. The whole title
        // can be unpacked without them, and the page must still be refused.
        const QByteArray packed = encodeContent(encoding, "<title>SMS Sent</title>" + QByteArray(4000, ' '));
        QTest::addRow("answer page: %s stream cut short", encoding)
            << answerPage(answer(page(packed.first(packed.size() - 8), "Content-Encoding: " + QByteArray(encoding) + "\r\n")))
            << Outcome::MayHaveBeenSent << QStringLiteral("cannot be decoded") << 1;
    }
    // Each block is 61 bytes, far below the limit, but 6000 of them make 366000. The limit of
    // 262144 therefore has to count interim answers together, and not start afresh with each one.
    QByteArray hints;
    for (int i = 0; i < 6000; ++i)
        hints += "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
    QTest::newRow("answer page: a flood of 103 blocks")
        << answerPage(answer(hints + page("<title>SMS Sent</title>"))) << Outcome::MayHaveBeenSent
        << QStringLiteral("headers larger than 262144 bytes") << 1;

    // Answers that load but do not confirm: the gateway has the message all the same.
    QTest::newRow("answer page: titled Error") << answerPage(answer(page("<title>Error</title>")))
                                               << Outcome::MayHaveBeenSent << QStringLiteral("\"Error\"") << 1;
    // The page loads without a fault, but there is no title to compare, and the notice says so.
    QTest::newRow("answer page: no title") << answerPage(answer(page("<p>Thank you")))
                                           << Outcome::MayHaveBeenSent << QStringLiteral("has no title") << 1;
    // A title element inside svg names the drawing and not the page, so its text must not count as
    // a confirmation.
    QTest::newRow("answer page: a title only in svg")
        << answerPage(answer(page("<svg><title>SMS Sent</title></svg>"))) << Outcome::MayHaveBeenSent
        << QStringLiteral("has no title") << 1;
    // 86400 seconds are a day, far past any bound of the send. The page is judged by the title it
    // has now, without waiting for the refresh.
    QTest::newRow("answer page: refresh after a day")
        << answerPage(answer(page("<title>Please wait</title><meta http-equiv=refresh content='86400; url=/sent'>")))
        << Outcome::MayHaveBeenSent << QStringLiteral("\"Please wait\"") << 1;
    // With a delay of 0 and no address the page would load itself again without end; the send
    // still has to finish with one notice.
    QTest::newRow("answer page: refreshes to itself")
        << answerPage(answer(page("<title>Please wait</title><meta http-equiv=refresh content=0>")))
        << Outcome::MayHaveBeenSent << QStringLiteral("\"Please wait\"") << 1;
    // The bytes would read as "SMS Sent" in ASCII. Since the charset is not decoded, they must not
    // be guessed at, and the page counts as having no title.
    QTest::newRow("answer page: a charset not decoded")
        << answerPage(answer(MisbehavingServer::response(200, "Content-Type: text/html; charset=iso-2022-kr\r\n",
                                                         "<title>SMS Sent</title>")))
        << Outcome::MayHaveBeenSent << QStringLiteral("no title") << 1;
    // In plain text the tags are mere characters, so no title is found although the body spells
    // one.
    QTest::newRow("answer page: text/plain") << answerPage(answer(MisbehavingServer::response(
        200, "Content-Type: text/plain\r\n", "<title>SMS Sent</title>")))
                                             << Outcome::MayHaveBeenSent << QStringLiteral("no title") << 1;

    // The submission moved: its data goes once more at most, and never back.
    QTest::newRow("submission: 307 to itself")
        << submission(answer(MisbehavingServer::response(307, "Location: /submit\r\n", ""))) << Outcome::MayHaveBeenSent
        << QStringLiteral("sent once more, to http://127.0.0.1:") << 1;
    // A 307 repeats the method and the data. The first post goes to /submit and the one repeat to
    // /submit2, whose redirect is not followed with the data, so /submit3 gets nothing and the
    // count stays at 2.
    QTest::newRow("submission: 307 from address to address") << Setup([](MisbehavingServer &server) {
        goodGateway(server);
        server.on("/submit", answer(MisbehavingServer::response(307, "Location: /submit2\r\n", "")));
        server.on("/submit2", answer(MisbehavingServer::response(307, "Location: /submit3\r\n", "")));
        server.on("/submit3", answer(MisbehavingServer::response(303, "Location: /sent\r\n", "")));
    }) << Outcome::MayHaveBeenSent << QStringLiteral("/submit3; it was not sent again")
                                                             << 2;
    // The repeat is spent on /submit2, so the way back to /submit is refused. Following it would
    // post the message there a second time.
    QTest::newRow("submission: 308 and back") << Setup([](MisbehavingServer &server) {
        goodGateway(server);
        server.on("/submit", answer(MisbehavingServer::response(308, "Location: /submit2\r\n", "")));
        server.on("/submit2", answer(MisbehavingServer::response(307, "Location: /submit\r\n", "")));
    }) << Outcome::MayHaveBeenSent << QStringLiteral("/submit; it was not sent again")
                                              << 2;
    // One repeat is allowed: both addresses see the POST, and the 303 then turns the request into
    // a GET for /sent, which confirms.
    QTest::newRow("submission: one 308, then the answer") << Setup([](MisbehavingServer &server) {
        goodGateway(server);
        server.on("/submit", answer(MisbehavingServer::response(308, "Location: /submit2\r\n", "")));
        server.on("/submit2", answer(MisbehavingServer::response(303, "Location: /sent\r\n", "")));
    }) << Outcome::Delivered << QString() << 2;

    // Gateways that are odd but answer.
    QTest::newRow("answer page: arrives slowly but steadily") << answerPage([](RawConnection &c, const HttpRequest &) {
        // The pieces come every 200 ms and the whole answer fits within the 2.5 second deadline. A
        // longer filler or a smaller piece would turn this row into a deadline failure.
        c.trickle(page("<title>SMS Sent</title>" + QByteArray(200, ' ')), 30, 200ms);
    }) << Outcome::Delivered << QString() << 1;
    // The lines add up to about 144000 bytes, below the header limit of 262144, so their number
    // alone must not make the page fail.
    QByteArray cookies;
    for (int i = 0; i < 5000; ++i)
        cookies += "Set-Cookie: c" + QByteArray::number(i) + "=x; Path=/\r\n";
    QTest::newRow("send page: 5000 Set-Cookie lines")
        << sendPage(answer(page(SendPage, cookies))) << Outcome::Delivered << QString() << 1;
}

void TestHostileGateway::sendEnds()
{
    QFETCH(Setup, setup);
    QFETCH(Outcome, outcome);
    QFETCH(QString, reason);
    QFETCH(int, posts);

    // Declared before the window, so that it outlives the window and its browser.
    MisbehavingServer server;
    setup(server);
    QVERIFY(server.start());
    Settings settings = testSettings();
    settings.GatewayUrl = server.urlString("/send-free-sms");
    WindowFixture w(settings);
    WebBrowser &browser = w.find<BrowserHost>("wb")->engine();
    // The send page is requested when Send is pressed, not when the window opens, so limits set
    // here hold for both loads of the send.
    browser.setTransferTimeout(Silence);
    browser.setNavigationDeadline(Deadline);
    QVERIFY(w.showActive());
    w.find<QLineEdit>("txtSender")->setText(Sender);
    w.find<QLineEdit>("txtReceiver")->setText(Receiver);
    w.find<MessageTextBox>("txtMsg")->setText(Message);

    QTest::mouseClick(w.find<QPushButton>("btnSend"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!NoticeLog::shown().isEmpty(), int(std::chrono::milliseconds(Bound).count()));

    const QString prompt = NoticeLog::shown().first().prompt;
    // Empty when the notice fits the expected outcome, reason and receiver; otherwise it describes
    // the difference and becomes the failure message.
    const QString wrong = wrongOutcome(prompt, outcome, reason, Receiver);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

    // Still alive and ready for the next send, with what was typed.
    QVERIFY(w.window->isVisible());
    QVERIFY(w.find<QPushButton>("btnSend")->isEnabled());
    QCOMPARE(w.window->windowTitle(), QStringLiteral("Koratel"));
    QCOMPARE(w.find<QLineEdit>("txtSender")->text(), Sender);
    QCOMPARE(w.find<QLineEdit>("txtReceiver")->text(), Receiver);
    QCOMPARE(w.find<MessageTextBox>("txtMsg")->text(), Message);
    // Compared exactly: a submission repeated behind the notice would show as one POST too many.
    QCOMPARE(server.requestCount("POST"), posts);
    QCOMPARE(NoticeLog::shown().size(), 1);
}

// A send page without a form that refreshes at once: the send ends with its notice, and its page is
// not loaded again behind it.
void TestHostileGateway::nothingLoadsAfterTheSendEnds()
{
    MisbehavingServer server;
    goodGateway(server);
    // The page gives the send two reasons to go on: no form to fill in, and a refresh that is due
    // at once.
    server.on("/send-free-sms", answer(page("<title>Down</title><meta http-equiv=refresh content=0>")));
    QVERIFY(server.start());
    Settings settings = testSettings();
    settings.GatewayUrl = server.urlString("/send-free-sms");
    WindowFixture w(settings);
    QVERIFY(w.showActive());
    w.find<QLineEdit>("txtSender")->setText(Sender);
    w.find<QLineEdit>("txtReceiver")->setText(Receiver);
    w.find<MessageTextBox>("txtMsg")->setText(Message);
    QTest::mouseClick(w.find<QPushButton>("btnSend"), Qt::LeftButton);
    QTRY_COMPARE(NoticeLog::shown().size(), 1);
    QVERIFY(NoticeLog::shown().first().prompt.contains(QStringLiteral("The page has no form.")));

    // The next send's page is the next request the gateway sees.
    server.on("/send-free-sms", answer(page(SendPage)));
    // The good page has to be in place before this click, which loads the send page anew. The
    // window is the same one, so a refresh left over from the first send would still have its
    // chance to run.
    QTest::mouseClick(w.find<QPushButton>("btnSend"), Qt::LeftButton);
    QTRY_COMPARE(NoticeLog::shown().size(), 2);
    const QList<HttpRequest> requests = server.requests();
    // The failed send makes one request, the good one three: the send page, the POST and /sent. A
    // refresh of the first page would make it five and push the POST back from index 2.
    QCOMPARE(requests.size(), 4);
    QCOMPARE(requests[1].path(), QByteArray("/send-free-sms"));
    QCOMPARE(requests[2].method, QByteArray("POST"));
}

QTEST_MAIN(TestHostileGateway)
#include "TestHostileGateway.moc"
