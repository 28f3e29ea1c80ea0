/*
 * Compresses a body, or a piece repeated up to a given size, into one of four content encodings.
 * encodeRepeated() picks the packer by name, and the packer hands eachPiece() a callback that
 * feeds its library's stream and appends what comes out. The callback's last flag tells the stream
 * to finish, so it has to come exactly once, at the end. Input is never built up in full; only the
 * packed result grows.
 */
#include "support/ContentEncoding.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace koratel::test {

namespace {

// Feeds the input to pack a piece at a time; pack(piece, last) appends what it makes to out.
void eachPiece(QByteArrayView piece, qint64 total, const std::function<void(QByteArrayView, bool)> &pack)
{
    // An empty input still needs the one finishing call, or the packer would never write the
    // header and trailer of a valid empty stream. An empty piece would also keep the loop below
    // from advancing.
    if (total <= 0 || piece.isEmpty()) {
        pack({}, true);
        return;
    }
    // With a piece of 4 bytes and a total of 10, the calls get 4, 4 and 2 bytes, and the third is
    // last because 8 + 2 reaches 10.
    for (qint64 done = 0; done < total; done += piece.size()) {
        const qint64 size = std::min<qint64>(piece.size(), total - done);
        pack(piece.first(qsizetype(size)), done + size >= total);
    }
}

QByteArray zlibOf(QByteArrayView piece, qint64 total, int windowBits)
{
    // Zeroed fields make zlib use its own allocators; it reads them during initialisation.
    z_stream stream{};
    // zlib's default level: the best one searches so long on the sparse text of a bomb that
    // making it takes minutes, for a hardly better ratio.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    QByteArray out;
    std::vector<char> buffer(65536);
    eachPiece(piece, total, [&](QByteArrayView in, bool last) {
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
        stream.avail_in = uInt(in.size());
        // A completely filled buffer means deflate may hold more, so it runs again; room left over
        // means it has taken this input and, on the last piece, ended the stream.
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer.data());
            stream.avail_out = uInt(buffer.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer.data(), qsizetype(buffer.size() - stream.avail_out));
        } while (stream.avail_out == 0);
    });
    deflateEnd(&stream);
    return out;
}

QByteArray brotliOf(QByteArrayView piece, qint64 total)
{
    BrotliEncoderState *encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, 5);
    QByteArray out;
    eachPiece(piece, total, [&](QByteArrayView in, bool last) {
        const BrotliEncoderOperation operation = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        std::size_t available = std::size_t(in.size());
        const auto *next = reinterpret_cast<const uint8_t *>(in.data());
        do {
            // With no room offered, the encoder keeps its output inside, and
            // BrotliEncoderTakeOutput() fetches it. Those bytes belong to the encoder, so they are
            // copied out before the next call.
            std::size_t room = 0;
            BrotliEncoderCompressStream(encoder, operation, &available, &next, &room, nullptr, nullptr);
            std::size_t size = 0;
            const uint8_t *bytes = BrotliEncoderTakeOutput(encoder, &size);
            out.append(reinterpret_cast<const char *>(bytes), qsizetype(size));
        } while (available > 0 || BrotliEncoderHasMoreOutput(encoder) || (last && !BrotliEncoderIsFinished(encoder)));
    });
    BrotliEncoderDestroyInstance(encoder);
    return out;
}

QByteArray zstdOf(QByteArrayView piece, qint64 total)
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    QByteArray out;
    std::vector<char> buffer(ZSTD_CStreamOutSize());
    eachPiece(piece, total, [&](QByteArrayView in, bool last) {
        ZSTD_inBuffer input{in.data(), std::size_t(in.size()), 0};
        std::size_t left = 0;
        // The loop goes on until the input is consumed and, on the last piece, until zstd reports
        // nothing left to flush, as only then is the frame complete.
        do {
            ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
            left = ZSTD_compressStream2(context, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
            out.append(buffer.data(), qsizetype(output.pos));
        } while (input.pos < input.size || (last && left != 0));
    });
    ZSTD_freeCCtx(context);
    return out;
}

} // namespace

QByteArray encodeRepeated(QByteArrayView encoding, QByteArrayView piece, qint64 total)
{
    // zlib reads 15 as a 32 KiB window, and the added 16 asks for a gzip wrapper in place of the
    // zlib one.
    if (encoding == "gzip")
        return zlibOf(piece, total, 15 + 16);
    if (encoding == "deflate")
        return zlibOf(piece, total, 15);
    if (encoding == "br")
        return brotliOf(piece, total);
    if (encoding == "zstd")
        return zstdOf(piece, total);
    return {};
}

QByteArray encodeContent(QByteArrayView encoding, QByteArrayView body)
{
    // With total equal to the piece's own size, a body goes through in a single, last call.
    return encodeRepeated(encoding, body, body.size());
}

} // namespace koratel::test
