/*
 * Shares the numbered parts of a job between the calling thread and helper threads that sleep from
 * one job to the next. The caller publishes its function, the part count and a raised job number
 * under one lock, wakes the helpers, works as worker 0 itself, then waits until the wanted helpers
 * have counted themselves out. Parts come from a shared atomic counter, so a quick thread takes
 * more of them. A call that finds the pool taken starts threads for itself and joins them.
 */
#include "gainview/workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Part = std::function<void(unsigned, size_t)>;

// Parts handed out in turn from `next`.
void take_parts(const Part &f, unsigned worker, std::atomic<size_t> &next, size_t count)
{
    for (size_t i; (i = next.fetch_add(1)) < count;)
        f(worker, i);
}

struct Pool {
    std::mutex busy;  // held by the call under way
    std::mutex lock;  // guards the rest
    std::condition_variable wake, done;
    std::vector<std::thread> workers;  // worker i + 1
    uint64_t job = 0;                  // the call under way, counted from 1
    const Part *f = nullptr;
    std::atomic<size_t> next{0};
    size_t count = 0;
    unsigned wanted = 0, running = 0;  // workers 1 to `wanted` take part; those not through yet

    void work(unsigned me)
    {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            // `seen` keeps a worker from running one job twice, and a worker numbered above
            // `wanted` sleeps on until a larger call.
            wake.wait(hold, [&] { return job != seen && me <= wanted; });
            seen = job;
            // Copied while the lock is held; the pointer stays good after unlocking because the
            // caller waits for `running` to reach 0 before it returns.
            const Part *part = f;
            const size_t parts = count;
            hold.unlock();
            take_parts(*part, me, next, parts);
            hold.lock();
            if (--running == 0)
                done.notify_all();
        }
    }
};

// Never destroyed: its threads wait for work until the process ends.
Pool &pool()
{
    static Pool *p = new Pool;
    return *p;
}

// A call's own threads, when the kept ones are taken.
void run_on_new_threads(unsigned threads, size_t count, const Part &f)
{
    std::atomic<size_t> next{0};
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; t++) {
        try {
            helpers.emplace_back([&, t] { take_parts(f, t, next, count); });
        } catch (const std::system_error &) {
            break;
        }
    }
    take_parts(f, 0, next, count);
    for (std::thread &h : helpers)
        h.join();
}

}  // namespace

void run_parts(unsigned threads, size_t count, const std::function<void(unsigned worker, size_t part)> &f)
{
    threads = static_cast<unsigned>(std::min<size_t>(threads, count));
    if (threads <= 1) {
        for (size_t i = 0; i < count; i++)
            f(0, i);
        return;
    }
    Pool &p = pool();
    std::unique_lock<std::mutex> mine(p.busy, std::try_to_lock);
    if (!mine.owns_lock())
        return run_on_new_threads(threads, count, f);
    {
        std::lock_guard<std::mutex> hold(p.lock);
        while (p.workers.size() + 1 < threads) {
            try {
                const unsigned me = static_cast<unsigned>(p.workers.size() + 1);
                p.workers.emplace_back([&p, me] { p.work(me); });
            } catch (const std::system_error &) {
                // With fewer workers than asked for, the shared counter still hands every part to
                // the threads there are.
                break;
            }
        }
        p.f = &f;
        p.count = count;
        p.next.store(0);
        // With 7 kept workers and threads = 4 this is 3: workers 1 to 3 run, 4 to 7 sleep.
        p.wanted = std::min<unsigned>(threads - 1, static_cast<unsigned>(p.workers.size()));
        p.running = p.wanted;
        p.job++;
    }
    p.wake.notify_all();
    take_parts(f, 0, p.next, count);
    std::unique_lock<std::mutex> hold(p.lock);
    p.done.wait(hold, [&] { return p.running == 0; });
    p.f = nullptr;
}
