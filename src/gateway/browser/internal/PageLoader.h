#pragma once

#include "gateway/browser/PageRequest.h"
#include "gateway/browser/internal/ContentDecoding.h"
#include "gateway/browser/Result.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <memory>

class QSocketNotifier;

namespace koratel {

// What a load ended with: the page after its redirects, or why there is none.
struct PageResponse
{
    Status status; // failed: why no page came, for a person to read
    Url url;       // the last address asked for
    QByteArray contentType;
    QByteArray refresh; // the Refresh header, if any
    QByteArray body;    // decoded
    // A form submission's bytes left for the gateway during this load, whatever came back: the
    // gateway may have acted on them even though the load failed.
    bool submissionSent = false;
};

// The largest response body accepted, after decoding; one place for the number. A send page is tens
// of kilobytes; 4 MiB leaves room for pages of 100,000 fields while keeping the parse of the largest
// page near 100 MB and a second or two.
inline constexpr qint64 DefaultMaximumBodySize = 4 * 1024 * 1024;
// Browsers follow as many redirects; a send page's headers take a few kilobytes.
inline constexpr int MaximumRedirects = 20;
inline constexpr qint64 MaximumHeaderSize = 256 * 1024;

// Loads one page at a time over HTTP(S) as a browser does, on libcurl driven by the thread's event
// loop (no threads of its own): follows redirects itself (at most MaximumRedirects hops, only to
// http and https; 301/302 after a POST and 303 turn it into a GET, 307/308 repeat it, but never from
// https to http, and a form's data at most once more and never to where it went already), keeps
// cookies in memory for every load (libcurl's engine, within its limits: 50 cookies taken from one
// response, a Cookie header of at most 8 KiB), and reports HTTP statuses of 400 and above as
// failures. A response fails after silenceTimeout() without a byte, past maximumBodySize() decoded
// bytes, or past MaximumHeaderSize bytes of header, 1xx blocks included. A form submission goes out
// once: nothing here sends it again on its own.
class PageLoader final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PageLoader)

public:
    explicit PageLoader(QObject *parent = nullptr);
    ~PageLoader() override;

    // Starts a load; a load still running is dropped without a word.
    void start(const PageRequest &request);
    // Drops the running load, if any; finished() is not emitted for it.
    void abort();
    bool isLoading() const { return m_easy != nullptr || m_awaitingLibrary; }
    // Whether the running (or last) load has sent a form submission's bytes.
    bool submissionSent() const { return m_submissionSent; }

    // No byte in either direction for this long fails the response. Default 30 s.
    void setSilenceTimeout(std::chrono::milliseconds timeout) { m_silence = timeout; }
    std::chrono::milliseconds silenceTimeout() const { return m_silence; }
    void setMaximumBodySize(qint64 bytes) { m_maximumBodySize = bytes; }
    qint64 maximumBodySize() const { return m_maximumBodySize; }
    // A PEM file of the authorities to trust in place of the system's store; for tests. Empty: the
    // system's store.
    void setCertificateAuthorities(const QString &pemFile) { m_caFile = pemFile; }

    // The name of every cookie held, for every host.
    QByteArrayList cookieNames() const;

signals:
    void finished(const PageResponse &response);

private:
    struct Curl; // libcurl's handles and callbacks, kept out of this header
    bool haveCurl();
    void onLibraryLoaded();
    void sendCurrent();
    void onDone(int code);
    void fail(const QString &reason);
    void dropEasy();
    // The address as the failure messages take it; only a failure needs it.
    QUrl messageUrl() const { return m_request.url.toQUrl(); }
    void noteActivity();
    void noteUpload();
    std::size_t takeHeader(QByteArrayView line);
    std::size_t takeBody(QByteArrayView data);
    bool takeContentLength(const QByteArray &value);
    void refuseHostCookieWithDomain(const QByteArray &setCookie);
    // The hop under way sends the form's data in its body.
    bool carriesForm() const { return m_request.formSubmission && m_request.method == "POST"; }
    void watchSocket(int fd, int what);

    void socketActivity(int fd, int events);

    std::unique_ptr<Curl> m_curl;   // the handles and what belongs to them, once libcurl has loaded
    void *m_easy = nullptr;         // the transfer under way, if any
    bool m_awaitingLibrary = false; // a load asked for before libcurl was there
    struct SocketWatch
    {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };
    QHash<int, SocketWatch> m_sockets;
    QTimer m_curlTimer;
    QTimer m_silenceTimer;
    QElapsedTimer m_lastActivity; // since the last byte in either direction

    PageRequest m_request; // the hop under way
    QByteArray m_url;      // its address as sent
    int m_hops = 0;
    bool m_formResent = false;   // a redirect has sent the form's data a second time
    QByteArrayList m_formSentTo; // where the form's data went in this load
    QByteArray m_formQueryUrl;   // a GET form's address, query and all
    QByteArray m_contentLength;
    QByteArray m_contentEncoding;
    ContentDecoder m_decoder;
    bool m_decoding = false; // the decoder has been set up for the body under way
    QByteArray m_body;
    qint64 m_headerBytes = 0;
    QByteArray m_reasonPhrase;
    QByteArray m_contentType;
    QByteArray m_refresh;
    QByteArray m_location;
    QString m_abortReason; // why a callback stopped the transfer
    qint64 m_seenDown = 0;
    qint64 m_seenUp = 0;
    qsizetype m_uploadOffset = 0; // how much of the body libcurl has taken
    bool m_submissionSent = false;
    bool m_nameOnlyInCommonName = false;   // set during the handshake
    bool m_clientCertificateAsked = false; // likewise
    char m_errorText[256] = {};

    std::chrono::milliseconds m_silence{30000};
    qint64 m_maximumBodySize = DefaultMaximumBodySize;
    QString m_caFile;
    QString m_easyCaFile; // what the handle was set up with
};

} // namespace koratel
