/*
 * Runs posted jobs on a fixed set of threads that share one deque and one flag, both under
 * m_mutex. post() adds at the back and run() takes from the front. finish() sets the flag, after
 * which the threads drain the deque and end.
 */
#include "WorkQueue.h"

#include <algorithm>

namespace koratel::server {

WorkQueue::WorkQueue(std::size_t threads)
{
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
        m_threads.emplace_back([this] { run(); });
}

WorkQueue::~WorkQueue()
{
    finish();
}

bool WorkQueue::post(std::function<void()> job)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_finishing)
            return false;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

void WorkQueue::finish()
{
    {
        const std::lock_guard lock(m_mutex);
        m_finishing = true;
    }
    m_wake.notify_all();
    for (auto &thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
}

void WorkQueue::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_finishing || !m_jobs.empty(); });
            // Empty here means finishing; while jobs remain, the loop goes on.
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Run unlocked, so that other threads can post and take jobs meanwhile.
        job();
    }
}

} // namespace koratel::server
