// The reference gateway's web site, through the real binary: the send page, the forgery check,
// the checks of a message, the redirect to the result page, one message per form, the size cap,
// media types, the rate limit and the log.
#include "support/gateway/FormClient.h"
#include "support/gateway/GatewayProcess.h"
#include "support/gateway/RawHttpClient.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QUrlQuery>

using namespace koratel::test;

namespace {

const QString Sender = QStringLiteral("03001234567");
const QString Receiver = QStringLiteral("03007654321");

// Builds the posted fields without csrf_token. The token is left to the caller, so a test can add
// a good one, swap it or omit it; submitFirstForm() gets these values together with the page that
// holds the token.
FormValues message(const QString &sender, const QString &receiver, const QString &text)
{
    return {{QStringLiteral("uri"), QString()},
            {QStringLiteral("sender"), sender},
            {QStringLiteral("smsto"), receiver},
            {QStringLiteral("smstext"), text}};
}

// Reads the token from the hidden csrf_token field of the page's first form. A page without a
// form, or a form without that field, gives an empty string instead of a failure, which is why
// sendPage() checks for non-empty before it compares two tokens.
QString tokenOf(const WebPage &page)
{
    const auto form = page.firstForm();
    const auto *field = form ? form->field(QStringLiteral("csrf_token")) : nullptr;
    return field ? field->value : QString();
}

} // namespace

// Drives a running gateway over HTTP and compares two views of each send: the answer the browser
// gets and the messages in the gateway's outbox. Most slots share m_gateway, whose outbox keeps
// growing from slot to slot, so they note its size first and check the difference. Slots that need
// other options, or a log of their own, start a separate GatewayProcess. FormClient plays a
// browser with its own cookies; RawHttpClient is used where the exact bytes, the framing or the
// source address matter.
class TestGatewaySite final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this slot before the others. The slots ending in _data are not tests
    // themselves: each supplies the rows for the slot of the same name.
    void initTestCase();

    void sendPage();
    void unknownPath();
    void forgery_data();
    void forgery();
    void validation_data();
    void validation();
    void malformedForm_data();
    void malformedForm();
    void resultPage();
    void concurrentSends();
    void sameFormTwice_data();
    void sameFormTwice();
    void sizeCap_data();
    void sizeCap();
    void mediaTypes_data();
    void mediaTypes();
    void rateLimit();
    void replaysTakeNoSlot();
    void logLines();

private:
    // Shared by the slots that need no options of their own. Since messages are not cleared
    // between slots or rows, an absolute count on its outbox would depend on which tests ran
    // before.
    GatewayProcess m_gateway;
};

void TestGatewaySite::initTestCase()
{
    // A limit of 0 keeps the rate limit out of the way: the slots on this gateway send far more
    // from one address than the limit of 2 used in rateLimit() would let through, 24 of them in
    // concurrentSends() alone.
    QVERIFY2(m_gateway.start({QStringLiteral("--rate-limit"), QStringLiteral("0")}), qPrintable(m_gateway.errorString()));
}

void TestGatewaySite::sendPage()
{
    FormClient client;
    const WebPage page = client.get(m_gateway.url());
    QCOMPARE(page.status, 200);
    QCOMPARE(page.header("Content-Type"), QByteArray("text/html; charset=utf-8"));
    QVERIFY(page.body.contains("<meta charset=\"utf-8\">"));
    QVERIFY2(page.title().contains(QStringLiteral("Koratel Reference Gateway")), qPrintable(page.title()));

    const auto form = page.firstForm();
    QVERIFY(form);
    QCOMPARE(form->method, QStringLiteral("post"));
    // The action is resolved against the page's own address, so a relative and an absolute action
    // both pass as long as they lead back to the send page.
    QCOMPARE(page.url.resolved(QUrl(form->action)), m_gateway.url());
    // The type column is empty for the textarea because that element has no type attribute. The
    // loop names the missing field on failure, since it passes want.name as the message.
    const struct
    {
        const char *name;
        const char *tag;
        const char *type;
    } expected[] = {{"uri", "input", "hidden"},
                    {"sender", "input", "text"},
                    {"smsto", "input", "text"},
                    {"smstext", "textarea", ""},
                    {"csrf_token", "input", "hidden"}};
    for (const auto &want : expected) {
        const auto *field = form->field(QString::fromLatin1(want.name));
        QVERIFY2(field, want.name);
        QCOMPARE(field->tag, QString::fromLatin1(want.tag));
        QCOMPARE(field->type, QString::fromLatin1(want.type));
    }
    QVERIFY(form->field(QStringLiteral("uri"))->value.isEmpty());
    const QString token = tokenOf(page);
    // The token has three parts joined by dots: 32 lower-case hex digits, a decimal number and 64
    // hex digits. The forgery test depends on this shape when it changes the character at index
    // 10, which falls in the first part.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}\\.\\d+\\.[0-9a-f]{64}$")).match(token).hasMatch(),
             qPrintable(token));

    // Exactly one cookie may be set. HttpOnly keeps it from page scripts, and SameSite=Strict
    // keeps the browser from sending it with requests that start on another site.
    const auto cookies = QNetworkCookie::parseCookies(page.header("Set-Cookie"));
    QCOMPARE(cookies.size(), 1);
    QCOMPARE(cookies.first().name(), QByteArray("koratel_session"));
    QVERIFY(cookies.first().isHttpOnly());
    QCOMPARE(cookies.first().sameSitePolicy(), QNetworkCookie::SameSite::Strict);
    QCOMPARE(cookies.first().path(), QStringLiteral("/"));

    // The same browser keeps its session; each page is a form of its own; another browser gets
    // its own session.
    const WebPage again = client.get(m_gateway.url());
    QVERIFY(!tokenOf(again).isEmpty());
    QVERIFY(tokenOf(again) != token);
    // The cookie is set on the first page of a session and not again on the next. Code that needs
    // it, such as mediaTypes(), must therefore keep the answer to the first GET.
    QVERIFY(again.header("Set-Cookie").isEmpty());
    FormClient other;
    const WebPage otherPage = other.get(m_gateway.url());
    QVERIFY(!tokenOf(otherPage).isEmpty());
    QVERIFY(tokenOf(otherPage) != token);
}

