#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

namespace koratel::test {

// Packs a body in one of the content encodings the browser takes: "gzip", "deflate" (zlib), "br"
// or "zstd"; an empty result for any other name.
QByteArray encodeContent(QByteArrayView encoding, QByteArrayView body);

// Packs piece repeated until total bytes, streamed a piece at a time: a bomb whose maker stays
// small however large it expands.
QByteArray encodeRepeated(QByteArrayView encoding, QByteArrayView piece, qint64 total);

} // namespace koratel::test
