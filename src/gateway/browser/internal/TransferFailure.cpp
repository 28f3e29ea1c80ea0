/*
 * Puts a failed transfer into a sentence for the user. describeTransferFailure() chooses by
 * libcurl's code, and leaves certificate failures to secureReason() and failed handshakes to
 * handshakeReason(), which look closer at OpenSSL's verify result and at the error text.
 * proxyFor() works out from the environment which proxy applies to an address, so that a message
 * can name the proxy where the proxy is at fault. The order of the tests matters, as a specific
 * cause has to be tried before the general one that would also match.
 */
#include "gateway/browser/internal/TransferFailure.h"

#include "gateway/browser/internal/CurlLibrary.h"

#include <QStringList>

#include <cstdlib>

namespace koratel {

namespace {

// A variable that is unset and one that is blank both come back empty, so callers need only
// isEmpty() to move on to the next name.
QString environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? QString::fromLocal8Bit(value).trimmed() : QString();
}

// host must already be in lower case, as proxyFor() passes it; only the entries of the list are
// lowered here.
bool bypassesProxy(const QString &host)
{
    QString list = environment("no_proxy");
    if (list.isEmpty())
        list = environment("NO_PROXY");
    for (QString entry : list.split(u',', Qt::SkipEmptyParts)) {
        entry = entry.trimmed().toLower();
        if (entry == u"*")
            return true;
        // With the leading dot gone, ".lan" and "lan" mean the same: the host itself and the names
        // below it.
        if (entry.startsWith(u'.'))
            entry.remove(0, 1);
        // A blank entry or a lone "." leaves nothing to compare; kept, it would match a host that
        // ends in a dot.
        if (entry.isEmpty())
            continue;
        // The dot put in front keeps the match on whole labels: "lan" covers "vpn.lan" but not
        // "wlan".
        if (host == entry || host.endsWith(u'.' + entry))
            return true;
    }
    return false;
}

QString secureReason(const TransferFailure &failure, const QString &host)
{
    switch (failure.verifyResult) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return QStringLiteral("The certificate of %1 is self-signed: no authority this computer trusts vouches for it.")
            .arg(host);
    // Here the self-signed certificate is one further up the chain, while in the case above it is
    // the gateway's own.
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_CERT_UNTRUSTED:
        return QStringLiteral("The certificate of %1 was issued by an authority this computer does not trust "
                              "(or the gateway did not send the whole chain of certificates).")
            .arg(host);
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return QStringLiteral("The gateway at %1 sent an incomplete chain of certificates.").arg(host);
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return QStringLiteral("The certificate of %1 has expired.").arg(host);
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return QStringLiteral("The certificate of %1 is not valid yet (is this computer's clock right?).").arg(host);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        // Both cases are a name mismatch to OpenSSL; the flag in failure tells a certificate
        // without usable alternative names from one made out to another host.
        return failure.nameOnlyInCommonName
            ? QStringLiteral("The certificate of %1 names its host only in the old common-name field, "
                             "which browsers no longer accept.")
                  .arg(host)
            : QStringLiteral("The certificate presented by %1 is made out to another name.").arg(host);
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
        return QStringLiteral("The certificate of %1 uses a key too weak to be safe.").arg(host);
    case X509_V_ERR_CA_MD_TOO_WEAK:
        return QStringLiteral("The certificate of %1 is signed with a method too weak to be safe.").arg(host);
    case X509_V_ERR_CERT_REVOKED:
        return QStringLiteral("The certificate of %1 has been revoked.").arg(host);
    default:
        return QStringLiteral("The certificate of %1 could not be verified: %2.")
            .arg(host, QString::fromLatin1(CurlLibrary::get()->X509_verify_cert_error_string(failure.verifyResult)));
    }
}

QString handshakeReason(const TransferFailure &failure, const QString &host)
{
    // libcurl has one code for many handshake failures, so the error text has to tell them apart.
    // It is lowered first, which means that the phrases below must be written in lower case.
    const QByteArray detail = failure.detail.toLower();
    if (detail.contains("protocol version") || detail.contains("unsupported protocol")
        || detail.contains("no protocols available"))
        return QStringLiteral("The gateway at %1 offers only an old version of the secure protocol "
                              "(older than TLS 1.2), which is no longer safe.")
            .arg(host);
    // When the other side answers in plain text, its first bytes are read as a TLS record header,
    // and the version or the length in it makes no sense.
    if (detail.contains("wrong version number") || detail.contains("packet length too long"))
        return QStringLiteral("The gateway at %1 does not speak HTTPS on that port.").arg(host);
    if (detail.contains("ee key too small") || detail.contains("dh key too small"))
        return QStringLiteral("The gateway at %1 uses a key too weak to be safe.").arg(host);
    return QStringLiteral("A secure connection to %1 could not be made: the gateway broke off the handshake.")
        .arg(host);
}

} // namespace

QString hostOf(const QUrl &url)
{
    // QUrl gives -1 for a port the address does not name, so the port shows only when it was
    // written out: "gw:8443", but plain "gw".
    return url.port() > 0 ? QStringLiteral("%1:%2").arg(url.host()).arg(url.port()) : url.host();
}

