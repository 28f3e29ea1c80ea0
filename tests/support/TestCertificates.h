#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace koratel::test {

// Certificates for HTTPS tests, made with the openssl tool when make() runs, in a folder that goes
// with this object: a test authority and leaf certificates for 127.0.0.1, good and bad.
class TestCertificates final
{
public:
    struct Pair
    {
        QString chain; // PEM: certificate (and issuer, where the chain has one)
        QString key;   // PEM
    };

    // False, with error() saying why, when the tool fails.
    bool make();
    QString error() const { return m_error; }

    QString authority() const; // the test authority's certificate: the one to trust

    Pair trusted() const;             // subjectAltName IP:127.0.0.1, issued by the authority
    Pair otherIssuer() const;         // the same, from an authority nobody trusts
    Pair selfSigned() const;          // for 127.0.0.1, issued by itself
    Pair expired() const;             // issued by the authority, validity ended
    Pair wrongName() const;           // for another host name
    Pair commonNameOnly() const;      // localhost only as the common name, no subjectAltName
    Pair withIntermediate() const;    // issued by an intermediate authority, the chain sent whole
    Pair withoutIntermediate() const; // the same leaf, its intermediate left out
    Pair weakKey() const;             // a 1024-bit key

private:
    bool run(const QStringList &arguments);
    bool issue(const QString &name,
               const QString &subject,
               const QString &extensions,
               int bits,
               int days,
               const QString &issuer);
    bool issueAuthority(const QString &name, const QString &subject);
    bool concatenate(const QStringList &parts, const QString &name);
    Pair pair(const QString &name) const;

    QTemporaryDir m_dir;
    QString m_error;
};

} // namespace koratel::test
