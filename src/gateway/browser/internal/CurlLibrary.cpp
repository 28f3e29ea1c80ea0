#include "gateway/browser/internal/CurlLibrary.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <dlfcn.h>

namespace koratel {

namespace {

// Debian's libcurl4 is built with OpenSSL, whose functions the certificate checks call; they are
// looked up through libcurl's handle, so they are the very ones it uses.
const char *libraryFile = "libcurl.so.4";

struct Load
{
    enum State {
        NotStarted,
        Running,
        Over
    };
    std::atomic<State> state{NotStarted};
    std::thread thread;
    // Written by the thread before state becomes Over, read only after.
    CurlLibrary table;
    bool succeeded = false;
    QString error;
    // On the event-loop thread: it hears of the end of the load, and who waits for it.
    std::unique_ptr<QObject> notifier;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiting;

    Load() = default;
    ~Load()
    {
        if (thread.joinable())
            thread.join();
        if (succeeded)
            table.curl_global_cleanup();
    }
    Q_DISABLE_COPY_MOVE(Load)

    void run()
    {
        void *handle = dlopen(libraryFile, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *why = dlerror();
            error = QStringLiteral("Koratel could not load libcurl, which it sends with (%1); "
                                   "installing the libcurl4 package provides it.")
                        .arg(QString::fromLocal8Bit(why ? why : libraryFile));
            return;
        }
        bool complete = true;
        const auto find = [&](auto &pointer, const char *name) {
            using Pointer = std::remove_reference_t<decltype(pointer)>;
            pointer = reinterpret_cast<Pointer>(dlsym(handle, name));
            if (!pointer && complete) {
                complete = false;
                error = QStringLiteral("Koratel could not use %1: it lacks %2, which Koratel needs (is it "
                                       "built with OpenSSL?).")
                            .arg(QString::fromLocal8Bit(libraryFile), QString::fromLatin1(name));
            }
        };
#define KORATEL_CURL_FIND(name) find(table.name, #name);
        KORATEL_CURL_FUNCTIONS(KORATEL_CURL_FIND)
#undef KORATEL_CURL_FIND
        if (!complete)
            return;
        if (const CURLcode code = table.curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
            error = QStringLiteral("Koratel could not start libcurl: %1.")
                        .arg(QString::fromLocal8Bit(table.curl_easy_strerror(code)));
            return;
        }
        succeeded = true;
    }
};

Load &load()
{
    static Load instance;
    return instance;
}

} // namespace

void CurlLibrary::preload()
{
    Load &l = load();
    if (l.state.load(std::memory_order_acquire) != Load::NotStarted)
        return;
    l.notifier = std::make_unique<QObject>();
    l.state.store(Load::Running, std::memory_order_release);
    // libcurl4 pulls GnuTLS in through librtmp, for RTMP alone, which no load allows; its
    // constructor would otherwise set up its whole engine, most of a megabyte that nothing uses.
    // Set here, before the thread that loads it, and never removed, as other threads may read the
    // environment at any time.
    ::setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 0);
    l.thread = std::thread([&l] {
        l.run();
        l.state.store(Load::Over, std::memory_order_release);
        QMetaObject::invokeMethod(
            l.notifier.get(),
            [&l] {
                // A waiter may ask again from here; it is called back later, as the load is over.
                for (auto &[context, then] : std::exchange(l.waiting, {})) {
                    if (context)
                        then();
                }
            },
            Qt::QueuedConnection);
    });
}

const CurlLibrary *CurlLibrary::get()
{
    preload();
    const Load &l = load();
    if (l.state.load(std::memory_order_acquire) != Load::Over || !l.succeeded)
        return nullptr;
    return &l.table;
}

QString CurlLibrary::loadError()
{
    const Load &l = load();
    if (l.state.load(std::memory_order_acquire) != Load::Over)
        return {};
    return l.error;
}

void CurlLibrary::whenLoaded(QObject *context, std::function<void()> then)
{
    preload();
    Load &l = load();
    // This and the notifier's call both run on the event-loop thread, so no end of the load is missed.
    if (l.state.load(std::memory_order_acquire) == Load::Over)
        QMetaObject::invokeMethod(context, std::move(then), Qt::QueuedConnection);
    else
        l.waiting.emplace_back(context, std::move(then));
}

void CurlLibrary::setFileForTesting(const char *file)
{
    libraryFile = file;
}

} // namespace koratel
