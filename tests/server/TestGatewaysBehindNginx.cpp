// The packaged nginx site, run by real nginx with TLS in front of two gateways on one PostgreSQL
// database: sends go through it to both gateways, and each gateway takes the client's address
// from the trusted proxy's header, never from what the client wrote there.
#include "support/TestCertificates.h"
#include "support/gateway/FormClient.h"
#include "support/gateway/GatewayProcess.h"
#include "support/gateway/PostgresProcess.h"

#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <memory>

using namespace koratel::test;

namespace {

// nginx connects to the gateways from this address, so that it differs from the client's.
const QString ProxyAddress = QStringLiteral("127.0.0.3");

// Port 0 lets the system pick an unused port. The server closes when the function returns, which
// leaves the number open for nginx to bind; 0 comes back if listening failed.
quint16 freePort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}

// The fields of a send without the csrf_token. send() appends that from the page it has just
// fetched, since a fixed value could not match.
FormValues message(const QString &text)
{
    return {{QStringLiteral("uri"), QString()},
            {QStringLiteral("sender"), QStringLiteral("03001234567")},
            {QStringLiteral("smsto"), QStringLiteral("03007654321")},
            {QStringLiteral("smstext"), text}};
}

} // namespace

// The two tests build on each other. Qt Test runs private slots in the order they are declared,
// and forgedHeaderGetsNoFreshAddress() relies on sendThroughProxy() having stored one message and
// used up one send of the limit.
class TestGatewaysBehindNginx final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void sendThroughProxy();
    void forgedHeaderGetsNoFreshAddress();

private:
    // One send from a browser of its own; `forwarded` goes in its own X-Forwarded-For header.
    WebPage send(const QString &text, const QByteArray &forwarded = {});

    // Members are destroyed in reverse order, so nginx goes before its directory, and the gateways
    // before the database they are connected to.
    PostgresProcess m_postgres;
    TestCertificates m_certificates;
    GatewayProcess m_gateways[2];
    QTemporaryDir m_nginxDir;
    QProcess m_nginx;
    // The TLS port of the site, 0 until initTestCase() has chosen one.
    quint16 m_port = 0;
};