// The result path without a reference is answered like a path that does not exist, and its page
// must not carry the title that the other tests take as proof of a send.
void TestGatewaySite::unknownPath()
{
    FormClient client;
    const WebPage page = client.get(m_gateway.url(QStringLiteral("/sms-sent")));
    QCOMPARE(page.status, 404);
    QVERIFY(page.title() != QStringLiteral("SMS Sent"));
    QCOMPARE(client.get(m_gateway.url(QStringLiteral("/nowhere"))).status, 404);
}

// The ways in which forgery() spoils an otherwise valid post. The first two change who posts, the
// others change the token.
enum class Forgery {
    NoCookie,
    UnknownCookie,
    WrongToken,
    NoToken,
    OtherSessionsToken,
    OneDigitChanged
};

void TestGatewaySite::forgery_data()
{
    // The two reasons show which check refused the post. The cookie rows still carry a real token
    // issued to another browser and expect the session reason, so the session is judged before the
    // token.
    QTest::addColumn<Forgery>("forgery");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no cookie") << Forgery::NoCookie << QStringLiteral("session");
    QTest::newRow("unknown cookie") << Forgery::UnknownCookie << QStringLiteral("session");
    QTest::newRow("wrong token") << Forgery::WrongToken << QStringLiteral("not issued");
    QTest::newRow("no token") << Forgery::NoToken << QStringLiteral("not issued");
    QTest::newRow("token of another session") << Forgery::OtherSessionsToken << QStringLiteral("not issued");
    QTest::newRow("token with one digit changed") << Forgery::OneDigitChanged << QStringLiteral("not issued");
}

void TestGatewaySite::forgery()
{
    QFETCH(Forgery, forgery);
    QFETCH(QString, reason);
    const auto before = m_gateway.outboxMessages().size();

    FormClient client;
    const WebPage page = client.get(m_gateway.url());
    QString token = tokenOf(page);
    FormClient other;
    const QString otherToken = tokenOf(other.get(m_gateway.url()));
    // This browser never loads the send page, so it holds no cookie unless the test puts one in
    // its jar.
    FormClient stranger;

    FormClient *poster = &client;
    bool withToken = true;
    switch (forgery) {
    case Forgery::NoCookie:
        poster = &stranger;
        break;
    case Forgery::UnknownCookie: {
        poster = &stranger;
        // The cookie has the right name but a value that the gateway did not hand out. The token
        // posted with it is the genuine one of client, so the cookie is what is wrong.
        QNetworkCookie cookie("koratel_session", QByteArray(64, 'a'));
        stranger.network().cookieJar()->setCookiesFromUrl({cookie}, m_gateway.url());
        break;
    }
    case Forgery::WrongToken:
        token = QStringLiteral("forged");
        break;
    case Forgery::NoToken:
        withToken = false;
        break;
    case Forgery::OtherSessionsToken:
        // Both the cookie and the token were issued by the gateway, but to different sessions.
        // This fails if tokens are checked for being genuine without being tied to the session.
        token = otherToken;
        break;
    case Forgery::OneDigitChanged:
        // The replacement differs from the old digit and is still hex: 0 becomes 1, and anything
        // else, such as a or 7, becomes 0. The token keeps its valid shape, so a check of the
        // format alone would let it pass.
        token[10] = token[10] == u'0' ? u'1' : u'0';
        break;
    }
    FormValues values = message(Sender, Receiver, QStringLiteral("forged"));
    if (withToken)
        values.append({QStringLiteral("csrf_token"), token});
    const WebPage answer = poster->post(m_gateway.url(), FormClient::encodeForm(values));
    QCOMPARE(answer.status, 403);
    QCOMPARE(answer.title(), QStringLiteral("SMS Not Sent"));
    QVERIFY2(answer.reason().contains(reason), qPrintable(answer.reason()));
    // A refusal must also leave nothing behind: the page could say 403 while the message was
    // stored anyway.
    QCOMPARE(m_gateway.outboxMessages().size(), before);
}

