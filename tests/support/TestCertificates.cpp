/*
 * Builds a small set of keys and certificates by running the openssl tool in a temporary folder.
 * make() creates the self-signed certificates first, then the ones signed by them, and stops at
 * the first step that fails. Files are tied together by base name: name.key, name.csr, name.ext
 * and name.pem belong to one certificate. The accessors only build paths from those names, so they
 * are useful after make() has succeeded and while this object, which owns the folder, is alive.
 */
#include "support/TestCertificates.h"

#include <QFile>
#include <QProcess>

namespace koratel::test {

bool TestCertificates::run(const QStringList &arguments)
{
    QProcess openssl;
    // Lets the commands use bare file names such as ca.pem and keeps their output inside the
    // temporary folder.
    openssl.setWorkingDirectory(m_dir.path());
    // openssl reports its errors on the error channel; merging the channels puts them into the
    // readAll() below.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // Also false when the tool could not be started. After a timeout of 60 seconds the QProcess
    // destructor kills the process that is still running.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1: %2").arg(arguments.join(u' '), QString::fromLocal8Bit(openssl.readAll()));
        return false;
    }
    return true;
}

// Works in two steps: req makes a new key and a signing request, then x509 signs that request with
// the issuer's key. The issuer's .pem and .key must therefore exist already. The extensions go
// through a file at the signing step, since x509 does not take them from the request by default.
bool TestCertificates::issue(
    const QString &name, const QString &subject, const QString &extensions, int bits, int days, const QString &issuer)
{
    QFile ext(m_dir.filePath(name + QStringLiteral(".ext")));
    // Empty extensions leave just a blank line before basicConstraints, which is how a certificate
    // without subjectAltName is made.
    if (!ext.open(QIODevice::WriteOnly) || ext.write(extensions.toUtf8() + "\nbasicConstraints=CA:FALSE\n") < 0)
        return false;
    // Closing flushes the text to disk before openssl, a separate process, reads it.
    ext.close();
    // The mask keeps the serial a non-negative 31-bit number: a hash ending in 0x80000005 gives 5.
    // Deriving it from the name gives the same serial for a name without a serial file.
    return run({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:%1").arg(bits),
                QStringLiteral("-nodes"), QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                QStringLiteral("-out"), name + QStringLiteral(".csr"), QStringLiteral("-subj"), subject})
        && run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), name + QStringLiteral(".csr"),
                QStringLiteral("-CA"), issuer + QStringLiteral(".pem"), QStringLiteral("-CAkey"),
                issuer + QStringLiteral(".key"), QStringLiteral("-set_serial"),
                QString::number(qHash(name) & 0x7fffffff), QStringLiteral("-days"), QString::number(days),
                QStringLiteral("-extfile"), name + QStringLiteral(".ext"), QStringLiteral("-out"),
                name + QStringLiteral(".pem")});
}

// Like issue(), but the result may sign others: verifiers accept an issuer only with CA:TRUE and,
// where key usage is present, keyCertSign. The signer is fixed to ca, and so is the serial; a
// second authority made here would need its own, because an issuer must not repeat one.
bool TestCertificates::issueAuthority(const QString &name, const QString &subject)
{
    QFile ext(m_dir.filePath(name + QStringLiteral(".ext")));
    if (!ext.open(QIODevice::WriteOnly) || ext.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n") < 0)
        return false;
    ext.close();
    return run({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                QStringLiteral("-keyout"), name + QStringLiteral(".key"), QStringLiteral("-out"), name + QStringLiteral(".csr"),
                QStringLiteral("-subj"), subject})
        && run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), name + QStringLiteral(".csr"),
                QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                QStringLiteral("-set_serial"), QStringLiteral("7"), QStringLiteral("-days"), QStringLiteral("2"),
                QStringLiteral("-extfile"), name + QStringLiteral(".ext"), QStringLiteral("-out"), name + QStringLiteral(".pem")});
}

// Joins PEM files in the order given. For a server chain the leaf must come first, followed by its
// issuer.
bool TestCertificates::concatenate(const QStringList &parts, const QString &name)
{
    QByteArray all;
    for (const QString &part : parts) {
        QFile file(m_dir.filePath(part));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        all += file.readAll();
    }
    QFile out(m_dir.filePath(name));
    return out.open(QIODevice::WriteOnly) && out.write(all) == all.size();
}

