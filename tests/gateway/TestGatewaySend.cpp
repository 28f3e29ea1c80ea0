#include "gateway/GatewaySend.h"
#include "gateway/browser/WebBrowser.h"
#include "support/RecordingHttpServer.h"
#include "support/SendPages.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace koratel;
using namespace koratel::test;
using koratel::test::HttpRequest;
using koratel::test::HttpResponse;
using koratel::test::RecordingHttpServer;

namespace {

// One send on a browser of its own, against a gateway that answers as a good one does: a page, a
// 303 after the post, "SMS Sent".
struct Sending
{
    RecordingHttpServer server;
    WebBrowser browser;
    GatewaySend send{browser};
    QSignalSpy delivered{&send, &GatewaySend::delivered};
    QSignalSpy failed{&send, &GatewaySend::failed};
    QString message = QStringLiteral("Hello\r\nWorld & more");

    bool start()
    {
        serveGoodGateway(server);
        return server.start();
    }

    QString valueOf(GatewayField field) const
    {
        switch (field) {
        case GatewayField::Uri:
            return QString();
        case GatewayField::Sender:
            return Sender;
        case GatewayField::Smsto:
            return Receiver;
        case GatewayField::Smstext:
            return message;
        }
        Q_UNREACHABLE();
    }

    void run(const GatewaySend::Abandoned &abandoned = [] { return false; })
    {
        send.start(
            server.urlString("/send-free-sms"), [this](GatewayField field) { return valueOf(field); },
            abandoned);
    }
};

} // namespace

// The send without a window: what goes to the gateway, and how each way of ending is reported.
class TestGatewaySend final : public QObject
{
    Q_OBJECT

private slots:
    void delivered();
    void failed_data();
    void failed();
    void valuesReadAfterTheWait();
    void abandonedDuringWait();
    void titles_data();
    void titles();
};

