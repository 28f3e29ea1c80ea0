/*
 * Turns a page's bytes into text and a form's text back into bytes, under the encoding names the
 * web uses. decodePage() settles on one encoding, decodes the whole body with it and reports the
 * name, which outputEncoding() maps to one a form can submit in. encodeOrFail() tries the cheap
 * cases first, then StandardEncoder, then Qt's converter, and records the characters that do not
 * fit. encode() builds on it and puts a decimal reference at each recorded place.
 */
#include "gateway/browser/internal/Charset.h"

#include "gateway/browser/internal/Ascii.h"
#include "gateway/browser/internal/EastAsianEncoders.h"

#include <QList>
#include <QStringDecoder>
#include <QStringEncoder>

namespace koratel::charset {

namespace {

// The name ICU knows the web's encoding by, where the two differ.
const char *converterName(const QByteArray &encoding)
{
    if (encoding == "ISO-8859-8-I")
        return "ISO-8859-8";
    if (encoding == "Shift_JIS")
        return "windows-31j";
    if (encoding == "EUC-KR")
        return "windows-949";
    // This pointer is into the caller's array, so encoding must outlive its use.
    return encoding.constData();
}

// Tells whether ASCII text can be written byte for byte. UTF-16 uses two bytes for each such
// character, and ISO-2022-JP gives escape sequences a meaning, so neither may take the shortcut in
// encodeOrFail().
bool isAsciiCompatible(const QByteArray &encoding)
{
    return encoding != "UTF-16LE" && encoding != "UTF-16BE" && encoding != "ISO-2022-JP"
        && encoding != "replacement";
}

// Bytes from 0x80 up move to the private use area, so that each survives the way back: 0xE9
// becomes U+F7E9, and encodeOrFail() turns that into 0xE9 again.
QString decodeUserDefined(QByteArrayView bytes)
{
    QString out(bytes.size(), Qt::Uninitialized);
    QChar *p = out.data();
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        *p++ = QChar(char16_t(b < 0x80 ? b : 0xF780 + b - 0x80));
    }
    return out;
}

void appendReference(QByteArray &out, char32_t codePoint)
{
    // The euro sign, U+20AC, gives "&#8364;".
    out += "&#";
    out += QByteArray::number(static_cast<uint>(codePoint));
    out += ';';
}


} // namespace

DecodedPage decodePage(QByteArrayView bytes, QByteArrayView contentType)
{
    DecodedPage page;
    QByteArrayView body = bytes;
    // A byte order mark outranks the header and the meta declaration: once it has set the
    // encoding, the later steps are passed over. It is cut off here so that it does not show up in
    // the text.
    if (body.startsWith("\xEF\xBB\xBF")) {
        page.encoding = QByteArrayLiteral("UTF-8");
        body = body.sliced(3);
    } else if (body.startsWith("\xFE\xFF")) {
        page.encoding = QByteArrayLiteral("UTF-16BE");
        body = body.sliced(2);
    } else if (body.startsWith("\xFF\xFE")) {
        page.encoding = QByteArrayLiteral("UTF-16LE");
        body = body.sliced(2);
    }
    if (page.encoding.isEmpty())
        page.encoding = encodingForLabel(charsetParameter(contentType));
    if (page.encoding.isEmpty())
        page.encoding = prescan(body);
    if (page.encoding.isEmpty())
        page.encoding = QByteArrayLiteral("windows-1252");

    if (page.encoding == "replacement") {
        // However long the body is, it becomes a single U+FFFD; an empty one stays empty.
        if (!body.isEmpty())
            page.text = QString(QChar::ReplacementCharacter);
        return page;
    }
    if (page.encoding == "x-user-defined") {
        page.text = decodeUserDefined(body);
        return page;
    }
    // A byte order mark was taken off above; any further one is content.
    const auto flags = QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom;
    if (page.encoding == "UTF-8") {
        QStringDecoder decoder(QStringConverter::Utf8, flags);
        page.text = decoder.decode(body);
    } else if (page.encoding == "UTF-16LE" || page.encoding == "UTF-16BE") {
        QStringDecoder decoder(page.encoding == "UTF-16LE" ? QStringConverter::Utf16LE : QStringConverter::Utf16BE, flags);
        page.text = decoder.decode(body);
    } else {
        QStringDecoder decoder(converterName(page.encoding), flags);
        if (!decoder.isValid()) {
            // The name changes along with the decoder, so that the page reports the encoding its
            // text was really read with.
            page.encoding = QByteArrayLiteral("windows-1252");
            decoder = QStringDecoder(converterName(page.encoding), flags);
        }
        page.text = decoder.decode(body);
    }
    return page;
}