// The limit is 125 characters, counted in UTF-16 units with a line break as two. The rows sit on
// both sides of that edge and, for the numbers, vary one property at a time from a valid number of
// eleven ASCII digits.
void TestGatewaySite::validation_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("receiver");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("refusal"); // empty: accepted

    // One character to the reader and four bytes in UTF-8, but two units in a QString. The length
    // rows below use it to tell these ways of counting apart.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    // Stays empty, and validation() takes an empty refusal as the sign that the message must go
    // through.
    const QString accepted;
    QTest::newRow("plain message") << Sender << Receiver << QStringLiteral("Hello there") << accepted;
    QTest::newRow("CR LF and non-ASCII text") << Sender << Receiver
                                              << QString::fromUtf8("Line one\r\nçà ü € \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 ")
            + emoji
                                              << accepted;
    QTest::newRow("blanks kept as typed") << Sender << Receiver << QStringLiteral("  hi \t ") << accepted;
    QTest::newRow("sender and receiver equal") << Sender << Sender << QStringLiteral("to myself") << accepted;
    QTest::newRow("125 characters") << Sender << Receiver << QString(125, u'x') << accepted;
    QTest::newRow("126 characters") << Sender << Receiver << QString(126, u'x') << QStringLiteral("126 characters");
    // 60 + 2 for CR LF + 63 = 125, just inside the limit. The next row has one more letter and
    // comes to 126.
    QTest::newRow("123 characters and a line break") << Sender << Receiver
                                                     << QString(60, u'x') + QStringLiteral("\r\n") + QString(63, u'y')
                                                     << accepted;
    QTest::newRow("124 characters and a line break") << Sender << Receiver
                                                     << QString(60, u'x') + QStringLiteral("\r\n") + QString(64, u'y')
                                                     << QStringLiteral("126 characters");
    // 124 letters and one LF would be 125 if counted as typed. The LF counts as a CR LF pair, so
    // the total is 126 and the message is refused.
    QTest::newRow("a lone LF counts two") << Sender << Receiver << QString(124, u'x') + QStringLiteral("\n")
                                          << QStringLiteral("126 characters");
    // These take 250 bytes in UTF-8, so a limit counted in bytes would refuse them.
    QTest::newRow("125 non-ASCII characters") << Sender << Receiver << QString(125, u'é') << accepted;
    // 62 emoji of two units plus one letter make 125. The 63 emoji of the next row make 126,
    // although a reader would count 63 characters.
    QTest::newRow("62 emoji and a letter") << Sender << Receiver << emoji.repeated(62) + QStringLiteral("a")
                                           << accepted;
    QTest::newRow("63 emoji") << Sender << Receiver << emoji.repeated(63) << QStringLiteral("126 characters");
    QTest::newRow("empty message") << Sender << Receiver << QString() << QStringLiteral("blank");
    QTest::newRow("message of spaces") << Sender << Receiver << QStringLiteral("   ") << QStringLiteral("blank");
    // Blank means empty or made of spaces. Breaks and tabs count as content, so a general trim of
    // white space before the check would break this row.
    QTest::newRow("line breaks and tabs are not blank") << Sender << Receiver << QStringLiteral("\r\n\t\r\n")
                                                        << accepted;
    QTest::newRow("empty sender") << QString() << Receiver << QStringLiteral("hi") << QStringLiteral("sender number");
    QTest::newRow("ten-digit sender") << QStringLiteral("0300123456") << Receiver << QStringLiteral("hi")
                                      << QStringLiteral("sender number");
    QTest::newRow("twelve-digit sender") << QStringLiteral("030012345678") << Receiver << QStringLiteral("hi")
                                         << QStringLiteral("sender number");
    QTest::newRow("sender with a letter") << QStringLiteral("0300123456a") << Receiver << QStringLiteral("hi")
                                          << QStringLiteral("sender number");
    // The space makes up for the missing digit, so the length is still eleven and a check of the
    // length alone would accept it. The letter and plus rows work the same way.
    QTest::newRow("sender with a leading space") << QStringLiteral(" 0300123456") << Receiver << QStringLiteral("hi")
                                                 << QStringLiteral("sender number");
    QTest::newRow("sender with a plus") << QStringLiteral("+0300123456") << Receiver << QStringLiteral("hi")
                                        << QStringLiteral("sender number");
    // Eleven times U+0663, which Unicode classes as a decimal digit. A test such as
    // QChar::isDigit() would accept it; the gateway must take 0 to 9 alone.
    QTest::newRow("sender of Arabic-Indic digits") << QString(11, QChar(0x0663)) << Receiver << QStringLiteral("hi")
                                                   << QStringLiteral("sender number");
    QTest::newRow("empty receiver") << Sender << QString() << QStringLiteral("hi") << QStringLiteral("receiver number");
    QTest::newRow("ten-digit receiver") << Sender << QStringLiteral("0300765432") << QStringLiteral("hi")
                                        << QStringLiteral("receiver number");
    // The refusal quotes the input between curly quotes. The reason is compared as readable text
    // with its angle brackets, while validation() checks that the raw body has no <b> tag, so the
    // two together prove the escaping.
    QTest::newRow("receiver with markup is shown escaped")
        << Sender << QStringLiteral("<b>0300</b>") << QStringLiteral("hi")
        << QStringLiteral("receiver number (\u201C<b>0300</b>\u201D)");
    // Both the sender and the text are wrong here. The refusal must name the sender, which fixes
    // the order of the checks.
    QTest::newRow("bad sender reported before bad text") << QStringLiteral("1") << Receiver << QString()
                                                         << QStringLiteral("sender number");
}

