// The reference gateway as a program: durable outbox across a kill, forms that outlive a restart
// and pass between gateways sharing an outbox, an outbox deleted under it, private files, a clean
// stop on SIGTERM and SIGINT, settings from a configuration file, and refusals of bad settings.
#include "support/gateway/FormClient.h"
#include "support/gateway/GatewayProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <memory>
#include <vector>

#include <signal.h>
#include <sqlite3.h>

using namespace koratel::test;

namespace {

const QString Sender = QStringLiteral("03001234567");
const QString Receiver = QStringLiteral("03007654321");

// Holds what a person would type, without csrf_token. Tests that build their own POST must append
// the token from the fetched form, as the load test and the lock test do.
FormValues message(const QString &text)
{
    return {{QStringLiteral("uri"), QString()},
            {QStringLiteral("sender"), Sender},
            {QStringLiteral("smsto"), Receiver},
            {QStringLiteral("smstext"), text}};
}

// True only if the file opened and took every byte. The QFile closes on return, which flushes it,
// so a gateway started afterwards reads the whole text. An existing file is overwritten.
bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

} // namespace

// The tests run the gateway as a separate process and judge it from outside: by its HTTP answers,
// exit codes, output and files, and by the messages read back from its outbox. They share no
// state, so each one sets up the gateways and files it needs.
class TestGatewayProcess final : public QObject
{
    Q_OBJECT

private slots:
    void confirmedMessageSurvivesKill();
    void confirmedUnderLoadSurviveKill();
    void formOutlivesRestart();
    void gatewaysShareOutbox();
    void outboxDeleted();
    void lockedOutboxHoldsNoPage();
    void privateFiles();
    void badSecret();
    void secretFileRules();
    void stopsOnSignal_data();
    void stopsOnSignal();
    void configurationFile();
    void badSettings_data();
    void badSettings();
    void printOutbox();
    void portInUse();
    void outboxFolderCannotBeMade();
    void startedTogether();
    void olderOutboxKept();
};

