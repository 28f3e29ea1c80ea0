// The gateway's signed values: a form is accepted only as issued, to its own session, within its
// lifetime and under the same secret; a value signed for one purpose is never taken for another.
#include "SiteTokens.h"

#include <QTest>

#include <string>

using namespace koratel::server;
using namespace std::chrono_literals;

namespace {

// Two secrets of equal length and different content, so a refusal under OtherKey comes from the
// key itself and not from its size.
const Signer Key(std::string(64, 'k'));
const Signer OtherKey(std::string(64, 'o'));
// A fixed moment handed to both issuing and checking, so the age of a form in these tests doesn't
// depend on the real clock.
const SiteTokens::Clock::time_point Issued = SiteTokens::Clock::time_point(std::chrono::seconds(1'800'000'000));
// It has the 32 characters that sessionCookie() expects of a session, and starts with '0', so
// putting 'f' there in form() surely makes another session.
const std::string Session = "0123456789abcdef0123456789abcdef";

enum class Tamper {
    None,
    KeyChanged,
    IssuedEarlier,
    SignatureCut,
    OtherSession,
    OtherSecret,
    Empty,
    CookieAsForm
};

} // namespace

// QTest carries the table's values in QVariants, which need both types declared as metatypes
// before addColumn and QFETCH can use them.
Q_DECLARE_METATYPE(Tamper)
Q_DECLARE_METATYPE(SiteTokens::FormCheck)

class TestSiteTokens final : public QObject
{
    Q_OBJECT

private slots:
    // QTest runs the private slots as tests; a slot ending in _data isn't a test but fills the
    // table for the slot of the same name, which then runs once per row.
    void sessionCookie();
    void form_data();
    void form();
    void formLifetime_data();
    void formLifetime();
    void result();
};

void TestSiteTokens::sessionCookie()
{
    const SiteTokens tokens(Key, 24h);
    const std::string cookie = tokens.newSessionCookie();
    const auto session = tokens.sessionOf(cookie);
    QVERIFY(session);
    QCOMPARE(session->size(), std::size_t(32));
    QVERIFY(tokens.newSessionCookie() != cookie);
    // The fresh object shares nothing with tokens but the secret, so acceptance can't rest on a
    // list of cookies kept in memory.
    QVERIFY(SiteTokens(Key, 24h).sessionOf(cookie)); // another process, same secret
    QVERIFY(!SiteTokens(OtherKey, 24h).sessionOf(cookie));
    std::string forged = cookie;
    // The swap depends on the present character, because writing a fixed one would leave the
    // cookie unchanged whenever it already stood there.
    forged[0] = forged[0] == 'a' ? 'b' : 'a';
    QVERIFY(!tokens.sessionOf(forged));
    // Cut to the length of a bare session, the cookie must be refused: 32 characters without the
    // rest prove nothing.
    QVERIFY(!tokens.sessionOf(cookie.substr(0, 32)));
    QVERIFY(!tokens.sessionOf(""));
}

void TestSiteTokens::form_data()
{
    // The column names must match the variables fetched in form(), and each row must stream its
    // values in column order and with the same types.
    QTest::addColumn<Tamper>("tamper");
    QTest::addColumn<SiteTokens::FormCheck>("check");
    QTest::newRow("as issued") << Tamper::None << SiteTokens::FormCheck::Valid;
    QTest::newRow("another single-use key") << Tamper::KeyChanged << SiteTokens::FormCheck::Forged;
    QTest::newRow("issued time moved back") << Tamper::IssuedEarlier << SiteTokens::FormCheck::Forged;
    QTest::newRow("signature cut short") << Tamper::SignatureCut << SiteTokens::FormCheck::Forged;
    QTest::newRow("posted in another session") << Tamper::OtherSession << SiteTokens::FormCheck::Forged;
    QTest::newRow("another gateway's secret") << Tamper::OtherSecret << SiteTokens::FormCheck::Forged;
    QTest::newRow("empty") << Tamper::Empty << SiteTokens::FormCheck::Forged;
    QTest::newRow("a session cookie offered as a form") << Tamper::CookieAsForm << SiteTokens::FormCheck::Forged;
}

void TestSiteTokens::form()
{
    QFETCH(Tamper, tamper);
    QFETCH(SiteTokens::FormCheck, check);
    const SiteTokens tokens(Key, 24h);
    std::string token = tokens.formToken(Session, Issued);
    std::string session = Session;
    // Checking goes through a pointer so that one row can swap in the object with the other secret
    // while the token stays as issued.
    const SiteTokens *checker = &tokens;
    const SiteTokens other(OtherKey, 24h);
    switch (tamper) {
    case Tamper::None: break;
    // The first 32 characters are the key that checkForm() gives back, so index 0 alters the key
    // and leaves the rest as signed.
    case Tamper::KeyChanged: token[0] = token[0] == '0' ? '1' : '0'; break;
    // Index 33 lies past the 32 characters of the key; '1' becomes '0' and anything else becomes
    // '1', so the token differs in any case.
    case Tamper::IssuedEarlier: token[33] = token[33] == '1' ? '0' : '1'; break;
    case Tamper::SignatureCut: token.pop_back(); break;
    case Tamper::OtherSession: session[0] = 'f'; break;
    case Tamper::OtherSecret: checker = &other; break;
    case Tamper::Empty: token.clear(); break;
    // The cookie is signed with the very same secret, so it can be refused only for being
    // something other than a form.
    case Tamper::CookieAsForm: token = tokens.newSessionCookie(); break;
    }
    // One minute is far inside the 24 hours, so a row expecting Forged can't be refused for its
    // age.
    const auto form = checker->checkForm(session, token, Issued + 1min);
    QCOMPARE(form.check, check);
    if (check == SiteTokens::FormCheck::Valid) {
        QCOMPARE(form.key, token.substr(0, 32));
        // Each page is a form of its own.
        QVERIFY(tokens.checkForm(Session, tokens.formToken(Session, Issued), Issued).key != form.key);
    }
}

void TestSiteTokens::formLifetime_data()
{
    QTest::addColumn<int>("minutesLater");
    QTest::addColumn<SiteTokens::FormCheck>("check");
    QTest::newRow("just issued") << 0 << SiteTokens::FormCheck::Valid;
    // The limit itself still counts: 24 * 60 = 1440 minutes is valid, 1441 is expired.
    QTest::newRow("a day later, to the minute") << 24 * 60 << SiteTokens::FormCheck::Valid;
    QTest::newRow("a day and a minute later") << 24 * 60 + 1 << SiteTokens::FormCheck::Expired;
    // A negative age means the form was issued by a clock ahead of the checker's: 4 minutes are
    // tolerated, 60 are not.
    QTest::newRow("from a clock a little ahead") << -4 << SiteTokens::FormCheck::Valid;
    QTest::newRow("from an hour in the future") << -60 << SiteTokens::FormCheck::Expired;
}

void TestSiteTokens::formLifetime()
{
    QFETCH(int, minutesLater);
    QFETCH(SiteTokens::FormCheck, check);
    const SiteTokens tokens(Key, 24h);
    const std::string token = tokens.formToken(Session, Issued);
    QCOMPARE(tokens.checkForm(Session, token, Issued + std::chrono::minutes(minutesLater)).check, check);
}

void TestSiteTokens::result()
{
    const SiteTokens tokens(Key, 24h);
    // The checks below change one part at a time. The last moves a '0' from the front of the third
    // part to the end of the second: joined without a boundary, both pairs would give the same 27
    // characters, so the signature has to mark where a part ends.
    const std::string signature = tokens.resultSignature(Session, "00ff00ff00ff00ff", "03007654321");
    QVERIFY(tokens.checkResult(Session, "00ff00ff00ff00ff", "03007654321", signature));
    QVERIFY(!tokens.checkResult(Session, "00ff00ff00ff00ff", "03110000000", signature));
    QVERIFY(!tokens.checkResult(Session, "00ff00ff00ff00fe", "03007654321", signature));
    QVERIFY(!tokens.checkResult("ffffffffffffffffffffffffffffffff", "00ff00ff00ff00ff", "03007654321", signature));
    // Parts do not run into each other.
    QVERIFY(!tokens.checkResult(Session, "00ff00ff00ff00ff0", "3007654321", signature));
}

// The guiless main sets up a QCoreApplication, so the test needs no display. The moc file is
// included because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestSiteTokens)
#include "TestSiteTokens.moc"
