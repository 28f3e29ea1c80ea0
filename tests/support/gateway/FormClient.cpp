/*
 * Fetches pages over HTTP and drives their HTML forms, blocking until the answer is in. A request
 * goes through wait(), which spins a local event loop and turns the reply into a WebPage; the
 * accessors of that page parse its body with gumbo at each call and keep no tree.
 * submitFirstForm() feeds the parsed form back into post() or get(), and send() chains the page,
 * the form and the redirect. The requests share one network manager, so cookies set by one answer
 * go out with later requests.
 */
#include "support/gateway/FormClient.h"

#include <QEventLoop>
#include <QNetworkCookieJar>
#include <QNetworkRequest>
#include <QTimer>

#include <gumbo.h>

#include <functional>

namespace koratel::test {

namespace {

// Owns the text together with the tree parsed from it. Gumbo's nodes point into the input buffer,
// so m_html must be declared before m_output and live as long as it does. Nodes taken from root()
// are invalid once this object is gone.
struct ParsedHtml
{
    explicit ParsedHtml(const QByteArray &html)
        : m_html(html)
        , m_output(gumbo_parse_with_options(&kGumboDefaultOptions, m_html.constData(), size_t(m_html.size())))
    {
    }
    ~ParsedHtml() { gumbo_destroy_output(&kGumboDefaultOptions, m_output); }
    ParsedHtml(const ParsedHtml &) = delete;
    ParsedHtml &operator=(const ParsedHtml &) = delete;

    const GumboNode *root() const { return m_output->root; }

private:
    QByteArray m_html;
    GumboOutput *m_output;
};

// Depth-first, document order; stops when visit returns true.
const GumboNode *findNode(const GumboNode *node, const std::function<bool(const GumboNode *)> &visit)
{
    // Text and comment nodes stop here, so a visitor may read v.element without checking the type;
    // elements and templates share that union member.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
        return nullptr;
    if (visit(node))
        return node;
    const GumboVector &children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        if (const auto *found = findNode(static_cast<const GumboNode *>(children.data[i]), visit))
            return found;
    }
    return nullptr;
}

// An absent attribute gives a null string, which compares equal to an empty one; hasAttribute()
// tells the two apart.
QString attribute(const GumboNode *node, const char *name)
{
    const GumboAttribute *found = gumbo_get_attribute(&node->v.element.attributes, name);
    return found ? QString::fromUtf8(found->value) : QString();
}

bool hasAttribute(const GumboNode *node, const char *name)
{
    return gumbo_get_attribute(&node->v.element.attributes, name) != nullptr;
}

// Joins the text of all nested elements in document order: "<p>a<b>b</b></p>" gives "ab". Comments
// and templates add nothing.
QString textOf(const GumboNode *node)
{
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA)
        return QString::fromUtf8(node->v.text.text);
    if (node->type != GUMBO_NODE_ELEMENT)
        return {};
    QString text;
    const GumboVector &children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i)
        text += textOf(static_cast<const GumboNode *>(children.data[i]));
    return text;
}

QString tagName(const GumboNode *node)
{
    return QString::fromUtf8(gumbo_normalized_tagname(node->v.element.tag));
}

} // namespace

const FormField *HtmlForm::field(const QString &name) const
{
    for (const auto &candidate : fields) {
        if (candidate.name == name)
            return &candidate;
    }
    return nullptr;
}

QByteArray WebPage::header(const QByteArray &name) const
{
    const auto values = headerValues(name);
    return values.isEmpty() ? QByteArray() : values.first();
}

QList<QByteArray> WebPage::headerValues(const QByteArray &name) const
{
    QList<QByteArray> values;
    // Qt joins repeated Set-Cookie headers into one value with newlines, hence the split:
    // "a=1\nb=2" comes back as two values.
    for (const auto &[headerName, value] : headers) {
        if (headerName.compare(name, Qt::CaseInsensitive) == 0)
            values.append(value.split('\n'));
    }
    return values;
}

QString WebPage::title() const
{
    const ParsedHtml html(body);
    const auto *node = findNode(html.root(), [](const GumboNode *n) { return n->v.element.tag == GUMBO_TAG_TITLE; });
    return node ? textOf(node) : QString();
}

QString WebPage::reason() const
{
    const ParsedHtml html(body);
    // The whole attribute has to equal "reason"; class="reason big" does not match.
    const auto *node = findNode(html.root(), [](const GumboNode *n) { return attribute(n, "class") == QLatin1String("reason"); });
    return node ? textOf(node) : QString();
}