void TestGatewaySite::validation()
{
    QFETCH(QString, sender);
    QFETCH(QString, receiver);
    QFETCH(QString, text);
    QFETCH(QString, refusal);
    const auto before = m_gateway.outboxMessages();

    FormClient client;
    const WebPage page = client.get(m_gateway.url());
    // The values hold no token, so the one in the loaded page has to go along for the post to get
    // past the forgery check.
    const WebPage answer = client.submitFirstForm(page, message(sender, receiver, text));
    if (refusal.isEmpty()) {
        QCOMPARE(answer.status, 303);
        // The post itself is answered with a redirect, which is followed as a separate step so
        // that its status can be checked first.
        const WebPage result = client.follow(answer);
        QCOMPARE(result.title(), QStringLiteral("SMS Sent"));
        const auto after = m_gateway.outboxMessages();
        // Growth by exactly one is checked first, which makes last() the message just sent. The
        // fields are then compared unchanged, including CR LF, tabs and outer blanks.
        QCOMPARE(after.size(), before.size() + 1);
        QCOMPARE(after.last().sender, sender);
        QCOMPARE(after.last().receiver, receiver);
        QCOMPARE(after.last().text, text);
    } else {
        QCOMPARE(answer.status, 400);
        QCOMPARE(answer.title(), QStringLiteral("SMS Not Sent"));
        QVERIFY2(answer.reason().contains(refusal), qPrintable(answer.reason()));
        QVERIFY(!answer.body.contains("<b>"));
        QCOMPARE(m_gateway.outboxMessages().size(), before.size());
    }
}

void TestGatewaySite::malformedForm_data()
{
    QTest::addColumn<QByteArray>("body"); // TOKEN stands for the session's token
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");

    const QByteArray form = "application/x-www-form-urlencoded";
    // The byte FF cannot occur in UTF-8. The token is valid in the url-encoded rows, so the form
    // error is reached instead of a 403.
    QTest::newRow("text not UTF-8") << QByteArray("csrf_token=TOKEN&uri=&sender=03001234567&smsto=03007654321&smstext=%FFhi")
                                    << form << 400 << QStringLiteral("UTF-8");
    // The escape ends after one hex digit where two are needed.
    QTest::newRow("truncated percent escape") << QByteArray("csrf_token=TOKEN&sender=03001234567&smsto=03007654321&smstext=hi%2")
                                              << form << 400 << QStringLiteral("malformed");
    // A missing field is reported differently from an empty one: here the reason is that the form
    // lacks it, while an empty smstext is refused as blank.
    QTest::newRow("no message field") << QByteArray("csrf_token=TOKEN&uri=&sender=03001234567&smsto=03007654321")
                                      << form << 400 << QStringLiteral("lacks");
    // This body has no token at all and still expects 415 instead of 403, so the media type is
    // judged before the forgery check.
    QTest::newRow("sent as multipart") << QByteArray("--x\r\nContent-Disposition: form-data; name=\"smstext\"\r\n\r\nhi\r\n--x--\r\n")
                                       << QByteArray("multipart/form-data; boundary=x") << 415
                                       << QStringLiteral("x-www-form-urlencoded");
}

