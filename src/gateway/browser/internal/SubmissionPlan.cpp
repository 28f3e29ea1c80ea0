/*
 * Turns a form of a parsed page into the request that submitting it makes. planSubmission()
 * settles the address, the method and the character encoding, has constructEntryList() gather the
 * entries, and puts them into the query or, for a post, into a body whose format enctype selects.
 * The encoders keep one order: line breaks and lone surrogates are dealt with while the text is
 * still UTF-16, then it is encoded, and any escaping comes last, on the encoded bytes.
 */
#include "gateway/browser/internal/SubmissionPlan.h"

#include "gateway/browser/internal/Ascii.h"
#include "gateway/browser/internal/Charset.h"
#include "gateway/browser/internal/FormModel.h"

#include <QRandomGenerator>
#include <QRegularExpression>

namespace koratel {

namespace {

// Lone surrogates cannot be encoded; they are sent as U+FFFD, as browsers do.
QString toScalarValues(const QString &text)
{
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        // A valid pair is stepped over as a whole; testing its halves one by one would replace
        // both.
        if (out[i].isHighSurrogate() && i + 1 < out.size() && out[i + 1].isLowSurrogate())
            ++i;
        else if (out[i].isSurrogate())
            out[i] = QChar::ReplacementCharacter;
    }
    return out;
}

QByteArray encodeText(const QString &text, const QByteArray &encoding)
{
    return charset::encode(toScalarValues(text), encoding);
}

void appendPercentEncoded(QByteArray &out, const QByteArray &bytes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char c : bytes) {
        // char may be signed: without the cast a byte such as 0xE9 could be negative, and b >> 4
        // would index before the start of hex. With it the byte gives "%E9".
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' || b == '-'
            || b == '.' || b == '_') {
            out += char(b);
        } else if (b == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
}

// A multipart name or file name: line breaks and quotes escaped as browsers do.
QByteArray escapeMultipartName(const QByteArray &bytes)
{
    QByteArray out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        if (c == '\n')
            out += "%0A";
        else if (c == '\r')
            out += "%0D";
        else if (c == '"')
            out += "%22";
        else
            out += c;
    }
    return out;
}

// The first label of accept-charset that is known wins, and unknown ones before it are passed
// over. If none is known, or the attribute is empty, the document's encoding is used. Either one
// goes through outputEncoding() before text is encoded in it.
QByteArray formEncoding(const HtmlFormModel &form, const QByteArray &documentEncoding)
{
    static const QRegularExpression whitespace(QStringLiteral("[\\t\\n\\f\\r ]+"));
    const QStringList labels = form.acceptCharset.split(whitespace, Qt::SkipEmptyParts);
    for (const QString &label : labels) {
        const QByteArray encoding = charset::encodingForLabel(label.toLatin1());
        if (!encoding.isEmpty())
            return charset::outputEncoding(encoding);
    }
    return charset::outputEncoding(documentEncoding);
}

} // namespace

QString normalizeNewlines(QStringView text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\r') {
            out += QStringLiteral("\r\n");
            // Taking the LF along keeps an existing CR LF a single break instead of turning it
            // into two.
            if (i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
        } else if (c == u'\n') {
            out += QStringLiteral("\r\n");
        } else {
            out += c;
        }
    }
    return out;
}

QByteArray encodeUrlencoded(const std::vector<FormEntry> &entries, const QByteArray &encoding)
{
    QByteArray out;
    for (const FormEntry &entry : entries) {
        // Each entry adds at least its "=", so out is empty only before the first one, and even an
        // entry without name and value is followed by a separator.
        if (!out.isEmpty())
            out += '&';
        // Names and values are escaped one at a time and the separators are added raw, so the two
        // cannot be confused: "a b" with the value "1&2" gives a+b=1%262.
        appendPercentEncoded(out, encodeText(normalizeNewlines(entry.name), encoding));
        out += '=';
        appendPercentEncoded(out, encodeText(normalizeNewlines(entry.value), encoding));
    }
    return out;
}