// Holds the gateway to its promise that a 303 answer means the message is already in the outbox:
// after a kill, each answered text must be there, unchanged and in order.
void TestGatewayProcess::confirmedMessageSurvivesKill()
{
    GatewayProcess gateway;
    QVERIFY2(gateway.start(), qPrintable(gateway.errorString()));
    FormClient client;
    // A line break and a letter outside ASCII are included so that a change of encoding or line
    // ends on the way to the outbox shows up.
    const QStringList texts{QStringLiteral("first"), QStringLiteral("second\r\nline"), QStringLiteral("third ü")};
    for (const QString &text : texts) {
        // A fresh form is fetched for each text, because a form posted twice counts as one
        // message, as gatewaysShareOutbox() checks.
        const WebPage answer = client.submitFirstForm(client.get(gateway.url()), message(text));
        QCOMPARE(answer.status, 303);
    }
    // Killed right after its last answer: no chance to flush or close anything.
    gateway.kill();
    QVERIFY(!gateway.isRunning());

    QString error;
    auto stored = gateway.outboxMessages(&error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(stored.size(), texts.size());
    for (int i = 0; i < texts.size(); ++i)
        QCOMPARE(stored.at(i).text, texts.at(i));

    // A new gateway on the same outbox adds to it.
    GatewayProcess again;
    QVERIFY2(again.start({QStringLiteral("--outbox"), gateway.outboxPath()}), qPrintable(again.errorString()));
    QCOMPARE(client.send(again.url(), Sender, Receiver, QStringLiteral("fourth")).title(), QStringLiteral("SMS Sent"));
    QVERIFY(again.stop());
    stored = again.outboxMessages();
    QCOMPARE(stored.size(), 4);
    QCOMPARE(stored.last().text, QStringLiteral("fourth"));
    // Ids keep growing across processes: the message stored by the new gateway must sort after the
    // last one stored by the killed one.
    QVERIFY(stored.last().id > stored.at(2).id);
}

// Each client has at most one post in flight, and a finished one is replaced at once, so the kill
// lands while others are still open. The references of all confirmed messages are collected and
// then looked up in the outbox.
void TestGatewayProcess::confirmedUnderLoadSurviveKill()
{
    GatewayProcess gateway;
    // The posts share one sender and come in quick succession, so 0 must let them all through: a
    // 429 would fail the check for 303 below.
    QVERIFY2(gateway.start({QStringLiteral("--rate-limit"), QStringLiteral("0")}), qPrintable(gateway.errorString()));
    // Eight browsers keep sending; the gateway dies in the middle of it.
    constexpr int Clients = 8;
    // Each client sits behind a pointer so that its address stays the same while the vector grows;
    // the replies carry that address.
    std::vector<std::unique_ptr<FormClient>> clients;
    QList<QNetworkReply *> inFlight;
    QSet<QString> confirmed;
    int sent = 0;
    // Fetches a form and waits for it, then posts the form without waiting for the answer. If the
    // page does not come with 200, nothing is added to inFlight and that client drops out of the
    // rotation.
    const auto post = [&](FormClient &client) {
        const WebPage page = client.get(gateway.url());
        if (page.status != 200)
            return;
        const auto form = page.firstForm();
        QNetworkRequest request(gateway.url());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        FormValues values = message(QStringLiteral("load %1").arg(sent++));
        values.append({QStringLiteral("csrf_token"), form->field(QStringLiteral("csrf_token"))->value});
        QNetworkReply *reply = client.network().post(request, FormClient::encodeForm(values));
        // Lets the loop below find the client that a finished reply belongs to, so that the same
        // client can send again. It is cast back to exactly the type it was cast from.
        reply->setProperty("client", QVariant::fromValue(static_cast<void *>(&client)));
        inFlight.append(reply);
    };
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(std::make_unique<FormClient>());
        post(*clients.back());
    }
    while (confirmed.size() < 40) {
        // The wait runs the event loop, without which no reply would make progress. If inFlight
        // ever became empty, any_of would stay false and the test would fail after 15 seconds
        // instead of hanging.
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(inFlight.begin(), inFlight.end(), [](QNetworkReply *r) { return r->isFinished(); }), 15000);
        // Goes over a copy, since the body removes from inFlight and post() appends to it.
        for (QNetworkReply *reply : QList<QNetworkReply *>(inFlight)) {
            if (!reply->isFinished())
                continue;
            inFlight.removeOne(reply);
            QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 303);
            const QUrlQuery query(QUrl(QString::fromLatin1(reply->rawHeader("Location"))));
            // The reference comes from the redirect: a Location ending in ?ref=abc adds "abc". The
            // set counts distinct messages, so 40 means 40 different references.
            confirmed.insert(query.queryItemValue(QStringLiteral("ref")));
            post(*static_cast<FormClient *>(reply->property("client").value<void *>()));
            reply->deleteLater();
        }
    }
    gateway.kill();
    // Answers that were on the wire when it died count too.
    for (QNetworkReply *reply : std::as_const(inFlight)) {
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 15000);
        // A connection cut before any answer has no status attribute, so toInt() gives 0 and the
        // message does not count as confirmed.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 303) {
            const QUrlQuery query(QUrl(QString::fromLatin1(reply->rawHeader("Location"))));
            confirmed.insert(query.queryItemValue(QStringLiteral("ref")));
        }
        reply->deleteLater();
    }
    QString error;
    const auto stored = gateway.outboxMessages(&error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The check goes one way only. The outbox may hold more than was confirmed, since the kill can
    // fall between storing a message and answering; what may not happen is a confirmed reference
    // missing from it.
    QSet<QString> references;
    for (const auto &message : stored)
        references.insert(message.reference);
    QVERIFY(confirmed.size() >= 40);
    for (const QString &reference : std::as_const(confirmed))
        QVERIFY2(references.contains(reference), qPrintable(reference));
}