std::optional<HtmlForm> WebPage::firstForm() const
{
    const ParsedHtml html(body);
    const auto *formNode = findNode(html.root(), [](const GumboNode *n) { return n->v.element.tag == GUMBO_TAG_FORM; });
    if (!formNode)
        return std::nullopt;
    HtmlForm form;
    form.method = hasAttribute(formNode, "method") ? attribute(formNode, "method").toLower() : QStringLiteral("get");
    form.action = attribute(formNode, "action");
    // findNode() serves as a plain walk here: the visitor returns false throughout, so the whole
    // form is visited and the fields keep document order.
    findNode(formNode, [&](const GumboNode *n) {
        const GumboTag tag = n->v.element.tag;
        if (tag == GUMBO_TAG_INPUT || tag == GUMBO_TAG_TEXTAREA || tag == GUMBO_TAG_SELECT || tag == GUMBO_TAG_BUTTON) {
            FormField field;
            field.tag = tagName(n);
            field.type = attribute(n, "type").toLower();
            field.name = attribute(n, "name");
            field.value = tag == GUMBO_TAG_TEXTAREA ? textOf(n) : attribute(n, "value");
            form.fields.append(field);
        }
        return false;
    });
    return form;
}

FormClient::FormClient(int timeoutMs)
    : m_timeoutMs(timeoutMs)
{
    m_network.setCookieJar(new QNetworkCookieJar(&m_network));
    // Qt 6 follows redirects by default. With the manual policy a 3xx answer comes back with its
    // own status and Location, which send() and follow() depend on.
    m_network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

WebPage FormClient::wait(QNetworkReply *reply)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished does not emit finished() again, so entering the loop for
    // it would last until the timer fires.
    if (!reply->isFinished()) {
        timer.start(m_timeoutMs);
        loop.exec();
    }
    WebPage page;
    page.url = reply->url();
    if (!reply->isFinished()) {
        page.error = QStringLiteral("no answer within %1 ms").arg(m_timeoutMs);
        reply->abort();
    } else {
        page.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        page.body = reply->readAll();
        page.headers = reply->rawHeaderPairs();
        // An answer such as 404 has a status and a body and leaves error empty; only a reply
        // without any HTTP status fills it.
        if (page.status == 0)
            page.error = reply->errorString();
    }
    reply->deleteLater();
    return page;
}

WebPage FormClient::get(const QUrl &url)
{
    return wait(m_network.get(QNetworkRequest(url)));
}

WebPage FormClient::post(const QUrl &url, const QByteArray &body, const QByteArray &contentType)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    return wait(m_network.post(request, body));
}

QByteArray FormClient::encodeForm(const FormValues &values)
{
    QByteArray body;
    // The space is exempt from escaping so that it can become "+", while a real plus is escaped:
    // "a b+c" gives "a+b%2Bc". After the first pair the body holds at least "=", so the "&" test
    // works even for an empty name and value.
    for (const auto &[name, value] : values) {
        if (!body.isEmpty())
            body += '&';
        // As a browser does: UTF-8, percent escapes, space as "+".
        body += name.toUtf8().toPercentEncoding(" ").replace(' ', '+');
        body += '=';
        body += value.toUtf8().toPercentEncoding(" ").replace(' ', '+');
    }
    return body;
}

// The form decides which fields are sent: a name in `values` that the form does not declare is
// dropped.
WebPage FormClient::submitFirstForm(const WebPage &page, const FormValues &values)
{
    const auto form = page.firstForm();
    if (!form) {
        WebPage none;
        none.error = QStringLiteral("the page has no form");
        return none;
    }
    FormValues fields;
    for (const auto &field : form->fields) {
        if (field.name.isEmpty() || field.tag == QLatin1String("button") || field.type == QLatin1String("submit"))
            continue;
        QString value = field.value;
        // The search does not stop at the first match, so the last of several values for one name
        // wins.
        for (const auto &[name, given] : values) {
            if (name == field.name)
                value = given;
        }
        fields.append({field.name, value});
    }
    // Relative to the page: action "send" on /a/b becomes /a/send, and an empty action leads back
    // to the page itself.
    const QUrl target = page.url.resolved(QUrl(form->action));
    if (form->method == QLatin1String("post"))
        return post(target, encodeForm(fields));
    QUrl withQuery = target;
    // Replaces a query that the action already carried, as a browser does for GET forms.
    withQuery.setQuery(QString::fromLatin1(encodeForm(fields)));
    return get(withQuery);
}

WebPage FormClient::follow(const WebPage &redirect)
{
    return get(redirect.url.resolved(QUrl(QString::fromUtf8(redirect.header("Location")))));
}

WebPage FormClient::send(const QUrl &sendPage, const QString &sender, const QString &receiver, const QString &text)
{
    const WebPage page = get(sendPage);
    // A send page that did not load is returned as it is, so the caller sees its status or error.
    if (page.status != 200)
        return page;
    const WebPage answer = submitFirstForm(
        page, {{QStringLiteral("uri"), QString()}, {QStringLiteral("sender"), sender}, {QStringLiteral("smsto"), receiver}, {QStringLiteral("smstext"), text}});
    // Integer division keeps the class of the status: 302 gives 3 and is followed, while 200, 400
    // or 0 (no answer) is returned unchanged.
    if (answer.status / 100 != 3)
        return answer;
    return follow(answer);
}

} // namespace koratel::test