void TestGatewaySite::malformedForm()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(int, status);
    QFETCH(QString, reason);
    const auto before = m_gateway.outboxMessages().size();

    FormClient client;
    const QString token = tokenOf(client.get(m_gateway.url()));
    // The token consists of hex digits and dots, so it can be put into the encoded body without
    // escaping. In the multipart row there is no TOKEN and the body stays as it is.
    const WebPage answer = client.post(m_gateway.url(), body.replace("TOKEN", token.toLatin1()), contentType);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.title(), QStringLiteral("SMS Not Sent"));
    QVERIFY2(answer.reason().contains(reason), qPrintable(answer.reason()));
    QCOMPARE(m_gateway.outboxMessages().size(), before);
}

void TestGatewaySite::resultPage()
{
    FormClient client;
    const WebPage answer = client.submitFirstForm(client.get(m_gateway.url()), message(Sender, Receiver, QStringLiteral("result")));
    QCOMPARE(answer.status, 303);
    const QByteArray location = answer.header("Location");
    QVERIFY2(location.startsWith("/sms-sent?ref="), location.constData());
    // The redirect carries no titled page, so a client cannot take it for the result page.
    QVERIFY(answer.title().isEmpty());

    const WebPage result = client.follow(answer);
    QCOMPARE(result.status, 200);
    QCOMPARE(result.title(), QStringLiteral("SMS Sent"));
    QVERIFY(result.body.contains(Receiver.toLatin1()));
    const QUrlQuery query(QUrl(QString::fromLatin1(location)));
    const QString reference = query.queryItemValue(QStringLiteral("ref"));
    QVERIFY(!reference.isEmpty());
    QVERIFY(result.body.contains(reference.toLatin1()));
    // One reference runs through the whole send: it is in the redirect, on the result page and in
    // the outbox.
    QCOMPARE(m_gateway.outboxMessages().last().reference, reference);

    // The result belongs to the browser that sent it, and says only what was signed.
    FormClient stranger;
    // Loading the send page first gives the stranger a valid session. The 404 then comes from the
    // link belonging to another session, not from a missing cookie.
    stranger.get(m_gateway.url());
    const WebPage foreign = stranger.follow(answer);
    QCOMPARE(foreign.status, 404);
    QVERIFY(foreign.title() != QStringLiteral("SMS Sent"));
    QByteArray otherReceiver = location;
    // The receiver is part of the link. With it changed, the sender's own browser gets 404 too; if
    // the link did not contain the number, the replacement would do nothing and the page would
    // load with 200.
    otherReceiver.replace(Receiver.toLatin1(), "03110000000");
    QCOMPARE(client.get(m_gateway.url(QString::fromLatin1(otherReceiver))).status, 404);
    QCOMPARE(client.get(m_gateway.url(QStringLiteral("/sms-sent?ref=0123456789abcdef"))).status, 404);
}

void TestGatewaySite::concurrentSends()
{
    // One browser, many forms in flight at once: each is a message of its own.
    const auto before = m_gateway.outboxMessages().size();
    FormClient client;
    constexpr int Count = 24;
    QList<QNetworkReply *> replies;
    for (int i = 0; i < Count; ++i) {
        QNetworkRequest request(m_gateway.url());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        // Each round loads a new page for its token. With one token for all posts they would count
        // as repeats of a single form, and one message would be stored instead of 24.
        const FormValues values = message(Sender, Receiver, QStringLiteral("parallel %1").arg(i))
            + FormValues{{QStringLiteral("csrf_token"), tokenOf(client.get(m_gateway.url()))}};
        // Posting through the network manager returns a reply at once without waiting for the
        // answer, so the posts can overlap.
        replies.append(client.network().post(request, FormClient::encodeForm(values)));
    }
    for (QNetworkReply *reply : std::as_const(replies)) {
        // The macro keeps the event loop running while it waits, which lets the other replies make
        // progress as well.
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 15000);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 303);
        reply->deleteLater();
    }
    const auto stored = m_gateway.outboxMessages();
    QCOMPARE(stored.size(), before + Count);
    // The texts are collected in a set because overlapping posts may be stored in any order. A
    // message stored twice in place of another would leave fewer than 24 different texts.
    QSet<QString> texts;
    for (auto i = before; i < stored.size(); ++i)
        texts.insert(stored.at(i).text);
    QCOMPARE(texts.size(), Count);
}

// The rows cover a repeat that comes after the first answer and repeats that race with it, since a
// check that works for the first may still fail for the second.
void TestGatewaySite::sameFormTwice_data()
{
    QTest::addColumn<int>("atOnce");            // posts of the form in flight together
    QTest::addColumn<bool>("againAfterResult"); // and one more once the result page was seen
    QTest::newRow("browser resend after the result") << 1 << true;
    QTest::newRow("double click") << 2 << false;
    QTest::newRow("eight replays at once, then one more") << 8 << true;
}