void TestGatewayProcess::formOutlivesRestart()
{
    GatewayProcess first;
    QVERIFY2(first.start(), qPrintable(first.errorString()));
    FormClient client;
    const WebPage page = client.get(first.url());
    QCOMPARE(page.status, 200);
    // The gateway that issued the form is gone before the form is posted, so nothing kept only in
    // its memory can help to accept it.
    QVERIFY(first.stop());

    GatewayProcess second;
    QVERIFY2(second.start({QStringLiteral("--outbox"), first.outboxPath()}), qPrintable(second.errorString()));
    // Only the address changes. The page keeps the token issued by the first gateway, and the
    // second has to accept it.
    WebPage onSecond = page;
    onSecond.url = second.url();
    const WebPage answer = client.submitFirstForm(onSecond, message(QStringLiteral("across a restart")));
    QCOMPARE(answer.status, 303);
    QCOMPARE(client.follow(answer).title(), QStringLiteral("SMS Sent"));
    QCOMPARE(second.outboxMessages().size(), 1);
}

void TestGatewayProcess::gatewaysShareOutbox()
{
    GatewayProcess one;
    QVERIFY2(one.start(), qPrintable(one.errorString()));
    GatewayProcess two;
    QVERIFY2(two.start({QStringLiteral("--outbox"), one.outboxPath()}), qPrintable(two.errorString()));

    // A form from one, posted to the other, then replayed to the first: one message.
    FormClient client;
    WebPage page = client.get(one.url());
    // Pointing the page at the other gateway sends the token of one to two; setting it back below
    // replays the very same form to the gateway that issued it.
    page.url = two.url();
    const WebPage answer = client.submitFirstForm(page, message(QStringLiteral("shared")));
    QCOMPARE(answer.status, 303);
    page.url = one.url();
    const WebPage replay = client.submitFirstForm(page, message(QStringLiteral("shared")));
    QCOMPARE(replay.status, 303);
    // The same Location means the first gateway leads to the message that the second one stored,
    // not to a new one with its own reference.
    QCOMPARE(replay.header("Location"), answer.header("Location"));
    QCOMPARE(client.follow(replay).title(), QStringLiteral("SMS Sent"));

    // Both keep writing into the one file.
    QCOMPARE(client.send(one.url(), Sender, Receiver, QStringLiteral("from one")).title(), QStringLiteral("SMS Sent"));
    QCOMPARE(client.send(two.url(), Sender, Receiver, QStringLiteral("from two")).title(), QStringLiteral("SMS Sent"));
    const auto stored = one.outboxMessages();
    // One for the shared form, then "from one" and "from two". A replay stored again would make
    // four.
    QCOMPARE(stored.size(), 3);
    QCOMPARE(stored.at(0).text, QStringLiteral("shared"));
}

void TestGatewayProcess::outboxDeleted()
{
    GatewayProcess gateway;
    QVERIFY2(gateway.start(), qPrintable(gateway.errorString()));
    FormClient client;
    QCOMPARE(client.send(gateway.url(), Sender, Receiver, QStringLiteral("before")).title(), QStringLiteral("SMS Sent"));
    // In its write-ahead mode SQLite keeps recent commits in -wal and its index in -shm, so all
    // three files go. On Unix a process can keep writing to a deleted file that it holds open; a
    // plain insert could therefore seem to succeed while the message is lost, which is why a 503
    // is demanded here.
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(gateway.outboxPath() + suffix);

    const WebPage answer = client.send(gateway.url(), Sender, Receiver, QStringLiteral("into nowhere"));
    QCOMPARE(answer.status, 503);
    QCOMPARE(answer.title(), QStringLiteral("SMS Not Sent"));
    QVERIFY2(answer.reason().contains(QStringLiteral("could not store")), qPrintable(answer.reason()));
    // Losing the outbox stops the storing, not the serving: the form page must still come.
    QCOMPARE(client.get(gateway.url()).status, 200);
    QVERIFY(gateway.stop());
    QVERIFY(gateway.log().contains("the outbox file is gone"));
}

