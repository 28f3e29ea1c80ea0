#pragma once

#include <QByteArrayView>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace koratel::test {

// The listening core of the test servers: accepts on 127.0.0.1 (a free port) on a thread of its
// own and serves each connection on a thread of its own. Connections are closed only once stop()
// has waited for every thread, so that no descriptor is reused while a thread may still use it.
class Listener final
{
public:
    using Serve = std::function<void(int fd)>;

    explicit Listener(Serve serve);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    bool start();
    // Shuts every connection and waits for the threads. wake runs in between, once stopping() is
    // true: a server's own waits end there.
    void stop(const std::function<void()> &wake = {});
    // The same, waking every wait on waiters (under lock) that watches stopping().
    void stop(std::mutex &lock, std::condition_variable &waiters);

    bool isListening() const;
    bool stopping() const;
    quint16 port() const;
    // scheme://127.0.0.1:port followed by pathAndQuery (which starts with "/").
    QString urlString(QByteArrayView pathAndQuery, QStringView scheme = u"http") const;

    // Closes fd now, as an abortive close needs, and leaves it out of what stop() closes.
    void closeNow(int fd);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace koratel::test