void TestGatewaySend::delivered()
{
    Sending s;
    QVERIFY(s.start());
    for (int round = 1; round <= 2; ++round) {
        s.run();
        QVERIFY(s.send.isUnderWay());
        QTRY_COMPARE(s.delivered.size(), round);
        QVERIFY(!s.send.isUnderWay());
        QCOMPARE(s.failed.size(), 0);

        const QList<HttpRequest> posts = postsTo(s.server);
        QCOMPARE(posts.size(), round);
        const HttpRequest &post = posts.last();
        QCOMPARE(post.path(), QByteArray("/submit"));
        QCOMPARE(post.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(post.header("Cookie"), SessionCookie);
        // "uri" is emptied whatever the page put there; the message's line breaks go out as typed.
        QCOMPARE(post.body, QByteArray("uri=&token=t0k3n&sender=03001234567&smsto=03331234567"
                                       "&smstext=Hello%0D%0AWorld+%26+more"));
    }
    // Nothing more than page, post and answer, twice.
    QCOMPARE(s.server.requestCount(), 6);
    // Once delivered, the send is over: nothing that the browser reports later ends it again.
    QTRY_COMPARE(s.browser.ReadyState(), 4);
    QCOMPARE(s.failed.size(), 0);
}

void TestGatewaySend::failed_data()
{
    QTest::addColumn<QByteArray>("page");   // the send page's body
    QTest::addColumn<int>("pageStatus");    // 0: nobody listens
    QTest::addColumn<QByteArray>("answer"); // the title of the answer page
    QTest::addColumn<int>("answerStatus");
    QTest::addColumn<int>("posts");
    QTest::addColumn<QString>("why");
    QTest::addColumn<bool>("mayHaveBeenSent"); // the submission left

    const QByteArray page = sendPage();
    QTest::newRow("gateway down") << QByteArray() << 0 << QByteArray() << 0 << 0
                                  << QStringLiteral("refused the connection") << false;
    QTest::newRow("send page 500") << page << 500 << QByteArray() << 0 << 0
                                   << QStringLiteral("The gateway answered 500") << false;
    QTest::newRow("send page 404") << page << 404 << QByteArray() << 0 << 0
                                   << QStringLiteral("The gateway answered 404") << false;
    QTest::newRow("no form") << QByteArray("<title>Maintenance</title><p>Back soon.") << 200 << QByteArray() << 0 << 0
                             << QStringLiteral("The page has no form.") << false;
    QTest::newRow("first form lacks smsto")
        << sendPage("<input type=hidden name=uri><input name=sender><textarea name=smstext></textarea>") << 200
        << QByteArray() << 0 << 0 << QStringLiteral("The form has no field named \"smsto\".") << false;
    QTest::newRow("field that takes a file")
        << sendPage("<input name=uri><input name=sender><input name=smsto><input type=file name=smstext>") << 200
        << QByteArray() << 0 << 0 << QStringLiteral("smstext") << false;
    QTest::newRow("answer 500") << page << 200 << QByteArray("SMS Sent") << 500 << 1
                                << QStringLiteral("The gateway answered 500") << true;
    QTest::newRow("answer titled otherwise") << page << 200 << QByteArray("SMS Not Sent") << 200 << 1
                                             << QStringLiteral("The gateway answered with the page \"SMS Not Sent\".") << true;
    QTest::newRow("answer differs in case") << page << 200 << QByteArray("sms sent") << 200 << 1
                                            << QStringLiteral("\"sms sent\"") << true;
    QTest::newRow("answer without a title") << page << 200 << QByteArray("") << 200 << 1
                                            << QStringLiteral("a page that has no title") << true;
}

void TestGatewaySend::failed()
{
    QFETCH(QByteArray, page);
    QFETCH(int, pageStatus);
    QFETCH(QByteArray, answer);
    QFETCH(int, answerStatus);
    QFETCH(int, posts);
    QFETCH(QString, why);
    QFETCH(bool, mayHaveBeenSent);

    Sending s;
    QVERIFY(s.start());
    HttpResponse pageResponse = HttpResponse::html(page);
    pageResponse.status = pageStatus;
    s.server.on("/send-free-sms", pageResponse);
    HttpResponse answerResponse = titled(answer);
    answerResponse.status = answerStatus;
    s.server.on("/sent", answerResponse);
    if (pageStatus == 0)
        s.server.stop();

    s.run();
    QTRY_COMPARE(s.failed.size(), 1);
    const QString reason = s.failed[0][0].toString();
    QVERIFY2(reason.contains(why), qPrintable(reason));
    QCOMPARE(s.failed[0][1].toBool(), mayHaveBeenSent);
    QVERIFY(!s.send.isUnderWay());
    QCOMPARE(postsTo(s.server).size(), posts);

    // Nothing arrives late: once the browser has settled, one report was all.
    QTRY_COMPARE(s.browser.ReadyState(), 4);
    QCOMPARE(s.failed.size(), 1);
    QCOMPARE(s.delivered.size(), 0);
}

// The values are asked for once the page is in, each just before its own write.
void TestGatewaySend::valuesReadAfterTheWait()
{
    Sending s;
    QVERIFY(s.start());
    HttpResponse held = HttpResponse::html(sendPage());
    held.held = true;
    s.server.on("/send-free-sms", held);

    QList<GatewayField> asked;
    QTimer::singleShot(0, &s.send, [&s] {
        auto release = qScopeGuard([&s] { s.server.release(); });
        QTRY_COMPARE(s.server.heldCount(), 1);
        s.message = QString(); // emptied while the page is on its way
    });
    s.send.start(
        s.server.urlString("/send-free-sms"), [&](GatewayField field) {
        asked.append(field);
        return s.valueOf(field); }, [] { return false; });
    QCOMPARE(asked, (QList<GatewayField>{GatewayField::Uri, GatewayField::Sender, GatewayField::Smsto, GatewayField::Smstext}));
    QTRY_COMPARE(s.delivered.size(), 1);
    QCOMPARE(postsTo(s.server).first().body, QByteArray("uri=&token=t0k3n&sender=03001234567&smsto=03331234567&smstext="));
}

void TestGatewaySend::abandonedDuringWait()
{
    Sending s;
    QVERIFY(s.start());
    HttpResponse held = HttpResponse::html(sendPage());
    held.held = true;
    s.server.on("/send-free-sms", held);

    bool gone = false;
    QTimer::singleShot(0, &s.send, [&s, &gone] {
        auto leave = qScopeGuard([&gone] { gone = true; });
        QTRY_COMPARE(s.server.heldCount(), 1);
    });
    int asked = 0;
    s.send.start(
        s.server.urlString("/send-free-sms"), [&asked](GatewayField) {
        ++asked;
        return QString(); }, [&gone] { return gone; });
    // Given up at once, without waiting for the page.
    QVERIFY(!s.send.isUnderWay());
    QVERIFY(s.browser.ReadyState() != 4);
    // Released now, the page arrives with no one waiting for it: nothing is written or submitted.
    s.server.release();
    QTRY_COMPARE(s.browser.ReadyState(), 4);
    QCOMPARE(asked, 0);
    QCOMPARE(postsTo(s.server).size(), 0);
    QCOMPARE(s.failed.size(), 0);
    QCOMPARE(s.delivered.size(), 0);
}

void TestGatewaySend::titles_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("confirms");
    QTest::newRow("exact") << QStringLiteral("SMS Sent") << true;
    QTest::newRow("lower case") << QStringLiteral("sms sent") << false;
    QTest::newRow("leading blank") << QStringLiteral(" SMS Sent") << false;
    QTest::newRow("trailing blank") << QStringLiteral("SMS Sent ") << false;
    QTest::newRow("two blanks") << QStringLiteral("SMS  Sent") << false;
    QTest::newRow("another page") << QStringLiteral("Free SMS") << false;
}

// Every page's title is looked at, a send under way or not; only the exact one confirms, each time
// it is reported.
void TestGatewaySend::titles()
{
    QFETCH(QString, title);
    QFETCH(bool, confirms);

    WebBrowser browser;
    GatewaySend send(browser);
    QSignalSpy delivered(&send, &GatewaySend::delivered);
    QSignalSpy failed(&send, &GatewaySend::failed);
    emit browser.TitleChange(title);
    emit browser.TitleChange(title);
    QCOMPARE(delivered.size(), confirms ? 2 : 0);
    QCOMPARE(failed.size(), 0);
    QCOMPARE(GatewaySend::isDeliveredTitle(title), confirms);
}

QTEST_GUILESS_MAIN(TestGatewaySend)
#include "TestGatewaySend.moc"