// Takes the outbox's write lock from outside, leaves one send waiting on it, and checks that other
// pages are served meanwhile. Once the lock is released, the waiting send must finish as usual.
void TestGatewayProcess::lockedOutboxHoldsNoPage()
{
    GatewayProcess gateway;
    QVERIFY2(gateway.start(), qPrintable(gateway.errorString()));
    FormClient client;
    QCOMPARE(client.send(gateway.url(), Sender, Receiver, QStringLiteral("before")).title(), QStringLiteral("SMS Sent"));

    // Another program holds the outbox's write lock.
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(gateway.outboxPath().toUtf8().constData(), &db), SQLITE_OK);
    // IMMEDIATE takes the write lock at once, without waiting for a first write. Nothing is
    // changed under it, so the later COMMIT does no more than release it.
    QCOMPARE(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    // The form is fetched with the lock already held, so serving it must not depend on writing to
    // the outbox.
    const auto form = client.get(gateway.url()).firstForm();
    QNetworkRequest request(gateway.url());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    FormValues values = message(QStringLiteral("waits for the lock"));
    values.append({QStringLiteral("csrf_token"), form->field(QStringLiteral("csrf_token"))->value});
    // Posted by hand, because submitFirstForm() comes back only with the answer, and this answer
    // cannot come until the lock is released further down.
    QNetworkReply *send = client.network().post(request, FormClient::encodeForm(values));
    // Pages answer while that send waits on the lock.
    FormClient other;
    for (int i = 0; i < 3; ++i)
        QCOMPARE(other.get(gateway.url()).status, 200);
    // Noted while the lock is still held, but checked at the end: a failing check returns from the
    // test at once, which here would leave the lock held and the database open.
    const bool waiting = !send->isFinished();

    QCOMPARE(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    QTRY_VERIFY_WITH_TIMEOUT(send->isFinished(), 15000);
    QCOMPARE(send->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 303);
    send->deleteLater();
    QVERIFY2(waiting, "the send did not wait for the lock: the test proved nothing");
    // "before" and the message that waited: the delay neither lost it nor stored it twice.
    QCOMPARE(gateway.outboxMessages().size(), 2);
}

void TestGatewayProcess::privateFiles()
{
    QTemporaryDir dir;
    // The folder does not exist yet, so the gateway has to make it, and the permissions checked
    // below are the ones it chose.
    const QString data = dir.filePath(QStringLiteral("data"));
    GatewayProcess gateway;
    QVERIFY2(gateway.start({QStringLiteral("--outbox"), data + QStringLiteral("/outbox.sqlite")}),
             qPrintable(gateway.errorString()));
    FormClient client;
    QCOMPARE(client.send(gateway.url(), Sender, Receiver, QStringLiteral("private")).title(), QStringLiteral("SMS Sent"));
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Checked while the gateway runs, since SQLite normally deletes the -wal file when the last
    // connection closes.
    for (const QString &name : {QStringLiteral("outbox.sqlite"), QStringLiteral("outbox.sqlite-wal"),
                                QStringLiteral("gateway-secret")}) {
        const QFileInfo file(data + u'/' + name);
        QVERIFY2(file.exists(), qPrintable(name));
        // Qt also reports the current user's own rights in the User bits. They are masked out, so
        // that what remains must be exactly read and write for the owner (0600), with nothing for
        // the group or others.
        QCOMPARE(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), ownerOnly);
    }
    const QFileInfo folder(data);
    // The same check for the folder, which also needs the owner's execute bit to be entered: 0700.
    QCOMPARE(folder.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
             ownerOnly | QFileDevice::ExeOwner);
}

