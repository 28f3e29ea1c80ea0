#pragma once

// The response body's content codings, undone by the loader itself: libcurl hands over what it
// decoded of a stream that stops short as if it were whole. Internal to the engine.

#include <QByteArrayView>

#include <functional>
#include <memory>
#include <vector>

namespace koratel {

class ContentDecoder final
{
public:
    enum class Fed {
        Ok,
        Broken,  // the bytes are not of the coding they claim
        Stopped, // the sink refused a piece
    };
    // Takes each decoded piece; false stops the decoding.
    using Sink = std::function<bool(QByteArrayView)>;

    ContentDecoder();
    ~ContentDecoder();
    ContentDecoder(const ContentDecoder &) = delete;
    ContentDecoder &operator=(const ContentDecoder &) = delete;

    // contentEncoding: the Content-Encoding values of the response, joined by commas, in the order
    // they were applied. False for a coding that is not gzip, deflate, br, zstd or identity.
    bool start(QByteArrayView contentEncoding);
    // No coding and nothing fed, as before the first start().
    void reset();
    Fed feed(QByteArrayView data, const Sink &sink);
    // Whether every coded stream came to its end (an empty body is whole too).
    bool isWhole() const;

    struct Stage;

private:
    std::vector<std::unique_ptr<Stage>> m_stages; // the outermost coding first
    bool m_fed = false;
};

} // namespace koratel