// An empty name also gives UTF-8; other names pass through unchanged.
QByteArray outputEncoding(const QByteArray &encoding)
{
    if (encoding.isEmpty() || encoding == "UTF-16LE" || encoding == "UTF-16BE" || encoding == "replacement")
        return QByteArrayLiteral("UTF-8");
    return encoding;
}

Encoded encodeOrFail(QStringView text, const QByteArray &encoding)
{
    Encoded result;
    QByteArray &out = result.bytes;
    if (encoding == "UTF-8" || encoding.isEmpty()) {
        out = text.toUtf8();
        return result;
    }
    // Text of ASCII only has the same bytes in these encodings, so no converter is needed and
    // nothing can be unencodable.
    if (isAsciiCompatible(encoding)
        && std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; })) {
        out = text.toLatin1();
        return result;
    }
    if (encoding == "x-user-defined") {
        out.reserve(text.size());
        for (char32_t cp : text.toUcs4()) {
            if (cp < 0x80)
                out += char(cp);
            else if (cp >= 0xF780 && cp <= 0xF7FF)
                out += char(cp - 0xF780 + 0x80);
            else
                result.unencodable.append({out.size(), cp});
        }
        return result;
    }
    if (StandardEncoder encoder(encoding); encoder.isValid()) {
        out.reserve(text.size() * 2);
        for (char32_t cp : text.toUcs4()) {
            // What gets recorded is the code point the encoder reports, which need not be the one
            // passed in.
            if (const auto error = encoder.put(cp, out))
                result.unencodable.append({out.size(), *error});
        }
        // Called once after the last character, for encodings that must be brought back to their
        // initial state.
        encoder.finish(out);
        return result;
    }

    const char *name = converterName(encoding);
    {
        QStringEncoder encoder(name, QStringConverter::Flag::Stateless);
        // With no converter for the name the text goes out as UTF-8, and nothing is reported as
        // unencodable.
        if (!encoder.isValid()) {
            out = text.toUtf8();
            return result;
        }
        // The whole text is tried in one go, so the slow loop below runs only when some character
        // failed.
        out = encoder.encode(text);
        if (!encoder.hasError())
            return result;
    }
    // Some character is not in the encoding: find which, one code point at a time. A failed
    // encoder stays failed, so each code point gets a fresh one; the encodings left to ICU keep no
    // state from one character to the next.
    out.clear();
    out.reserve(text.size() * 2);
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype len = 1;
        char32_t cp = text[i].unicode();
        // A surrogate pair is one code point and has to reach the encoder whole; half of it alone
        // would be an error.
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text[i], text[i + 1]);
            len = 2;
        }
        // Saves making an encoder for each ASCII character, and relies on the encoding writing
        // these as single bytes.
        if (cp < 0x80) {
            out += char(cp);
        } else {
            QStringEncoder encoder(name, QStringConverter::Flag::Stateless);
            const QByteArray bytes = encoder.encode(text.sliced(i, len));
            if (encoder.hasError())
                result.unencodable.append({out.size(), cp});
            else
                out += bytes;
        }
        i += len;
    }
    return result;
}

QByteArray encode(QStringView text, const QByteArray &encoding)
{
    Encoded encoded = encodeOrFail(text, encoding);
    if (encoded.unencodable.isEmpty())
        return std::move(encoded.bytes);
    QByteArray out;
    out.reserve(encoded.bytes.size() + encoded.unencodable.size() * 8);
    qsizetype done = 0;
    // Offsets come in rising order and refer to the bytes without references. For "a€b" in
    // ISO-8859-2 the bytes are "ab" with the euro sign at 1, so "a", "&#8364;" and then "b" are
    // written. Two missing characters in a row share an offset, and the slice between them is
    // empty.
    for (const auto &[offset, cp] : encoded.unencodable) {
        out += QByteArrayView(encoded.bytes).sliced(done, offset - done);
        appendReference(out, cp);
        done = offset;
    }
    // The bytes after the last missing character; empty if the text ended with it.
    out += QByteArrayView(encoded.bytes).sliced(done);
    return out;
}

} // namespace koratel::charset