void TestGatewayProcess::badSecret()
{
    GatewayProcess gateway;
    // "too short" has nine characters, well below the minimum of 32 that the complaint names.
    QVERIFY(writeFile(gateway.tempFile(QStringLiteral("short-secret")), "too short\n"));
    QVERIFY(!gateway.start({QStringLiteral("--secret-file"), QStringLiteral("short-secret")}));
    QVERIFY2(gateway.errorString().contains(QStringLiteral("shorter than 32")), qPrintable(gateway.errorString()));
}

void TestGatewayProcess::secretFileRules()
{
    // A directory in the secret's place is named as what it is.
    {
        GatewayProcess gateway;
        QVERIFY(QDir().mkpath(gateway.tempFile(QStringLiteral("secret-dir"))));
        QVERIFY(!gateway.start({QStringLiteral("--secret-file"), QStringLiteral("secret-dir")}));
        QVERIFY2(gateway.errorString().contains(QStringLiteral("is not a regular file")), qPrintable(gateway.errorString()));
    }
    GatewayProcess first;
    // The test names no secret here, yet the gateway-secret file can be read as soon as start()
    // has returned.
    QVERIFY2(first.start(), qPrintable(first.errorString()));
    const QString secretPath = first.tempFile(QStringLiteral("gateway-secret"));
    QFile secretFile(secretPath);
    QVERIFY(secretFile.open(QIODevice::ReadOnly));
    const QByteArray secret = secretFile.readAll();
    secretFile.close();

    // Deleted under a running gateway, the secret is written again, the same.
    QVERIFY(QFile::remove(secretPath));
    // No request is made in between: the running gateway has to notice the loss by itself, so the
    // test polls for up to 15 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(secretPath), 15000);
    QVERIFY(secretFile.open(QIODevice::ReadOnly));
    // The bytes must be equal, not just present: with a new secret, forms already handed out would
    // no longer be accepted.
    QCOMPARE(secretFile.readAll(), secret);
    secretFile.close();
    QVERIFY(first.log().contains("was gone: written again"));

    // A gateway on the same outbox with another secret would refuse the first one's forms: it
    // does not start, and says why.
    GatewayProcess second;
    // Forty characters pass the length rule, so the mismatch with the outbox is the reason left
    // for the refusal.
    QVERIFY(writeFile(second.tempFile(QStringLiteral("other-secret")), QByteArray(40, 'x') + "\n"));
    QVERIFY(!second.start({QStringLiteral("--outbox"), first.outboxPath(), QStringLiteral("--secret-file"),
                           second.tempFile(QStringLiteral("other-secret"))}));
    QVERIFY2(second.errorString().contains(QStringLiteral("is not the one that the gateways on this outbox sign with")),
             qPrintable(second.errorString()));
    // With the same secret it starts.
    QVERIFY2(second.start({QStringLiteral("--outbox"), first.outboxPath()}), qPrintable(second.errorString()));
}

void TestGatewayProcess::stopsOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestGatewayProcess::stopsOnSignal()
{
    QFETCH(int, signal);
    GatewayProcess gateway;
    QVERIFY2(gateway.start(), qPrintable(gateway.errorString()));
    FormClient client;
    QCOMPARE(client.send(gateway.url(), Sender, Receiver, QStringLiteral("before the stop")).title(),
             QStringLiteral("SMS Sent"));
    // The leading :: picks the system's kill(), which can send either signal;
    // QProcess::terminate() sends just SIGTERM on Unix.
    QCOMPARE(::kill(pid_t(gateway.pid()), signal), 0);
    QVERIFY(gateway.process().waitForFinished(10000));
    // A process that dies of an unhandled signal is reported as CrashExit. NormalExit with code 0
    // therefore shows that the gateway caught the signal and ended by itself.
    QCOMPARE(gateway.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.process().exitCode(), 0);
    QCOMPARE(gateway.outboxMessages().size(), 1);
}