QString proxyFor(const QUrl &url)
{
    const QString host = url.host().toLower();
    if (host.isEmpty() || bypassesProxy(host))
        return {};
    // libcurl reads http_proxy only in lower case, to stay clear of CGI's HTTP_PROXY.
    QString proxy = url.scheme() == u"https" ? environment("https_proxy") : environment("http_proxy");
    if (proxy.isEmpty() && url.scheme() == u"https")
        proxy = environment("HTTPS_PROXY");
    // The fallback for both schemes, asked only after the variables for the scheme itself gave
    // nothing.
    if (proxy.isEmpty())
        proxy = environment("all_proxy");
    if (proxy.isEmpty())
        proxy = environment("ALL_PROXY");
    if (proxy.isEmpty())
        return {};
    // fromUserInput() also takes a proxy written without a scheme, such as "proxy:3128", which is
    // then shown as host and port. Text in which it finds no host is shown as it stands.
    const QUrl parsed = QUrl::fromUserInput(proxy);
    return parsed.host().isEmpty() ? proxy : hostOf(parsed);
}

QString describeTransferFailure(const TransferFailure &failure, const QUrl &url)
{
    const QString host = hostOf(url);
    const QString proxy = proxyFor(url);
    // A copy, because it may be replaced below, while the last message still needs the code as it
    // was reported.
    int code = failure.code;
    // A kept connection died under a post before any answer, and the post is not sent again; the
    // detail keeps how it died: a failure of its own, or else a close without a word.
    if (code == CURLE_SEND_FAIL_REWIND)
        code = failure.detail.contains(" failure") ? CURLE_RECV_ERROR : CURLE_GOT_NOTHING;
    // Under TLS 1.3 a server that wants a certificate we did not show says so only after the
    // handshake, when the answer is read; under 1.2 it breaks off the handshake.
    if (failure.clientCertificateAsked && failure.proxyAnswer == 0
        && (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR
            || code == CURLE_GOT_NOTHING))
        return QStringLiteral("The gateway at %1 asks for a client certificate, which Koratel does not have.")
            .arg(host);
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QStringLiteral("The proxy %1 could not be found.").arg(proxy);
    case CURLE_COULDNT_RESOLVE_HOST:
        // The host alone, without a port, since the port plays no part in looking up a name.
        return QStringLiteral("The gateway's host %1 could not be found.").arg(url.host());
    case CURLE_COULDNT_CONNECT:
        // With a proxy the connection that failed was the one to the proxy, so nothing is known
        // about the gateway yet.
        if (!proxy.isEmpty())
            return QStringLiteral("The proxy %1 refused the connection or cannot be reached.").arg(proxy);
        return QStringLiteral("The gateway at %1 refused the connection.").arg(host);
    case CURLE_GOT_NOTHING:
        return QStringLiteral("The gateway at %1 closed the connection without an answer.").arg(host);
    case CURLE_PARTIAL_FILE:
        return QStringLiteral("The gateway at %1 closed the connection before its answer was complete.").arg(host);
    case CURLE_BAD_CONTENT_ENCODING:
        return QStringLiteral("The gateway at %1 sent a broken response: its compressed body cannot be decoded.")
            .arg(host);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return QStringLiteral("The gateway at %1 sent a broken response that is not HTTP.").arg(host);
    case CURLE_PEER_FAILED_VERIFICATION:
        return secureReason(failure, host);
    case CURLE_SSL_CONNECT_ERROR:
        return handshakeReason(failure, host);
    case CURLE_SSL_CACERT_BADFILE:
        return QStringLiteral("The trusted certificates of this computer could not be read.");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        // 407 has to come before the wider test, which it would also pass. An answer of 502 gets
        // the second message, with its number; 0 or 200 goes on to the tests of the error text.
        if (failure.proxyAnswer == 407)
            return QStringLiteral("The proxy %1 asks for credentials, which Koratel does not have.").arg(proxy);
        if (failure.proxyAnswer >= 300)
            return QStringLiteral("The proxy %1 refused to connect to the gateway (it answered %2).")
                .arg(proxy)
                .arg(failure.proxyAnswer);
        // One code covers broken framing, oversized headers and a lost connection, so the error
        // text decides, and the lost connection is what remains.
        if (failure.detail.contains("chunk"))
            return QStringLiteral("The gateway at %1 sent a broken response: its chunked framing is malformed.")
                .arg(host);
        if (failure.detail.contains("header"))
            return QStringLiteral("The gateway at %1 sent headers too large to read.").arg(host);
        return QStringLiteral("The connection to the gateway at %1 broke off before its answer was complete.")
            .arg(host);
    case CURLE_OUT_OF_MEMORY:
        // What this libcurl reports for a header line over its limit of 100 KB.
        return QStringLiteral("The gateway at %1 sent headers too large to read.").arg(host);
    default:
        break;
    }
    // Codes without a sentence of their own end here, with the page's full address and libcurl's
    // own words for the reported code.
    return QStringLiteral("The page %1 could not be loaded: %2.")
        .arg(url.toDisplayString(), QString::fromUtf8(CurlLibrary::get()->curl_easy_strerror(CURLcode(failure.code))));
}

} // namespace koratel
