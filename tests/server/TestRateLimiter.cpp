// The gateway's rate limiter: a limit for each key, counted only when every key allows the
// message, and a bounded number of keys however many visitors come.
#include "RateLimiter.h"

#include <QTest>

#include <string>

using namespace koratel::server;
using namespace std::chrono_literals;

class TestRateLimiter final : public QObject
{
    Q_OBJECT

private slots:
    void limitPerKey();
    void refusedMessagesAreNotCounted();
    void boundedKeys();
};

void TestRateLimiter::limitPerKey()
{
    RateLimiter limiter(2, 1min);
    const auto start = RateLimiter::Clock::now();
    QVERIFY(!limiter.take({"address 10.0.0.1", "session a"}, start));
    QVERIFY(!limiter.take({"address 10.0.0.1", "session b"}, start + 10s));
    // The address is at its limit, whichever session asks.
    const auto wait = limiter.take({"address 10.0.0.1", "session c"}, start + 20s);
    QVERIFY(wait);
    QCOMPARE(wait->count(), 40);
    // Another address with a fresh session is not held back.
    QVERIFY(!limiter.take({"address 10.0.0.2", "session d"}, start + 20s));
    // A minute after the first message the address may send one more.
    QVERIFY(!limiter.take({"address 10.0.0.1", "session e"}, start + 60s));
    QVERIFY(limiter.take({"address 10.0.0.1", "session f"}, start + 61s));
}

void TestRateLimiter::refusedMessagesAreNotCounted()
{
    RateLimiter limiter(1, 1min);
    const auto start = RateLimiter::Clock::now();
    QVERIFY(!limiter.take({"address x", "session s"}, start));
    // Refused for the session: nothing counted for the new address either.
    QVERIFY(limiter.take({"address y", "session s"}, start + 1s));
    QVERIFY(!limiter.take({"address y", "session t"}, start + 2s));
}

void TestRateLimiter::boundedKeys()
{
    RateLimiter limiter(1, 1min, 100);
    const auto start = RateLimiter::Clock::now();
    for (int i = 0; i < 10000; ++i)
        limiter.take({"session " + std::to_string(i)}, start);
    QCOMPARE(limiter.keyCount(), std::size_t(100));
    // The most recent keys are the ones kept.
    QVERIFY(limiter.take({"session 9999"}, start + 1s));
    QVERIFY(!limiter.take({"off"}, start + 1s));
    QVERIFY(RateLimiter(0).take({"no limit"}) == std::nullopt);
}

QTEST_GUILESS_MAIN(TestRateLimiter)
#include "TestRateLimiter.moc"