void TestGatewayProcess::configurationFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString config = dir.filePath(QStringLiteral("gateway.conf"));
    const QString outbox = dir.filePath(QStringLiteral("from-config.sqlite"));
    // Port 0 lets the system pick a free port. The file also has a comment on its own line and one
    // after a value, which must be cut off for the limit to read as 1.
    QVERIFY(writeFile(config,
                      "# test settings\n"
                      "port = 0\n"
                      "rate-limit = 1   # one message a minute\n"
                      "outbox = "
                          + outbox.toUtf8() + "\n"));

    // No address anywhere: it must listen on loopback only.
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    // The process is started directly, with nothing but --config, so its settings come from the
    // file and the defaults alone.
    process.start(GatewayProcess::binary(), {QStringLiteral("--config"), config});
    QVERIFY(process.waitForStarted(10000));
    QVERIFY(process.waitForReadyRead(10000));
    const QString line = QString::fromUtf8(process.readLine()).trimmed();
    const auto match = QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$")).match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    QUrl url(QStringLiteral("http://127.0.0.1/send-free-sms"));
    url.setPort(match.captured(1).toInt());

    FormClient client;
    QCOMPARE(client.send(url, Sender, Receiver, QStringLiteral("one")).title(), QStringLiteral("SMS Sent"));
    // The second message from the same sender within the minute goes over the limit of 1 and is
    // refused with 429.
    QCOMPARE(client.send(url, Sender, Receiver, QStringLiteral("two")).status, 429);
    process.terminate();
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);

    const GatewayRun printed = GatewayProcess::run({QStringLiteral("--print-outbox"), outbox});
    QCOMPARE(printed.exitCode, 0);
    // One line per message: the refused "two" must not have reached the outbox.
    QCOMPARE(printed.out.count('\n'), 1);
    QVERIFY(printed.out.contains("\"text\":\"one\""));
}

// Each row gives the command line, the text of a configuration file and a piece of the expected
// complaint. An empty text means that no file is written and --config is not passed.
void TestGatewayProcess::badSettings_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("configFile");
    QTest::addColumn<QByteArray>("complaint");

    QTest::newRow("unknown option") << QStringList{QStringLiteral("--colour"), QStringLiteral("red")} << QByteArray()
                                    << QByteArray("unknown setting: colour");
    // An unknown name must be reported as unknown even when its value is missing too.
    QTest::newRow("unknown option without a value") << QStringList{QStringLiteral("--bogus")} << QByteArray()
                                                    << QByteArray("unknown setting: bogus");
    QTest::newRow("resend of no number") << QStringList{QStringLiteral("--resend"), QStringLiteral("x")} << QByteArray()
                                         << QByteArray("bad message id: x");
    QTest::newRow("port out of range") << QStringList{QStringLiteral("--port"), QStringLiteral("70000")}
                                       << QByteArray() << QByteArray("bad port");
    QTest::newRow("unknown backend") << QStringList{QStringLiteral("--backend=pigeon")} << QByteArray()
                                     << QByteArray("unknown backend");
    // The complaint points to the file option to use instead. The value given here is also what
    // badSettings() looks for in the error output, where it must not be repeated.
    QTest::newRow("password on the command line")
        << QStringList{QStringLiteral("--kannel-password"), QStringLiteral("hunter2")} << QByteArray()
        << QByteArray("--kannel-password-file");
    // The test does not set the variable X, yet the complaint expected is the one about the user.
    QTest::newRow("kannel without a user")
        << QStringList{QStringLiteral("--backend"), QStringLiteral("kannel"), QStringLiteral("--kannel-password-env"),
                       QStringLiteral("X")}
        << QByteArray() << QByteArray("--kannel-username");
    QTest::newRow("kannel without a password")
        << QStringList{QStringLiteral("--backend"), QStringLiteral("kannel"), QStringLiteral("--kannel-username"),
                       QStringLiteral("u")}
        << QByteArray() << QByteArray("--kannel-password-file");
    QTest::newRow("idle time-out of zero") << QStringList{QStringLiteral("--idle-timeout"), QStringLiteral("0")}
                                           << QByteArray() << QByteArray("bad idle time-out (at least 1)");
    QTest::newRow("connection memory too small")
        << QStringList{QStringLiteral("--connection-memory-bytes=1000")} << QByteArray()
        << QByteArray("bad connection memory (at least 4096)");
    QTest::newRow("empty secret file name") << QStringList() << QByteArray("secret-file =\n")
                                            << QByteArray(":1: the secret file needs a name");
    QTest::newRow("config line without a value") << QStringList() << QByteArray("port = 0\nrate-limit\n")
                                                 << QByteArray(":2: expected");
    QTest::newRow("config with an unknown name") << QStringList() << QByteArray("speed = 9\n")
                                                 << QByteArray(":1: unknown setting: speed");
}