void TestGatewaysBehindNginx::initTestCase()
{
    // With paths given, findExecutable() searches only those and not PATH, so nginx is found even
    // where a user's PATH leaves out /usr/sbin.
    const QString nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    if (nginx.isEmpty())
        QSKIP("nginx is not installed here");
    // A skip here, as with nginx above, skips both tests, since neither can run without the whole
    // set-up.
    if (const QString missing = PostgresProcess::missing(); !missing.isEmpty())
        QSKIP(qPrintable(QStringLiteral("PostgreSQL is not installed here (missing %1)").arg(missing)));
    QVERIFY2(m_postgres.start(), qPrintable(m_postgres.errorString()));
    QVERIFY2(m_certificates.make(), qPrintable(m_certificates.error()));
    // One secret file serves both gateways, because a form handed out by one has to be accepted by
    // the other.
    const QString secret = m_nginxDir.filePath(QStringLiteral("gateway-secret"));
    QFile secretFile(secret);
    QVERIFY(secretFile.open(QIODevice::WriteOnly));
    secretFile.write(QByteArray(40, 'n') + '\n');
    // Closing writes out what is still buffered, before the gateways read the file.
    secretFile.close();
    // Both gateways get the same arguments: one database as their outbox, ProxyAddress as the
    // trusted proxy, and a limit of 2 that the third send of this class runs into.
    for (GatewayProcess &gateway : m_gateways) {
        gateway.setEnvironment(m_postgres.environment());
        QVERIFY2(gateway.start({QStringLiteral("--outbox"), m_postgres.uri(), QStringLiteral("--secret-file"), secret,
                                QStringLiteral("--trusted-proxy"), ProxyAddress, QStringLiteral("--rate-limit"),
                                QStringLiteral("2")}),
                 qPrintable(gateway.errorString()));
    }

    // The shipped site with this machine's ports, certificate and upstreams.
    QFile example(QStringLiteral(KORATEL_NGINX_SITE));
    QVERIFY(example.open(QIODevice::ReadOnly));
    QString site = QString::fromUtf8(example.readAll());
    m_port = freePort();
    // Drops the IPv6 listeners whole: "listen [::]:443 ssl;" matches from "listen" to the
    // semicolon. Only the loopback listeners set below remain.
    site.replace(QRegularExpression(QStringLiteral("listen \\[::\\]:\\d+[^;]*;")), QString());
    site.replace(QStringLiteral("listen 443 ssl;"), QStringLiteral("listen 127.0.0.1:%1 ssl;").arg(m_port));
    site.replace(QStringLiteral("listen 80;"), QStringLiteral("listen 127.0.0.1:%1;").arg(freePort()));
    site.replace(QStringLiteral("server 127.0.0.1:8629"), QStringLiteral("server 127.0.0.1:%1").arg(m_gateways[0].port()));
    site.replace(QStringLiteral("server 127.0.0.1:8630"), QStringLiteral("server 127.0.0.1:%1").arg(m_gateways[1].port()));
    site.replace(QStringLiteral("/etc/ssl/certs/sms.example.net.pem"), m_certificates.trusted().chain);
    site.replace(QStringLiteral("/etc/ssl/private/sms.example.net.key"), m_certificates.trusted().key);
    site.replace(QStringLiteral("proxy_pass http://koratel_gateways;"),
                 QStringLiteral("proxy_pass http://koratel_gateways;\n        proxy_bind %1;").arg(ProxyAddress));
    QVERIFY(site.contains(QString::number(m_gateways[1].port())));
    const QString dir = m_nginxDir.path();
    QString config = QStringLiteral("pid %1/nginx.pid;\nerror_log %1/error.log;\n").arg(dir);
    // Started as root, nginx runs its workers as another user by default, and that user could not
    // enter the temporary directory, which is open to its owner only.
    if (::geteuid() == 0)
        config += QStringLiteral("user root;\n");
    // The site holds only what belongs inside an http block, so the rest is supplied here, with
    // each temporary path moved out of the system's directories. The site is added after arg(), so
    // a percent sign in it is not taken for a placeholder.
    config += QStringLiteral("events {}\nhttp {\naccess_log %1/access.log;\nclient_body_temp_path %1/body;\n"
                             "proxy_temp_path %1/proxy;\nfastcgi_temp_path %1/fastcgi;\nuwsgi_temp_path %1/uwsgi;\n"
                             "scgi_temp_path %1/scgi;\n")
                  .arg(dir)
        + site + QStringLiteral("\n}\n");
    QFile configFile(m_nginxDir.filePath(QStringLiteral("nginx.conf")));
    QVERIFY(configFile.open(QIODevice::WriteOnly));
    configFile.write(config.toUtf8());
    configFile.close();

    m_nginx.setStandardInputFile(QProcess::nullDevice());
    m_nginx.setStandardErrorFile(m_nginxDir.filePath(QStringLiteral("stderr.log")));
    // Runs in the child between fork and exec, so it has to be set before start(). If the test
    // process dies without cleaning up, the kernel sends nginx SIGTERM.
    m_nginx.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // "daemon off;" keeps nginx in the foreground. Otherwise the started process would fork and
    // exit, and m_nginx would no longer follow the real server.
    m_nginx.start(nginx, {QStringLiteral("-p"), dir, QStringLiteral("-c"), configFile.fileName(), QStringLiteral("-g"), QStringLiteral("daemon off;")});
    QVERIFY(m_nginx.waitForStarted());
    const auto listening = [this] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        return probe.waitForConnected(200);
    };
    // Also ends as soon as nginx exits, for example over a bad configuration, instead of waiting
    // out the 15 seconds; the next check tells the two cases apart.
    QTRY_VERIFY2_WITH_TIMEOUT(listening() || m_nginx.state() != QProcess::Running, "nginx listening", 15000);
    QVERIFY2(m_nginx.state() == QProcess::Running, m_nginx.readAllStandardError().constData());

    // Requests without a configuration of their own use the default one, so adding the test
    // authority here lets the clients verify the site's certificate.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(m_certificates.authority()));
    QSslConfiguration::setDefaultConfiguration(tls);
}

