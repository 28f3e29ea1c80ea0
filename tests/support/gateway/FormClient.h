#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

namespace koratel::test {

using FormValues = QList<QPair<QString, QString>>;

// One element of a form as the page declares it.
struct FormField
{
    QString tag;  // "input", "textarea", "select", "button"
    QString type; // the type attribute of an input, lower case
    QString name;
    QString value; // the value attribute, or a textarea's text
};

struct HtmlForm
{
    QString method; // lower case, "get" when absent
    QString action; // as written
    QList<FormField> fields;

    const FormField *field(const QString &name) const;
};

// One answer of the server, read to its end. status 0 means no answer (see error).
struct WebPage
{
    int status = 0;
    QUrl url;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    QString error;

    QByteArray header(const QByteArray &name) const;
    QList<QByteArray> headerValues(const QByteArray &name) const;
    QString title() const;
    // The text of the element with class "reason": why a message was not sent.
    QString reason() const;
    std::optional<HtmlForm> firstForm() const;
};

// A small browser for the gateway tests: keeps cookies, posts forms as
// application/x-www-form-urlencoded UTF-8 (space as "+", CR LF kept), never follows a redirect by
// itself. Every call waits for the answer, at most timeoutMs.
class FormClient final
{
public:
    explicit FormClient(int timeoutMs = 15000);

    WebPage get(const QUrl &url);
    WebPage post(const QUrl &url,
                 const QByteArray &body,
                 const QByteArray &contentType = QByteArrayLiteral("application/x-www-form-urlencoded"));
    // Submits the first form of `page`: its own fields with `values` written over them by name.
    WebPage submitFirstForm(const WebPage &page, const FormValues &values);
    // GET of the Location of a redirect.
    WebPage follow(const WebPage &redirect);

    // The whole road of one message: the send page, its form, the redirect. Answers the last page.
    WebPage send(const QUrl &sendPage, const QString &sender, const QString &receiver, const QString &text);

    QNetworkAccessManager &network() { return m_network; }

    static QByteArray encodeForm(const FormValues &values);

private:
    WebPage wait(QNetworkReply *reply);

    QNetworkAccessManager m_network;
    int m_timeoutMs;
};

} // namespace koratel::test