void TestGatewayProcess::badSettings()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, configFile);
    QFETCH(QByteArray, complaint);
    QTemporaryDir dir;
    if (!configFile.isEmpty()) {
        const QString path = dir.filePath(QStringLiteral("bad.conf"));
        QVERIFY(writeFile(path, configFile));
        arguments << QStringLiteral("--config") << path;
    }
    const GatewayRun run = GatewayProcess::run(arguments);
    // Code 2 stands for bad settings. Failures in use, such as an outbox that cannot be read or a
    // folder that cannot be made, end with 1 in the tests below.
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(complaint), run.err.constData());
    // The settings must be refused before the gateway opens its port.
    QVERIFY(!run.out.contains("listening"));
    QVERIFY(!run.err.contains("hunter2"));
}

void TestGatewayProcess::printOutbox()
{
    const GatewayRun help = GatewayProcess::run({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.contains("--print-outbox PATH"));
    const GatewayRun version = GatewayProcess::run({QStringLiteral("--version")});
    QCOMPARE(version.exitCode, 0);
    QVERIFY2(QRegularExpression(QStringLiteral("^koratel-gateway \\d+\\.\\d+\n$")).match(QString::fromUtf8(version.out)).hasMatch(),
             version.out.constData());

    QTemporaryDir dir;
    const GatewayRun missing = GatewayProcess::run({QStringLiteral("--print-outbox"), dir.filePath(QStringLiteral("none"))});
    QCOMPARE(missing.exitCode, 1);
    QVERIFY2(missing.err.contains("cannot read the outbox"), missing.err.constData());
    // By default SQLite creates a file that it is asked to open and does not find; printing must
    // leave nothing behind.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("none"))));

    // Every character a message may hold comes back through the JSON lines.
    GatewayProcess gateway;
    QVERIFY2(gateway.start(), qPrintable(gateway.errorString()));
    FormClient client;
    // JSON has to escape the quote, the backslash and control characters such as the tab, CR, LF
    // and U+0001, while é tests the UTF-8. The space after \x01 also ends the hex escape in this
    // literal.
    const QString text = QString::fromUtf8("quote \" backslash \\ tab\t CR LF\r\n \x01 é");
    QCOMPARE(client.send(gateway.url(), Sender, Receiver, text).title(), QStringLiteral("SMS Sent"));
    const auto stored = gateway.outboxMessages();
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().text, text);
    QCOMPARE(stored.first().sender, Sender);
    QCOMPARE(stored.first().receiver, Receiver);
    QCOMPARE(stored.first().state, QStringLiteral("stored"));
    // The time is in UTC to the second, in the form 2026-01-01T00:00:00Z.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                .match(stored.first().received)
                .hasMatch());
}

void TestGatewayProcess::portInUse()
{
    GatewayProcess first;
    QVERIFY2(first.start(), qPrintable(first.errorString()));
    GatewayProcess second;
    // Asking for the port that the first gateway already holds makes the clash certain without
    // relying on a fixed number.
    QVERIFY(!second.start({QStringLiteral("--port"), QString::number(first.port())}));
    QVERIFY2(second.errorString().contains(QStringLiteral("cannot listen")), qPrintable(second.errorString()));
}