void TestGatewaysBehindNginx::cleanupTestCase()
{
    // Cleanup also runs after a skipped or failed set-up, when nginx may never have started. It
    // gets ten seconds to end on its own before it is killed.
    if (m_nginx.state() != QProcess::NotRunning) {
        m_nginx.terminate();
        if (!m_nginx.waitForFinished(10000))
            m_nginx.kill();
    }
}

// Fetches the form, posts it with its token and follows the redirect, three requests in all. The
// client is new each time, so no cookie carries over from an earlier send.
WebPage TestGatewaysBehindNginx::send(const QString &text, const QByteArray &forwarded)
{
    FormClient client;
    QUrl url(QStringLiteral("https://127.0.0.1/send-free-sms"));
    url.setPort(m_port);
    const WebPage page = client.get(url);
    const auto form = page.firstForm();
    if (!form || !form->field(QStringLiteral("csrf_token"))) {
        WebPage none;
        none.error = QStringLiteral("no form: %1 %2").arg(page.status).arg(page.error);
        return none;
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // Only the POST carries the forged header; the form before it and the result page after it are
    // fetched without one.
    if (!forwarded.isEmpty())
        request.setRawHeader("X-Forwarded-For", forwarded);
    QNetworkReply *reply = client.network().post(
        request,
        FormClient::encodeForm(message(text)
                               + FormValues{{QStringLiteral("csrf_token"), form->field(QStringLiteral("csrf_token"))->value}}));
    // Waits for the reply, at most 15 seconds. The isFinished() check avoids waiting for a signal
    // that has already been emitted. After a time-out there is no status attribute, so the status
    // is 0.
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    WebPage answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.headers = reply->rawHeaderPairs();
    answer.url = url;
    answer.error = reply->errorString();
    reply->deleteLater();
    // Only a stored send is answered with 303 and followed. Anything else, such as the 429 of the
    // rate limit, goes back to the caller as it came.
    if (answer.status != 303)
        return answer;
    return client.follow(answer);
}

void TestGatewaysBehindNginx::sendThroughProxy()
{
    const WebPage first = send(QStringLiteral("through nginx"));
    QVERIFY2(first.status == 200, qPrintable(first.error));
    QCOMPARE(first.title(), QStringLiteral("SMS Sent"));
    QVERIFY(first.url.scheme() == u"https");
    // Round robin over the upstream: each of the three requests of a send may meet either
    // gateway, and the form of one is taken by the other.
    const QByteArray logs = m_gateways[0].log() + m_gateways[1].log();
    QVERIFY2(m_gateways[0].log().contains(" 127.0.0.1 ") && m_gateways[1].log().contains(" 127.0.0.1 "), logs.constData());
    // The client as nginx saw it, never the proxy.
    QVERIFY2(logs.contains(" 127.0.0.1 POST /send-free-sms 303"), logs.constData());
    QVERIFY(!logs.contains(ProxyAddress.toLatin1()));
    // Asked of the second gateway, whichever one took the POST: both read the same database, so
    // there is exactly one message.
    const auto stored = m_gateways[1].outboxMessages();
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().text, QStringLiteral("through nginx"));
}

void TestGatewaysBehindNginx::forgedHeaderGetsNoFreshAddress()
{
    // One send of the limit's two is taken already; a client that claims to be elsewhere is still
    // counted as 127.0.0.1.
    const WebPage second = send(QStringLiteral("forged one"), "198.51.100.66");
    QCOMPARE(second.title(), QStringLiteral("SMS Sent"));
    // The third send in all, and so over the limit of 2. Had either forged address been believed,
    // this send would have counted as the first from a new client and gone through.
    const WebPage third = send(QStringLiteral("forged two"), "198.51.100.67, 203.0.113.99");
    QCOMPARE(third.status, 429);
    const QByteArray logs = m_gateways[0].log() + m_gateways[1].log();
    QVERIFY(!logs.contains("198.51.100.66"));
    QVERIFY(!logs.contains("203.0.113.99"));
    // "through nginx" and "forged one"; the refused send left nothing in the outbox.
    QCOMPARE(m_gateways[0].outboxMessages().size(), 2);
}

QTEST_GUILESS_MAIN(TestGatewaysBehindNginx)
#include "TestGatewaysBehindNginx.moc"
