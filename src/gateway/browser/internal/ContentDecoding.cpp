/*
 * Undoes the content codings of a response body piece by piece as its bytes arrive. start() turns
 * the Content-Encoding list into a chain of stages, and feed() pushes bytes into the first of
 * them; what a stage decodes goes straight on to the next through nested callbacks, and from the
 * last to the caller's sink. Between calls a stage keeps its decoder's state, so pieces must be
 * fed in order. Broken input or a refusing sink travels back out of the chain as a Fed value.
 * isWhole() is worth asking once the body is over, to tell a complete one from one cut short.
 */
#include "gateway/browser/internal/ContentDecoding.h"

#include <QByteArray>
#include <QByteArrayList>

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

namespace koratel {

namespace {

// Output buffer of a decompressing stage, on the stack. Stages run nested in one another, so three
// such codings hold three buffers at once, 48 KB.
constexpr std::size_t Piece = 16 * 1024;
// The window HTTP's zstd coding asks decoders to support, and no more: a frame cannot make us
// hold 128 MB for it.
constexpr int ZstdWindowLog = 23;

} // namespace

struct ContentDecoder::Stage
{
    virtual ~Stage() = default;
    virtual Fed feed(QByteArrayView data, const Sink &deliver) = 0;
    virtual bool ended() const = 0;
};

namespace {

using Fed = ContentDecoder::Fed;
using Sink = ContentDecoder::Sink;

class ZlibStage final : public ContentDecoder::Stage
{
public:
    explicit ZlibStage(bool gzip)
        : m_gzip(gzip)
    {
        // zlib takes the wrapper from the window bits: 16 + 15 expects a gzip header, 15 a zlib
        // one, and a negative value, as in the retry below, none at all.
        init(gzip ? 16 + MAX_WBITS : MAX_WBITS);
    }
    ~ZlibStage() override { inflateEnd(&m_stream); }

    Fed feed(QByteArrayView data, const Sink &deliver) override
    {
        // What follows the end of the stream is not looked at, as browsers do.
        if (m_ended)
            return Fed::Ok;
        const Fed fed = inflateSome(data, deliver);
        // Servers send "deflate" bare as often as in its zlib wrapper; the wrapper's first bytes
        // tell which.
        if (fed == Fed::Broken && !m_gzip && !m_raw && m_total == 0) {
            // Nothing has been delivered yet, as m_total is 0, so starting over on this piece
            // cannot send the sink the same bytes twice. The old state has to be released before
            // init() zeroes the stream that points to it, and m_raw keeps this to one retry.
            inflateEnd(&m_stream);
            m_raw = true;
            init(-MAX_WBITS);
            return inflateSome(data, deliver);
        }
        return fed;
    }
    bool ended() const override { return m_ended; }

private:
    void init(int windowBits)
    {
        // Zeroed, zalloc and zfree are null, which makes zlib use its own allocator.
        m_stream = z_stream{};
        inflateInit2(&m_stream, windowBits);
    }

    Fed inflateSome(QByteArrayView data, const Sink &deliver)
    {
        // zlib declares its input pointer without const but only reads through it.
        m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
        m_stream.avail_in = uInt(data.size());
        char out[Piece];
        do {
            m_stream.next_out = reinterpret_cast<Bytef *>(out);
            m_stream.avail_out = uInt(sizeof out);
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            // Z_BUF_ERROR is no failure: it says that no progress was possible. It comes when the
            // last round filled the buffer exactly and used up the input, so the extra round finds
            // nothing to do. Z_NEED_DICT does count as broken, since there is no dictionary to
            // give.
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                return Fed::Broken;
            const std::size_t produced = sizeof out - m_stream.avail_out;
            m_total += produced;
            if (produced > 0 && !deliver(QByteArrayView(out, qsizetype(produced))))
                return Fed::Stopped;
            if (result == Z_STREAM_END) {
                m_ended = true;
                return Fed::Ok;
            }
            if (result == Z_BUF_ERROR)
                break;
        } while (m_stream.avail_in > 0 || m_stream.avail_out == 0);
        return Fed::Ok;
    }

    z_stream m_stream{};
    bool m_gzip;
    bool m_raw = false;
    bool m_ended = false;
    // Decoded bytes so far; once above 0, feed() can no longer fall back to raw deflate.
    std::size_t m_total = 0;
};

class BrotliStage final : public ContentDecoder::Stage
{
public:
    BrotliStage()
        : m_state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr))
    {
    }
    ~BrotliStage() override { BrotliDecoderDestroyInstance(m_state); }

    Fed feed(QByteArrayView data, const Sink &deliver) override
    {
        if (m_ended)
            return Fed::Ok;
        std::size_t availableIn = std::size_t(data.size());
        const auto *in = reinterpret_cast<const uint8_t *>(data.data());
        uint8_t out[Piece];
        // The decoder can still hold output after it has taken all the input, so the loop does not
        // look at availableIn. It goes round with an emptied buffer until the decoder fails,
        // finishes or asks for more input.
        for (;;) {
            std::size_t availableOut = sizeof out;
            uint8_t *next = out;
            const BrotliDecoderResult result
                = BrotliDecoderDecompressStream(m_state, &availableIn, &in, &availableOut, &next, nullptr);
            if (result == BROTLI_DECODER_RESULT_ERROR)
                return Fed::Broken;
            const std::size_t produced = sizeof out - availableOut;
            if (produced > 0 && !deliver(QByteArrayView(reinterpret_cast<const char *>(out), qsizetype(produced))))
                return Fed::Stopped;
            if (result == BROTLI_DECODER_RESULT_SUCCESS) {
                m_ended = true;
                return Fed::Ok;
            }
            if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
                return Fed::Ok;
        }
    }
    bool ended() const override { return m_ended; }

private:
    BrotliDecoderState *m_state;
    bool m_ended = false;
};