void TestGatewaySite::sameFormTwice()
{
    QFETCH(int, atOnce);
    QFETCH(bool, againAfterResult);
    const auto before = m_gateway.outboxMessages().size();
    FormClient client;
    // Encoded once, so each post repeats the same bytes with the same token, as a browser does on
    // a resend.
    const QByteArray body = FormClient::encodeForm(message(Sender, Receiver, QStringLiteral("only once"))
                                                   + FormValues{{QStringLiteral("csrf_token"),
                                                                 tokenOf(client.get(m_gateway.url()))}});
    QList<QNetworkReply *> replies;
    for (int i = 0; i < atOnce; ++i) {
        QNetworkRequest request(m_gateway.url());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        replies.append(client.network().post(request, body));
    }
    // A set, so equal redirects collapse into one entry. In the last row nine posts are answered
    // with 303 and must leave one location and one stored message.
    QSet<QByteArray> locations;
    for (QNetworkReply *reply : std::as_const(replies)) {
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 15000);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 303);
        locations.insert(reply->rawHeader("Location"));
        reply->deleteLater();
    }
    // The result page is opened before the form is posted again, to show that viewing the result
    // does not free the token for another message.
    if (againAfterResult) {
        const WebPage first = client.get(m_gateway.url(QString::fromLatin1(*locations.begin())));
        QCOMPARE(first.title(), QStringLiteral("SMS Sent"));
        const WebPage again = client.post(m_gateway.url(), body);
        QCOMPARE(again.status, 303);
        locations.insert(again.header("Location"));
        QCOMPARE(client.follow(again).title(), QStringLiteral("SMS Sent"));
    }
    // Every answer is the first one's result page.
    QCOMPARE(locations.size(), 1);
    const auto stored = m_gateway.outboxMessages();
    QCOMPARE(stored.size(), before + 1);
    QVERIFY(locations.begin()->contains(stored.last().reference.toLatin1()));
}

void TestGatewaySite::sizeCap_data()
{
    QTest::addColumn<int>("cap");
    // At 1024 the body of 1025 bytes must be refused and the one of 1024 accepted; the other row
    // repeats this around 100000.
    QTest::newRow("small cap") << 1024;
    QTest::newRow("cap above the library's own buffer") << 100000;
}

void TestGatewaySite::sizeCap()
{
    QFETCH(int, cap);
    GatewayProcess gateway;
    QVERIFY2(gateway.start({QStringLiteral("--max-request-bytes"), QString::number(cap)}),
             qPrintable(gateway.errorString()));
    FormClient client;
    // Builds a valid form of exactly the given size. The 5 is the length of "&pad=": with fields
    // of 300 bytes and a size of 1024, 719 letters are added. The size must be larger than the
    // fields plus 5, or the body comes out longer than asked. Each call loads a page, so each body
    // has an unused token.
    const auto padded = [&](qsizetype size) {
        const QByteArray fields = FormClient::encodeForm(message(Sender, Receiver, QStringLiteral("capped"))
                                                         + FormValues{{QStringLiteral("csrf_token"),
                                                                       tokenOf(client.get(gateway.url()))}});
        return fields + "&pad=" + QByteArray(size - fields.size() - 5, 'p');
    };

    const WebPage tooLarge = client.post(gateway.url(), padded(cap + 1));
    QVERIFY2(tooLarge.status == 413, qPrintable(tooLarge.error + QString::fromUtf8(gateway.log())));
    QCOMPARE(tooLarge.title(), QStringLiteral("SMS Not Sent"));
    QVERIFY2(tooLarge.reason().contains(QStringLiteral("larger")), qPrintable(tooLarge.reason()));
    QVERIFY(gateway.outboxMessages().isEmpty());

    // Chunked, so the size shows only once the cap is passed: refused all the same.
    RawHttpClient raw;
    QVERIFY(raw.connectTo(gateway.port()));
    const QByteArray chunk = padded(cap + 1);
    // The chunk length is written in hex, as chunked encoding requires: 1025 bytes are announced
    // as 401. No cookie is sent, and the answer is still 413, so the size is judged before the
    // session.
    raw.write("POST /send-free-sms HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
              + QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n0\r\n\r\n");
    QCOMPARE(raw.readResponse().status, 413);
    QVERIFY(gateway.outboxMessages().isEmpty());

    // A body of exactly the cap is accepted, so the limit is inclusive. It also shows that the
    // gateway still serves after the two refusals and that the extra pad field does no harm.
    const WebPage atCap = client.post(gateway.url(), padded(cap));
    QCOMPARE(atCap.status, 303);
    QCOMPARE(gateway.outboxMessages().size(), 1);
}

// The type is matched without regard to case, outer spaces or parameters, but as a whole: a
// comparison of the start alone would accept the longer subtype.
void TestGatewaySite::mediaTypes_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("plain") << QByteArray("application/x-www-form-urlencoded") << true;
    QTest::newRow("any case") << QByteArray("Application/X-WWW-Form-URLEncoded") << true;
    QTest::newRow("with a charset") << QByteArray("application/x-www-form-urlencoded; charset=UTF-8") << true;
    QTest::newRow("spaces around") << QByteArray(" application/x-www-form-urlencoded ;charset=utf-8") << true;
    QTest::newRow("longer subtype") << QByteArray("application/x-www-form-urlencodedXYZ") << false;
    QTest::newRow("text") << QByteArray("text/plain") << false;
    // A null array, which makes mediaTypes() leave the header out altogether.
    QTest::newRow("none") << QByteArray() << false;
}

