#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace koratel::server {

// Threads for the work that may block (the outbox, Kannel), so that the threads that serve pages
// never do. Jobs run in the order posted; finish() runs the ones queued and joins.
class WorkQueue final
{
public:
    explicit WorkQueue(std::size_t threads);
    ~WorkQueue();
    WorkQueue(const WorkQueue &) = delete;
    WorkQueue &operator=(const WorkQueue &) = delete;

    // False once finish() has begun: the job will not run.
    bool post(std::function<void()> job);
    void finish();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_finishing = false;
    std::vector<std::thread> m_threads;
};

} // namespace koratel::server