void TestGatewayProcess::outboxFolderCannotBeMade()
{
    // /proc is provided by the kernel and takes no new folders, not even from root, so the failure
    // does not depend on who runs the test.
    const GatewayRun run = GatewayProcess::run({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--outbox"),
                                                QStringLiteral("/proc/koratel/outbox.sqlite")});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("the outbox's folder /proc/koratel does not exist"), run.err.constData());
}

void TestGatewayProcess::startedTogether()
{
    // Two gateways on one fresh folder, started at the same instant, again and again: both come up.
    for (int round = 0; round < 20; ++round) {
        QTemporaryDir dir;
        std::vector<std::unique_ptr<QProcess>> gateways;
        // A failing check returns from the test at once, and this guard then ends whatever still
        // runs. It is declared after dir and gateways, so it acts before the process objects and
        // the folder go away.
        const auto stopAll = qScopeGuard([&] {
            for (auto &gateway : gateways) {
                gateway->kill();
                gateway->waitForFinished(10000);
            }
        });
        for (int i = 0; i < 2; ++i) {
            gateways.push_back(std::make_unique<QProcess>());
            gateways.back()->setProgram(GatewayProcess::binary());
            gateways.back()->setArguments({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--outbox"),
                                           dir.filePath(QStringLiteral("state/outbox.sqlite"))});
        }
        // Both are started before either is waited for, so that their start-ups overlap.
        for (auto &gateway : gateways)
            gateway->start();
        for (auto &gateway : gateways)
            QVERIFY(gateway->waitForStarted(10000));
        for (auto &gateway : gateways) {
            // Waits for either outcome: without the check of the state, a gateway that died would
            // cost the full 15 seconds. peek() leaves the output in the buffer, and the next check
            // tells the two outcomes apart.
            QTRY_VERIFY2_WITH_TIMEOUT(gateway->state() != QProcess::Running
                                          || gateway->peek(4096).contains("listening on"),
                                      qPrintable(QStringLiteral("round %1").arg(round)),
                                      15000);
            QVERIFY2(gateway->state() == QProcess::Running,
                     qPrintable(QStringLiteral("round %1: %2").arg(round).arg(QString::fromUtf8(gateway->readAllStandardError()))));
        }
        for (auto &gateway : gateways) {
            gateway->terminate();
            QVERIFY(gateway->waitForFinished(10000));
        }
    }
}

void TestGatewayProcess::olderOutboxKept()
{
    // An outbox as the gateway wrote it before messages had states: its messages stay, kept.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("outbox.sqlite"));
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    // This table has no column for a state, so the gateway has to cope with the old layout when it
    // opens the file.
    QCOMPARE(sqlite3_exec(db,
                          "CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, received TEXT NOT NULL,"
                          " reference TEXT NOT NULL, sender TEXT NOT NULL, receiver TEXT NOT NULL, text TEXT NOT NULL);"
                          "INSERT INTO outbox (received, reference, sender, receiver, text)"
                          " VALUES ('2026-01-01T00:00:00Z', 'abc', '03001234567', '03007654321', 'from before')",
                          nullptr, nullptr, nullptr),
             SQLITE_OK);
    // Closed before the gateway starts, so that this connection cannot get in the way of changes
    // to the table.
    sqlite3_close(db);

    GatewayProcess gateway;
    QVERIFY2(gateway.start({QStringLiteral("--outbox"), path}), qPrintable(gateway.errorString()));
    FormClient client;
    QCOMPARE(client.send(gateway.url(), Sender, Receiver, QStringLiteral("after")).title(), QStringLiteral("SMS Sent"));
    const auto stored = gateway.outboxMessages();
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.first().text, QStringLiteral("from before"));
    // A message from before there were states must read as "stored", the same as a newly accepted
    // one in printOutbox().
    QCOMPARE(stored.first().state, QStringLiteral("stored"));
    QCOMPARE(stored.last().text, QStringLiteral("after"));
}

QTEST_GUILESS_MAIN(TestGatewayProcess)
#include "TestGatewayProcess.moc"