void TestGatewaySite::mediaTypes()
{
    QFETCH(QByteArray, contentType);
    QFETCH(bool, accepted);
    const auto before = m_gateway.outboxMessages().size();
    FormClient client;
    // Keeps the name=value part and drops the attributes after the first semicolon, which belong
    // in Set-Cookie but not in a Cookie header. It has to come from this first GET, since later
    // pages of the session do not set the cookie again.
    const QByteArray cookie = client.get(m_gateway.url()).header("Set-Cookie").split(';').first();
    // A raw socket sends the header exactly as the row spells it, and can send none.
    RawHttpClient raw;
    QVERIFY(raw.connectTo(m_gateway.port()));
    // The token comes from a second page of the same browser, so it still belongs to the session
    // whose cookie is sent.
    const QByteArray body = FormClient::encodeForm(message(Sender, Receiver, QStringLiteral("typed"))
                                                   + FormValues{{QStringLiteral("csrf_token"),
                                                                 tokenOf(client.get(m_gateway.url()))}});
    const QByteArray typeLine = contentType.isNull() ? QByteArray() : "Content-Type: " + contentType + "\r\n";
    raw.write(RawHttpClient::request("POST", "/send-free-sms", "Cookie: " + cookie + "\r\n" + typeLine, body));
    const RawResponse answer = raw.readResponse();
    QCOMPARE(answer.status, accepted ? 303 : 415);
    QCOMPARE(m_gateway.outboxMessages().size(), before + (accepted ? 1 : 0));
}

void TestGatewaySite::replaysTakeNoSlot()
{
    // Two messages a minute; the first is double-clicked (eight posts racing), then re-posted.
    GatewayProcess gateway;
    QVERIFY2(gateway.start({QStringLiteral("--rate-limit"), QStringLiteral("2")}), qPrintable(gateway.errorString()));
    FormClient client;
    const QByteArray body = FormClient::encodeForm(message(Sender, Receiver, QStringLiteral("clicked"))
                                                   + FormValues{{QStringLiteral("csrf_token"), tokenOf(client.get(gateway.url()))}});
    QList<QNetworkReply *> replies;
    for (int i = 0; i < 8; ++i) {
        QNetworkRequest request(gateway.url());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        replies.append(client.network().post(request, body));
    }
    for (QNetworkReply *reply : std::as_const(replies)) {
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 15000);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 303);
        reply->deleteLater();
    }
    // This is the ninth post of the same form. If repeats took slots, the limit of 2 would already
    // be used up and the second message below would be refused.
    QCOMPARE(client.post(gateway.url(), body).status, 303);
    // The second message of the minute still has its slot.
    QCOMPARE(client.send(gateway.url(), Sender, Receiver, QStringLiteral("second")).title(), QStringLiteral("SMS Sent"));
    QCOMPARE(client.send(gateway.url(), Sender, Receiver, QStringLiteral("third")).status, 429);
    QCOMPARE(gateway.outboxMessages().size(), 2);
}

