/*
 * Drives the main window against local servers: its browser speaks TLS to a relay, and the relay
 * passes requests to a plain HTTP gateway that records them. Each row picks the certificate, the
 * protocol, the form's action and the answer to the post. sends builds the servers from these,
 * points the settings at the secure address, fills the boxes, presses Send and waits for one
 * notice. It then checks the notice's wording, the message box and what the gateway received.
 * initTestCase has to make the certificates before the first row runs.
 */
#include "support/MisbehavingServer.h"
#include "support/RecordingHttpServer.h"
#include "support/TestCertificates.h"
#include "support/TlsRelay.h"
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

const QString Receiver = QStringLiteral("03331234567");

} // namespace

// Sends through an HTTPS gateway with good and bad certificates and handshakes, and through secure
// pages that would hand the message on in the clear. The certificates are made for the test, and
// the window's browser trusts the test's own authority only.
class TestSecureGateway final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sends_data();
    void sends();

private:
    // Made once in initTestCase; each row takes its pair and the authority from here.
    TestCertificates m_certificates;
};

void TestSecureGateway::initTestCase()
{
    QVERIFY2(m_certificates.make(), qPrintable(m_certificates.error()));
}

// The outcome follows from how far the message got. A refused handshake or a form refused before
// posting is NotSent with 0 posts; a redirect refused after the post is MayHaveBeenSent with 1, as
// the gateway already had the message. reason is a piece of the notice, not its whole text, and is
// empty for delivered messages.
void TestSecureGateway::sends_data()
{
    QTest::addColumn<QString>("certificate"); // "stall": a server that never says a word of TLS
    QTest::addColumn<bool>("oldProtocol");
    QTest::addColumn<QByteArray>("action");   // of the send page's form; PLAIN stands for the http gateway
    QTest::addColumn<QByteArray>("redirect"); // "STATUS LOCATION" answered to the post; empty: 303 to /sent
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("posts"); // that reached the gateway, through either door

    const QByteArray own = "/submit";
    QTest::newRow("trusted") << "trusted" << false << own << QByteArray() << Outcome::Delivered << QString() << 1;
    QTest::newRow("trusted through an intermediate")
        << "chain" << false << own << QByteArray() << Outcome::Delivered << QString() << 1;
    QTest::newRow("intermediate not sent") << "nochain" << false << own << QByteArray() << Outcome::NotSent
                                           << QStringLiteral("did not send the whole chain") << 0;
    QTest::newRow("untrusted issuer") << "other" << false << own << QByteArray() << Outcome::NotSent
                                      << QStringLiteral("issued by an authority this computer does not trust") << 0;
    QTest::newRow("self-signed") << "self" << false << own << QByteArray() << Outcome::NotSent
                                 << QStringLiteral("is self-signed") << 0;
    QTest::newRow("expired") << "expired" << false << own << QByteArray() << Outcome::NotSent
                             << QStringLiteral("has expired") << 0;
    QTest::newRow("wrong name") << "wrongname" << false << own << QByteArray() << Outcome::NotSent
                                << QStringLiteral("is made out to another name") << 0;
    QTest::newRow("common name only") << "cnonly" << false << own << QByteArray() << Outcome::NotSent
                                      << QStringLiteral("names its host only in the old common-name field") << 0;
    QTest::newRow("1024-bit key") << "weak" << false << own << QByteArray() << Outcome::NotSent
                                  << QStringLiteral("key too weak") << 0;
    QTest::newRow("old protocol") << "trusted" << true << own << QByteArray() << Outcome::NotSent
                                  << QStringLiteral("only an old version of the secure protocol") << 0;
    // The 0.8 seconds are the 800 ms transfer timeout set in sends; the two have to change
    // together.
    QTest::newRow("stalled handshake") << "stall" << false << own << QByteArray() << Outcome::NotSent
                                       << QStringLiteral("sent nothing for 0.8 seconds") << 0;
    QTest::newRow("asks for a client certificate")
        << "clientcert" << false << own << QByteArray() << Outcome::NotSent
        << QStringLiteral("asks for a client certificate, which Koratel does not have") << 0;
    // sends replaces PLAIN with the gateway's http address, so this form points past the relay, at
    // an unencrypted port.
    QTest::newRow("form posts to http") << "trusted" << false << QByteArray("PLAIN/clear") << QByteArray()
                                        << Outcome::NotSent << QStringLiteral("would send the message unencrypted")
                                        << 0;
    // The query of a GET form is the message: the notice names the address without it.
    QTest::newRow("GET form to http") << "trusted" << false << QByteArray("GET PLAIN/clear") << QByteArray()
                                      << Outcome::NotSent << QStringLiteral("/clear, although its page") << 0;
    // A 307 or 308 asks for the same method and body again, so following it would repeat the
    // message in the clear.
    QTest::newRow("307 of the post to http")
        << "trusted" << false << own << QByteArray("307 PLAIN/clear") << Outcome::MayHaveBeenSent
        << QStringLiteral("which is not encrypted") << 1;
    QTest::newRow("308 of the post to http")
        << "trusted" << false << own << QByteArray("308 PLAIN/clear") << Outcome::MayHaveBeenSent
        << QStringLiteral("which is not encrypted") << 1;
    // A 303 is followed with a GET that carries no body, so going on to http does not repeat the
    // message.
    QTest::newRow("303 after the post to http")
        << "trusted" << false << own << QByteArray("303 PLAIN/sent") << Outcome::Delivered << QString() << 1;
}

