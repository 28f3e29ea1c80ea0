#pragma once

#include "gateway/browser/Result.h"

#include <QByteArrayList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

namespace koratel {

class HtmlDocument;
class HtmlForm;
struct PageRequest;

// A small headless browser: loads one page at a time over HTTP(S), parses it as HTML5 and lets the
// caller fill and submit its forms the way a browser's form submission would. No scripts, no
// rendering. Lives on the thread that creates it; every signal is emitted on that thread, and a
// slot may navigate again (or run a nested event loop) from inside any of them.
class WebBrowser final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebBrowser)

public:
    enum ReadyStates {
        Uninitialized = 0,
        Loading = 1,
        Interactive = 3,
        Complete = 4
    };

    explicit WebBrowser(QObject *parent = nullptr);
    ~WebBrowser() override;

    // Loads what the engine sends with (libcurl) on a thread of its own, unless it has started
    // already, and returns at once. Without it the first navigation starts that load and waits for
    // it; a library that cannot be loaded fails each navigation with NavigateError.
    static void prepare();

    // Starts loading url and returns at once. ReadyState() is below 4 from this call on, until the
    // page (or its failure) is complete. Only http and https addresses load.
    void Navigate2(const QString &url);

    // 0 before any navigation, 1 while loading, 3 while parsing (seen from TitleChange), 4 once
    // complete. A failed load completes too, with an empty document. A page that asks to refresh is
    // complete (4) while it waits for its delay; the refresh then loads like a new navigation.
    int ReadyState() const;

    // The page held now; never null. The document stays valid for as long as it is held, even after
    // the browser has moved on to another page (its forms can then no longer be submitted).
    std::shared_ptr<HtmlDocument> Document() const;

    // Sends form's submission, as the form's own submit() would, and navigates to the answer.
    // Refused for a form of a page that this browser does not hold now, for a form that sends to no
    // web address, and for a secure page's form that would send in the clear.
    Status submit(const HtmlForm &form);

    // No byte from the gateway for this long fails the response (a page that arrives slowly but
    // steadily does not). Default 30 s.
    void setTransferTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds transferTimeout() const;

    // The longest one navigation may take, its redirects and refreshes together; it then fails. A
    // refresh due after the deadline is not waited for: the page is taken as it is. Default 30 s.
    void setNavigationDeadline(std::chrono::milliseconds deadline);
    std::chrono::milliseconds navigationDeadline() const;

    // Largest response body accepted, in bytes (after decompression). Default 4 MiB.
    void setMaximumBodySize(qint64 bytes);
    qint64 maximumBodySize() const;

    // Refreshes (meta or header) followed one after another before a page is taken as it is.
    // Default 20; a navigation or a submission starts the count again.
    void setMaximumRefreshes(int refreshes);
    int maximumRefreshes() const;

    // The cookies of every page are kept in memory for the browser's life, as the cookie standard
    // has them (prefixes, public suffixes, host-only cookies on addresses) and within libcurl's
    // limits. The name of each cookie held, for every host.
    QByteArrayList cookieNames() const;

    // Authorities to trust in place of the system's store (a PEM file); for tests.
    void setCertificateAuthorities(const QString &pemFile);

    // Ends the navigation under way: no further request is made for it and no signal comes from it.
    // ReadyState() is 4 afterwards, unless nothing was ever navigated to.
    void Stop();

    // Whether the navigation under way (or the last one) sent a form's data: its bytes left for the
    // gateway, which may have acted on them whatever came back.
    bool submissionSent() const;

signals:
    // document.title of the held page: once for every page loaded, as soon as its title is known and
    // before ReadyState() reaches 4; and "" when a failed load replaces a page that had a title.
    void TitleChange(const QString &title);
    // A page is complete: redirects followed and no refresh pending.
    void DocumentComplete(const QUrl &url);
    // A load failed; reason is for a person to read. ReadyState() is 4 when this is emitted.
    void NavigateError(const QUrl &url, const QString &reason);

private:
    // unusable: why the address typed into Navigate2 cannot be loaded, if it cannot.
    void navigate(const PageRequest &request, bool refresh, const QString &unusable = {});
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace koratel