void TestGatewaySite::rateLimit()
{
    GatewayProcess gateway;
    // Both slots are used up by one session with two different sender numbers, so what follows can
    // show what the limit is counted by.
    QVERIFY2(gateway.start({QStringLiteral("--rate-limit"), QStringLiteral("2")}), qPrintable(gateway.errorString()));
    FormClient client;
    const QString other = QStringLiteral("03110000000");
    QCOMPARE(client.send(gateway.url(), Sender, Receiver, QStringLiteral("one")).title(), QStringLiteral("SMS Sent"));
    QCOMPARE(client.send(gateway.url(), other, Receiver, QStringLiteral("two")).title(), QStringLiteral("SMS Sent"));

    // A third sender does not reset the session's limit.
    const WebPage third = client.send(gateway.url(), QStringLiteral("03220000000"), Receiver, QStringLiteral("three"));
    QCOMPARE(third.status, 429);
    QCOMPARE(third.title(), QStringLiteral("SMS Not Sent"));
    QVERIFY2(third.reason().contains(QStringLiteral("Too many")), qPrintable(third.reason()));
    // toInt() gives 0 for a missing or non-numeric header, so the range check below covers those
    // cases too.
    const int retryAfter = third.header("Retry-After").toInt();
    QVERIFY2(retryAfter >= 1 && retryAfter <= 60, third.header("Retry-After").constData());

    // Nor does a new session from the same address.
    FormClient fresh;
    // The cookie is new but the address is the same, so this session is refused on its first
    // message.
    QCOMPARE(fresh.send(gateway.url(), Sender, Receiver, QStringLiteral("four")).status, 429);

    // Someone at another address who names the limited sender's number is not held back by it.
    RawHttpClient elsewhere(QHostAddress(QStringLiteral("127.0.0.2")));
    QVERIFY(elsewhere.connectTo(gateway.port()));
    elsewhere.write(RawHttpClient::request("GET", "/send-free-sms"));
    const RawResponse page = elsewhere.readResponse();
    QCOMPARE(page.status, 200);
    // tokenOf() reads a WebPage, so the raw body is put into an otherwise empty one to have its
    // form parsed.
    WebPage form;
    form.body = page.body;
    const QByteArray body = FormClient::encodeForm(message(Sender, Receiver, QStringLiteral("five"))
                                                   + FormValues{{QStringLiteral("csrf_token"), tokenOf(form)}});
    // Sent on the connection that fetched the page, with that page's cookie and token, so both
    // come from one session.
    elsewhere.write(RawHttpClient::request("POST", "/send-free-sms",
                                           "Cookie: " + page.header("Set-Cookie").split(';').first()
                                               + "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                                           body));
    QCOMPARE(elsewhere.readResponse().status, 303);

    const auto stored = gateway.outboxMessages();
    // Messages one, two and five. The refused three and four must not appear.
    QCOMPARE(stored.size(), 3);
    QCOMPARE(stored.last().text, QStringLiteral("five"));
}

void TestGatewaySite::logLines()
{
    GatewayProcess gateway;
    QVERIFY2(gateway.start(), qPrintable(gateway.errorString()));
    FormClient client;
    const WebPage page = client.get(gateway.url());
    // A distinctive text, so that finding its first word in the log can mean nothing else. It is
    // sent both in the accepted post and in the refused one.
    const QString text = QStringLiteral("secret words for the log test");
    const WebPage answer = client.submitFirstForm(page, message(Sender, Receiver, text));
    QCOMPARE(answer.status, 303);
    client.follow(answer);
    // No token is added, so this post is refused with 403 although the browser's cookie is good.
    // It supplies the refused line.
    client.post(gateway.url(), FormClient::encodeForm(message(Sender, Receiver, text)));
    // A path that would end the line and forge another.
    RawHttpClient raw;
    QVERIFY(raw.connectTo(gateway.port()));
    // Decoded, the path holds a line feed followed by what looks like a complete log line for a
    // successful send.
    raw.write(RawHttpClient::request("GET", "/x%0A2026-01-01T00:00:00Z%20127.0.0.1%20POST%20/send-free-sms%20303%20sent"));
    QCOMPARE(raw.readResponse().status, 404);
    // The gateway is stopped before its log is read, so the counts are taken on a log that no
    // longer grows.
    QVERIFY(gateway.stop());

    const QByteArray log = gateway.log();
    const auto lines = log.split('\n');
    const auto requestLines = std::count_if(lines.begin(), lines.end(), [](const QByteArray &line) {
        return line.contains(" 127.0.0.1 GET ") || line.contains(" 127.0.0.1 POST ");
    });
    // The page, the accepted post, its result page, the refused post and the odd path make five.
    // If the line feed were written as it is, the forged line would be a sixth.
    QCOMPARE(requestLines, 5);
    // Catches the case that the count of lines misses: with the line feed escaped but the spaces
    // left alone, the forged text would sit inside a single line and this phrase would appear
    // twice.
    QCOMPARE(log.count(" POST /send-free-sms 303 sent"), 1);
    // The log must hold a backslash, an x and two hex digits for the line feed and for the space.
    QVERIFY2(log.contains(" GET /x\\x0a2026-01-01T00:00:00Z\\x20127.0.0.1"), log.constData());
    QVERIFY(log.contains(" POST /send-free-sms 303 sent"));
    QVERIFY(log.contains(" POST /send-free-sms 403 refused"));
    QVERIFY(!log.contains("secret"));
    // The token and the cookie value together would let a reader of the log post in this session,
    // so neither may be written.
    QVERIFY(!log.contains(tokenOf(page).toLatin1()));
    const auto cookie = QNetworkCookie::parseCookies(page.header("Set-Cookie")).first().value();
    QVERIFY(!log.contains(cookie));
}

// Runs the slots under a QCoreApplication: the network classes need its event loop, but no display
// is required.
QTEST_GUILESS_MAIN(TestGatewaySite)
#include "TestGatewaySite.moc"
