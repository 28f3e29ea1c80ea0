#pragma once

#include "gateway/browser/PageRequest.h"
#include "gateway/browser/Result.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>

class QNetworkAccessManager;
class QNetworkCookieJar;
class QNetworkReply;

namespace koratel {

// What a load ended with: the page after its redirects, or why there is none.
struct PageResponse
{
    Status status;      // failed: why no page came, for a person to read
    QUrl url;           // the last address asked for
    int httpStatus = 0; // 0 if none came
    QByteArray contentType;
    QByteArray refresh; // the Refresh header, if any
    QByteArray body;    // decompressed
};

// Loads one page at a time over HTTP(S) as a browser does: follows redirects itself (at most
// maximumRedirects() hops, only to http and https; 301/302 after a POST and 303 turn it into a GET,
// 307/308 repeat it), keeps cookies in memory for every load, gives up on a response that takes
// longer than transferTimeout() or grows beyond maximumBodySize() bytes, and reports HTTP statuses of
// 400 and above as failures. The network manager is made on first use.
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
    bool isLoading() const { return m_reply != nullptr; }

    void setTransferTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    std::chrono::milliseconds transferTimeout() const { return m_timeout; }
    void setMaximumBodySize(qint64 bytes) { m_maximumBodySize = bytes; }
    qint64 maximumBodySize() const { return m_maximumBodySize; }
    void setMaximumRedirects(int hops) { m_maximumRedirects = hops; }
    int maximumRedirects() const { return m_maximumRedirects; }

    // The cookies of every load, in memory only; owned by the loader.
    QNetworkCookieJar *cookieJar();

signals:
    void finished(const PageResponse &response);

private:
    QNetworkAccessManager *manager();
    void sendCurrent();
    void onReadyRead();
    void onMetaDataChanged();
    void onFinished();
    void onDeadline();
    void fail(const QString &reason);
    void dropReply();
    QString networkErrorText(int error, const QString &detail) const;

    QNetworkAccessManager *m_manager = nullptr;
    QNetworkReply *m_reply = nullptr; // owned; deleted later once dropped
    QTimer m_deadline;
    PageRequest m_request; // the hop under way
    int m_hops = 0;
    QByteArray m_body;
    std::chrono::milliseconds m_timeout{30000};
    // A send page is tens of kilobytes; 4 MiB leaves room for pages of 100,000 fields while keeping
    // the parse of the largest page near 100 MB and a second or two.
    qint64 m_maximumBodySize = 4 * 1024 * 1024;
    int m_maximumRedirects = 20;
};

} // namespace koratel