void TestSecureGateway::sends()
{
    QFETCH(QString, certificate);
    QFETCH(bool, oldProtocol);
    QFETCH(QByteArray, action);
    QFETCH(QByteArray, redirect);
    QFETCH(Outcome, outcome);
    QFETCH(QString, reason);
    QFETCH(int, posts);

    // The gateway itself speaks plain HTTP; the relay is its secure door.
    RecordingHttpServer gateway;
    QVERIFY(gateway.start());
    const QByteArray plain = "http://127.0.0.1:" + QByteArray::number(gateway.port());
    // An action of "GET PLAIN/clear" gives the method get and, once PLAIN is replaced and the
    // first four characters are cut, the address alone; "/submit" is left as it is and posted.
    action.replace("PLAIN", plain);
    const QByteArray method = action.startsWith("GET ") ? "get" : "post";
    if (method == "get")
        action.remove(0, 4);
    gateway.on("/send-free-sms",
               HttpResponse::html("<title>Free SMS</title><form method=" + method + " action='" + action
                                  + "'><input name=uri><input name=sender><input name=smsto>"
                                    "<textarea name=smstext></textarea></form>"));
    // "307 PLAIN/clear" is split by position: three digits of status, one space, then the
    // location, where PLAIN is replaced as above.
    if (redirect.isEmpty())
        gateway.on("/submit", HttpResponse::redirect(303, "/sent"));
    else
        gateway.on("/submit",
                   HttpResponse::redirect(redirect.left(3).toInt(), redirect.mid(4).replace("PLAIN", plain)));
    gateway.on("/sent", HttpResponse::html("<title>SMS Sent</title>"));

    // Names without a branch, among them clientcert and stall, get the trusted pair, so a new kind
    // of certificate needs its own branch here.
    const auto pair = [&]() -> TestCertificates::Pair {
        if (certificate == u"other")
            return m_certificates.otherIssuer();
        if (certificate == u"self")
            return m_certificates.selfSigned();
        if (certificate == u"expired")
            return m_certificates.expired();
        if (certificate == u"wrongname")
            return m_certificates.wrongName();
        if (certificate == u"cnonly")
            return m_certificates.commonNameOnly();
        if (certificate == u"weak")
            return m_certificates.weakKey();
        if (certificate == u"chain")
            return m_certificates.withIntermediate();
        if (certificate == u"nochain")
            return m_certificates.withoutIntermediate();
        return m_certificates.trusted();
    }();
    // The flags follow the row: old protocol, weak key, client certificate. The relay is started
    // only when the row is not stall.
    TlsRelay relay(gateway.port(), {pair.chain, pair.key, oldProtocol, certificate == u"weak", certificate == u"clientcert"});
    MisbehavingServer silent;
    // Takes the connection and sends nothing, so only the browser's timeout can end the handshake.
    silent.onConnect([](RawConnection &c) { c.hold(); });
    QString url;
    if (certificate == u"stall") {
        QVERIFY(silent.start());
        url = QStringLiteral("https://127.0.0.1:%1/send-free-sms").arg(silent.port());
    } else {
        QVERIFY(relay.start());
        url = relay.urlString(QStringLiteral("/send-free-sms"));
        // A host name, not an address: only names were ever matched against the common name.
        if (certificate == u"cnonly")
            url.replace(QStringLiteral("127.0.0.1"), QStringLiteral("localhost"));
    }

    Settings settings = testSettings();
    settings.GatewayUrl = url;
    WindowFixture w(settings);
    WebBrowser &browser = w.find<BrowserHost>("wb")->engine();
    // Authority and timeout must be in place before Send is clicked. The timeout also has to stay
    // well below the 10 seconds allowed for the notice.
    browser.setCertificateAuthorities(m_certificates.authority());
    browser.setTransferTimeout(800ms);
    QVERIFY(w.showActive());
    w.find<QLineEdit>("txtSender")->setText(QStringLiteral("03001234567"));
    w.find<QLineEdit>("txtReceiver")->setText(Receiver);
    w.find<MessageTextBox>("txtMsg")->setText(QStringLiteral("Hello"));
    QTest::mouseClick(w.find<QPushButton>("btnSend"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(NoticeLog::shown().size(), 1, 10000);

    const QString prompt = NoticeLog::shown().first().prompt;
    // An empty result means the notice fits the outcome and reason; otherwise the text says what
    // is wrong.
    const QString wrong = wrongOutcome(prompt, outcome, reason, Receiver);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    // No notice of a failure spells out what was typed.
    if (outcome != Outcome::Delivered)
        QVERIFY2(!prompt.contains(QStringLiteral("Hello")) && !prompt.contains(Receiver), qPrintable(prompt));
    // The message stays in its box whether or not it was delivered.
    QCOMPARE(w.find<MessageTextBox>("txtMsg")->text(), QStringLiteral("Hello"));

    // Only posts are counted, because the gateway also records the GET for the send page and,
    // after a 303, the one for /sent.
    int seen = 0;
    for (const HttpRequest &request : gateway.requests())
        seen += request.method == "POST";
    QCOMPARE(seen, posts);
    // Nothing went to the address in the clear.
    for (const HttpRequest &request : gateway.requests())
        QVERIFY(request.path() != "/clear");
}

QTEST_MAIN(TestSecureGateway)
#include "TestSecureGateway.moc"
