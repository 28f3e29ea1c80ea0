// The gateway of the send tests, with and without the window: its send page, its answer pages and
// what reached it.
#pragma once

#include "support/RecordingHttpServer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

namespace koratel::test {

inline const QString Receiver = QStringLiteral("03331234567");
inline const QString Sender = QStringLiteral("03001234567");
inline const QByteArray SessionCookie = "session=f00dfeed";

// The gateway's send page: the four fields among hidden ones of the site's own, bound to a session.
inline QByteArray sendPage(QByteArrayView fields = {})
{
    const QByteArray defaultFields = "<input type=hidden name=uri value=\"/prefilled\">"
                                     "<input type=hidden name=token value=\"t0k3n\">"
                                     "<input name=sender><input name=smsto>"
                                     "<textarea name=smstext>type here</textarea>";
    return "<!doctype html><html><head><meta charset=utf-8><title>Free SMS</title></head><body>"
           "<form method=post action=\"/submit\">"
        + (fields.isNull() ? defaultFields : fields.toByteArray())
        + "<input type=submit value=Send></form>"
          "<form action=\"/other\"><input name=q></form></body></html>";
}

inline HttpResponse titled(QByteArrayView title)
{
    return HttpResponse::html("<!doctype html><title>" + title.toByteArray() + "</title><p>Done.");
}

// A gateway that answers as a good one does: the page with its session, a 303 after the post, "SMS Sent".
inline void serveGoodGateway(RecordingHttpServer &server)
{
    server.on("/send-free-sms", HttpResponse::html(sendPage()).header("Set-Cookie", SessionCookie + "; Path=/"));
    server.on("/submit", HttpResponse::redirect(303, "/sent"));
    server.on("/sent", titled("SMS Sent"));
}

inline QList<HttpRequest> postsTo(const RecordingHttpServer &server)
{
    QList<HttpRequest> result;
    for (const HttpRequest &request : server.requests())
        if (request.method == "POST")
            result.append(request);
    return result;
}

} // namespace koratel::test