QByteArray encodeMultipart(const std::vector<FormEntry> &entries, const QByteArray &encoding, const QByteArray &boundary)
{
    QByteArray out;
    for (const FormEntry &entry : entries) {
        out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"";
        out += escapeMultipartName(encodeText(normalizeNewlines(entry.name), encoding));
        out += '"';
        if (entry.isFile) {
            // For a file entry the value is the file name. The part ends after its blank line, so
            // the content sent for it is empty.
            out += "; filename=\"" + escapeMultipartName(encodeText(entry.value, encoding));
            out += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        } else {
            out += "\r\n\r\n";
            out += encodeText(normalizeNewlines(entry.value), encoding);
        }
        // This line break belongs to the delimiter that follows, not to the value; without it the
        // next boundary would not start on a line of its own.
        out += "\r\n";
    }
    // The closing delimiter is written even without entries, and is then the whole body.
    out += "--" + boundary + "--\r\n";
    return out;
}

QByteArray encodeTextPlain(const std::vector<FormEntry> &entries, const QByteArray &encoding)
{
    QString text;
    for (const FormEntry &entry : entries) {
        text += normalizeNewlines(entry.name);
        text += u'=';
        text += normalizeNewlines(entry.value);
        text += QStringLiteral("\r\n");
    }
    return encodeText(text, encoding);
}

QByteArray newMultipartBoundary()
{
    // The 128 random bits become 32 hex digits; with the prefix of 23 characters that makes 55,
    // within the 70 that multipart allows. encodeMultipart() does not search the texts for the
    // boundary, but relies on this randomness.
    quint32 random[4];
    QRandomGenerator::global()->fillRange(random);
    QByteArray boundary = QByteArrayLiteral("----KoratelFormBoundary");
    boundary += QByteArray(reinterpret_cast<const char *>(random), sizeof(random)).toHex();
    return boundary;
}

Result<PageRequest> planSubmission(const DocumentModel &document, int formIndex)
{
    // The caller must pass an index that exists in document.forms; it is not checked here.
    const HtmlFormModel &form = document.forms[std::size_t(formIndex)];

    // An action that is missing or empty is the page's own address; anything else, blanks
    // included, is read against the base.
    Url action = document.url;
    if (form.hasAction && !form.action.isEmpty()) {
        Result<Url> parsed = Url::parse(form.action, &document.baseUrl, document.encoding);
        if (!parsed)
            return Result<PageRequest>::failure(QStringLiteral("The form cannot be sent: %1").arg(parsed.message()));
        action = *parsed;
    }
    if (action.isNull())
        return Result<PageRequest>::failure(QStringLiteral("The form cannot be sent: its page has no web address."));

    // Keywords: " post" is no post, as in browsers.
    const QString method = ascii::toLower(form.method);
    if (method == u"dialog")
        return Result<PageRequest>::failure(QStringLiteral("The form only closes a dialog; it sends nothing."));

    // Settled before the entries are gathered, because constructEntryList() needs the encoding as
    // well as the encoders below.
    const QByteArray encoding = formEncoding(form, document.encoding);
    const std::vector<FormEntry> entries = constructEntryList(form, document.controls, encoding);

    PageRequest request;
    request.referrer = document.url;
    // Anything but post, an empty or unknown method included, travels in the query; request.method
    // then keeps the default of PageRequest.
    if (method != u"post") {
        // The query is the entry list as it is encoded, even when empty (the address ends in "?").
        action.setQuery(encodeUrlencoded(entries, encoding));
        request.url = action;
        return request;
    }
    request.url = action;
    request.method = QByteArrayLiteral("POST");
    const QString enctype = ascii::toLower(form.enctype);
    if (enctype == u"multipart/form-data") {
        // The same boundary must go into the body and the content type, since the receiver splits
        // the body by the one named there.
        const QByteArray boundary = newMultipartBoundary();
        request.body = encodeMultipart(entries, encoding, boundary);
        request.contentType = "multipart/form-data; boundary=" + boundary;
    } else if (enctype == u"text/plain") {
        request.body = encodeTextPlain(entries, encoding);
        request.contentType = QByteArrayLiteral("text/plain");
    } else {
        // An enctype that is missing or unknown ends up here too.
        request.body = encodeUrlencoded(entries, encoding);
        request.contentType = QByteArrayLiteral("application/x-www-form-urlencoded");
    }
    return request;
}

} // namespace koratel
