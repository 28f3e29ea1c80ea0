#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>

#include <utility>

namespace koratel::charset {

// The encoding's name for a label ("latin1", " UTF8 ", "cp1251"), as the web knows them, or an empty
// array for a label no browser accepts. ISO-8859-1 and US-ASCII are windows-1252 on the web.
QByteArray encodingForLabel(QByteArrayView label);

// The charset parameter of a Content-Type value, unquoted; empty if there is none.
QByteArray charsetParameter(QByteArrayView contentType);

// The encoding that the first 1024 bytes declare with a meta element, or empty.
QByteArray prescan(QByteArrayView bytes);

struct DecodedPage
{
    QString text;
    QByteArray encoding; // the name of the encoding used, e.g. "UTF-8", "windows-1252"
};

// Decodes a page as a browser does: byte order mark, then the Content-Type charset, then a meta
// declaration, then windows-1252.
DecodedPage decodePage(QByteArrayView bytes, QByteArrayView contentType);

// The encoding a form submits in: UTF-16 and unknown encodings submit as UTF-8.
QByteArray outputEncoding(const QByteArray &encoding);

// Encodes text; a character the encoding cannot represent becomes "&#N;" (N its decimal code point).
QByteArray encode(QStringView text, const QByteArray &encoding);

// What one encoder made of a whole text: its bytes, and each character the encoding lacks with the
// offset in those bytes where it fell (the encoder then in its initial state), for callers that
// write the reference in a form of their own.
struct Encoded
{
    QByteArray bytes;
    QList<std::pair<qsizetype, char32_t>> unencodable;
};
Encoded encodeOrFail(QStringView text, const QByteArray &encoding);

} // namespace koratel::charset