class ZstdStage final : public ContentDecoder::Stage
{
public:
    ZstdStage()
        : m_stream(ZSTD_createDStream())
    {
        // 2^23 is 8 MB. Decoding that would need a larger window buffer ends in an error, which
        // feed() reports as Broken.
        ZSTD_DCtx_setParameter(m_stream, ZSTD_d_windowLogMax, ZstdWindowLog);
    }
    ~ZstdStage() override { ZSTD_freeDStream(m_stream); }

    Fed feed(QByteArrayView data, const Sink &deliver) override
    {
        ZSTD_inBuffer in{data.data(), std::size_t(data.size()), 0};
        char out[Piece];
        // One frame after another; each ends whole when the decoder says 0.
        while (in.pos < in.size || m_flushing) {
            ZSTD_outBuffer buffer{out, sizeof out, 0};
            const std::size_t result = ZSTD_decompressStream(m_stream, &buffer, &in);
            if (ZSTD_isError(result))
                return Fed::Broken;
            m_frameEnded = result == 0;
            m_flushing = buffer.pos == buffer.size;
            if (buffer.pos > 0 && !deliver(QByteArrayView(out, qsizetype(buffer.pos))))
                return Fed::Stopped;
        }
        return Fed::Ok;
    }
    bool ended() const override { return m_frameEnded; }

private:
    ZSTD_DStream *m_stream;
    bool m_frameEnded = false;
    bool m_flushing = false;
};

class IdentityStage final : public ContentDecoder::Stage
{
public:
    Fed feed(QByteArrayView data, const Sink &deliver) override { return deliver(data) ? Fed::Ok : Fed::Stopped; }
    // Plain bytes carry no end mark, so this stage does not hold isWhole() back.
    bool ended() const override { return true; }
};

// Compares exactly, so the name must come trimmed and in lower case, as start() passes it. Null
// means an unknown coding.
std::unique_ptr<ContentDecoder::Stage> stageFor(const QByteArray &coding)
{
    if (coding == "gzip" || coding == "x-gzip")
        return std::make_unique<ZlibStage>(true);
    if (coding == "deflate")
        return std::make_unique<ZlibStage>(false);
    if (coding == "br")
        return std::make_unique<BrotliStage>();
    if (coding == "zstd")
        return std::make_unique<ZstdStage>();
    if (coding == "identity")
        return std::make_unique<IdentityStage>();
    return nullptr;
}

// Runs data through stages[index] and the stages after it, into sink.
Fed feedFrom(const std::vector<std::unique_ptr<ContentDecoder::Stage>> &stages, std::size_t index, QByteArrayView data, const Sink &sink)
{
    // With no stages at all this holds at once, and the data reaches the sink as it came.
    if (index == stages.size())
        return sink(data) ? Fed::Ok : Fed::Stopped;
    Fed inner = Fed::Ok;
    // A stage answers Stopped when its callback refuses, whatever the cause, so inner keeps the
    // real one. For "gzip, br" the br stage runs first; if the gzip data inside it is corrupt,
    // inner becomes Broken, the br stage returns Stopped, and the caller gets Broken.
    const Fed outer = stages[index]->feed(data, [&](QByteArrayView piece) {
        inner = feedFrom(stages, index + 1, piece, sink);
        return inner == Fed::Ok;
    });
    return outer == Fed::Stopped ? inner : outer;
}

} // namespace

// Defined here, where Stage is a complete type, because destroying m_stages needs its destructor.
ContentDecoder::ContentDecoder() = default;
ContentDecoder::~ContentDecoder() = default;

void ContentDecoder::reset()
{
    m_stages.clear();
    m_fed = false;
}

bool ContentDecoder::start(QByteArrayView contentEncoding)
{
    reset();
    const QByteArrayList codings = contentEncoding.toByteArray().split(',');
    for (const QByteArray &listed : codings) {
        const QByteArray coding = listed.trimmed().toLower();
        // HTTP lists may hold empty items, as in "gzip,, br". An empty header leaves no stages.
        if (coding.isEmpty())
            continue;
        std::unique_ptr<Stage> stage = stageFor(coding);
        if (!stage)
            return false;
        m_stages.push_back(std::move(stage));
    }
    // Applied first, listed first: undone last.
    std::reverse(m_stages.begin(), m_stages.end());
    return true;
}

ContentDecoder::Fed ContentDecoder::feed(QByteArrayView data, const Sink &sink)
{
    if (data.isEmpty())
        return Fed::Ok;
    // Set before decoding, so that a body which fails at its first byte does not pass for an empty
    // one.
    m_fed = true;
    return feedFrom(m_stages, 0, data, sink);
}

bool ContentDecoder::isWhole() const
{
    if (!m_fed)
        return true;
    // An outer stream can end properly around an inner one that was cut short, so one finished
    // stage is not enough.
    for (const auto &stage : m_stages) {
        if (!stage->ended())
            return false;
    }
    return true;
}

} // namespace koratel