bool TestCertificates::make()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    // With -x509, req signs the certificate with its own new key, so the same helper makes both
    // the authorities and the plain self-signed server certificate.
    const auto authority = [this](const QString &name, const QString &subject, const QString &extra) {
        QStringList arguments{QStringLiteral("req"),
                              QStringLiteral("-x509"),
                              QStringLiteral("-newkey"),
                              QStringLiteral("rsa:2048"),
                              QStringLiteral("-nodes"),
                              QStringLiteral("-keyout"),
                              name + QStringLiteral(".key"),
                              QStringLiteral("-out"),
                              name + QStringLiteral(".pem"),
                              QStringLiteral("-subj"),
                              subject,
                              QStringLiteral("-days"),
                              QStringLiteral("2")};
        if (!extra.isEmpty())
            arguments << QStringLiteral("-addext") << extra;
        return run(arguments);
    };
    const QString ip = QStringLiteral("subjectAltName=IP:127.0.0.1");
    // The order matters: ca, stranger and intermediate must exist before issue() signs with them,
    // and leaf.pem before it is joined. Most bad certificates differ from trusted in one respect,
    // so that a refusal points to its cause: other has another issuer, expired gets -1 days and so
    // ends before it is used, wrongname has another host, weak has 1024 bits.
    return authority(QStringLiteral("ca"), QStringLiteral("/CN=Koratel Test Authority"), {})
        && authority(QStringLiteral("stranger"), QStringLiteral("/CN=Unknown Authority"), {})
        && authority(QStringLiteral("self"), QStringLiteral("/CN=127.0.0.1"), ip)
        && issue(QStringLiteral("trusted"), QStringLiteral("/CN=Koratel gateway"), ip, 2048, 2, QStringLiteral("ca"))
        && issue(QStringLiteral("other"), QStringLiteral("/CN=Koratel gateway"), ip, 2048, 2,
                 QStringLiteral("stranger"))
        && issue(QStringLiteral("expired"), QStringLiteral("/CN=Koratel gateway"), ip, 2048, -1, QStringLiteral("ca"))
        && issue(QStringLiteral("wrongname"), QStringLiteral("/CN=Koratel gateway"),
                 QStringLiteral("subjectAltName=DNS:gateway.invalid"), 2048, 2, QStringLiteral("ca"))
        && issue(QStringLiteral("cnonly"), QStringLiteral("/CN=localhost"), {}, 2048, 2, QStringLiteral("ca"))
        && issueAuthority(QStringLiteral("intermediate"), QStringLiteral("/CN=Koratel Test Intermediate"))
        && issue(QStringLiteral("leaf"), QStringLiteral("/CN=Koratel gateway"), ip, 2048, 2, QStringLiteral("intermediate"))
        && concatenate({QStringLiteral("leaf.pem"), QStringLiteral("intermediate.pem")}, QStringLiteral("chained.pem"))
        && issue(QStringLiteral("weak"), QStringLiteral("/CN=Koratel gateway"), ip, 1024, 2, QStringLiteral("ca"));
}

QString TestCertificates::authority() const
{
    return m_dir.filePath(QStringLiteral("ca.pem"));
}

TestCertificates::Pair TestCertificates::pair(const QString &name) const
{
    // Does not look whether the files exist; a wrong name shows only when the pair is loaded.
    return {m_dir.filePath(name + QStringLiteral(".pem")), m_dir.filePath(name + QStringLiteral(".key"))};
}

TestCertificates::Pair TestCertificates::trusted() const
{
    return pair(QStringLiteral("trusted"));
}
TestCertificates::Pair TestCertificates::otherIssuer() const
{
    // Signed by stranger, which is not in the file that authority() returns.
    return pair(QStringLiteral("other"));
}
TestCertificates::Pair TestCertificates::selfSigned() const
{
    return pair(QStringLiteral("self"));
}
TestCertificates::Pair TestCertificates::expired() const
{
    return pair(QStringLiteral("expired"));
}
TestCertificates::Pair TestCertificates::wrongName() const
{
    return pair(QStringLiteral("wrongname"));
}
TestCertificates::Pair TestCertificates::commonNameOnly() const
{
    return pair(QStringLiteral("cnonly"));
}
TestCertificates::Pair TestCertificates::withIntermediate() const
{
    // The chain begins with the leaf, so it goes with the leaf's key; no chained.key is made.
    return {m_dir.filePath(QStringLiteral("chained.pem")), m_dir.filePath(QStringLiteral("leaf.key"))};
}

TestCertificates::Pair TestCertificates::withoutIntermediate() const
{
    // A client that knows only ca.pem cannot link this leaf to it, as the intermediate between
    // them is not sent.
    return pair(QStringLiteral("leaf"));
}

TestCertificates::Pair TestCertificates::weakKey() const
{
    return pair(QStringLiteral("weak"));
}

} // namespace koratel::test
