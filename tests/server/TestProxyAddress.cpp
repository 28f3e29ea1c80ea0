// The client behind trusted proxies: the right-most X-Forwarded-For hop that is no trusted proxy,
// never a hop a client could have written unless every proxy on the way is trusted; and the
// admin listener's ADDR:PORT.
#include "ProxyAddress.h"

#include <QTest>

#include <string>

using namespace koratel::server;

// Each test slot pairs with the _data slot of the same name: Qt Test calls that one first to fill
// a table, then runs the test once per row, and QFETCH reads the row's values by column name. The
// rows are plain text, so adding a case means adding a row, and the test bodies convert to and
// from std::string.
class TestProxyAddress final : public QObject
{
    Q_OBJECT

private slots:
    void forwardedClient_data();
    void forwardedClient();
    void hostPort_data();
    void hostPort();
};

void TestProxyAddress::forwardedClient_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("client");
    const QString proxy = QStringLiteral("10.0.0.1");
    QTest::newRow("untrusted peer: header ignored") << QStringLiteral("192.0.2.9") << QStringLiteral("203.0.113.5")
                                                    << QStringLiteral("192.0.2.9");
    QTest::newRow("trusted peer, one hop") << proxy << QStringLiteral("203.0.113.5") << QStringLiteral("203.0.113.5");
    QTest::newRow("forged hops left of the real one") << proxy << QStringLiteral("1.1.1.1, 2.2.2.2,203.0.113.5")
                                                      << QStringLiteral("203.0.113.5");
    QTest::newRow("a second trusted proxy is passed over") << proxy << QStringLiteral("1.1.1.1, 203.0.113.5, 10.0.0.2")
                                                           << QStringLiteral("203.0.113.5");
    // Both hops are in the trusted list, so no untrusted one stops the walk and it ends at the
    // left-most, 10.0.0.2.
    QTest::newRow("all hops trusted: the left-most") << proxy << QStringLiteral("10.0.0.2, 10.0.0.1")
                                                     << QStringLiteral("10.0.0.2");
    QTest::newRow("no header: the proxy itself") << proxy << QString() << proxy;
    // The valid address to the left of the unreadable hop must not be used; the result falls back
    // to the peer.
    QTest::newRow("garbage right-most hop: the proxy") << proxy << QStringLiteral("203.0.113.5, unknown") << proxy;
    QTest::newRow("garbage beyond a trusted hop: that hop") << proxy << QStringLiteral("bogus, 10.0.0.2")
                                                            << QStringLiteral("10.0.0.2");
    QTest::newRow("IPv6 hop, canonical form") << proxy << QStringLiteral("2001:DB8:0:0::1") << QStringLiteral("2001:db8::1");
    QTest::newRow("IPv4-mapped peer is the trusted proxy") << QStringLiteral("::ffff:10.0.0.1") << QStringLiteral("203.0.113.5")
                                                           << QStringLiteral("203.0.113.5");
    QTest::newRow("trusted IPv6 proxy") << QStringLiteral("::1") << QStringLiteral("203.0.113.5") << QStringLiteral("203.0.113.5");
}

void TestProxyAddress::forwardedClient()
{
    QFETCH(QString, peer);
    QFETCH(QString, header);
    QFETCH(QString, client);
    const std::vector<std::string> trusted{"10.0.0.1", "10.0.0.2", "::1"};
    // Qualified because the slot of the same name hides the namespace's function inside this
    // class.
    QCOMPARE(QString::fromStdString(koratel::server::forwardedClient(peer.toStdString(), header.toStdString(), trusted)),
             client);
}

void TestProxyAddress::hostPort_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host"); // empty: refused
    QTest::addColumn<int>("port");
    QTest::newRow("IPv4") << QStringLiteral("127.0.0.1:9100") << QStringLiteral("127.0.0.1") << 9100;
    QTest::newRow("bracketed IPv6") << QStringLiteral("[::1]:0") << QStringLiteral("::1") << 0;
    QTest::newRow("name") << QStringLiteral("localhost:80") << QStringLiteral("localhost") << 80;
    QTest::newRow("no port") << QStringLiteral("127.0.0.1") << QString() << 0;
    // Without brackets the port's colon cannot be told from the address's own.
    QTest::newRow("bare IPv6") << QStringLiteral("::1:80") << QString() << 0;
    // One above 65535, the highest port 16 bits can hold.
    QTest::newRow("port too large") << QStringLiteral("127.0.0.1:65536") << QString() << 0;
    QTest::newRow("no host") << QStringLiteral(":80") << QString() << 0;
}

void TestProxyAddress::hostPort()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    const auto split = splitHostPort(text.toStdString());
    // An empty host column expects no value at all, so the 0 in the port column of those rows is
    // never compared.
    QCOMPARE(split.has_value(), !host.isEmpty());
    if (split) {
        QCOMPARE(QString::fromStdString(split->first), host);
        QCOMPARE(split->second, port);
    }
}

QTEST_GUILESS_MAIN(TestProxyAddress)
#include "TestProxyAddress.moc"
