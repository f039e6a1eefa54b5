// Standard output of the mount: lines printed by requests go out in batches, by a thread of
// their own, at most OUTPUT_DELAY_MS after they were printed.
//
// A lookup prints one line for every table it reads, so a busy mount prints thousands of
// lines a second. Writing them out request by request costs a system call for every request;
// holding them until the stdio buffer fills could hold the last lines of a burst forever.
// So the buffer is written out when it fills (stdio does that), OUTPUT_DELAY_MS after the
// first line that waits in it (at most 20 writes a second, and an idle mount shows every
// line after that delay), and when the mount ends. The lines keep their order: one buffer
// holds them all. A daemon that is killed may lose the lines of its last OUTPUT_DELAY_MS,
// never a change to the image: every change is in the image before its request is answered.
// On a terminal stdio writes line by line; the thread then finds nothing left to write.
#include "mount/output.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace {

struct Flusher {
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<bool> pending{false};
    bool stop = false;
    std::thread thread;

    void run()
    {
        std::unique_lock<std::mutex> hold(lock);
        while (!stop) {
            wake.wait(hold, [&] { return stop || pending.load(); });
            // Lines printed meanwhile go out with these.
            wake.wait_for(hold, std::chrono::milliseconds(OUTPUT_DELAY_MS), [&] { return stop; });
            // Cleared before the write: a request that prints after this point sets it again.
            pending = false;
            hold.unlock();
            std::fflush(stdout);
            hold.lock();
        }
    }
};

// Never destroyed: the thread may still run while the process ends through exit().
Flusher* flusher = nullptr;
std::once_flag started;

void start()
{
    auto* f = new Flusher;
    // Signals stay with libfuse's own threads: its handlers end the mount from there.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        f->thread = std::thread([f] { f->run(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        delete f;
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    flusher = f;
}

} // namespace

void quib_output_start() noexcept
{
    try {
        std::call_once(started, start);
    } catch (...) {
        // No thread: every request writes out its own lines.
    }
}

void quib_output_pending() noexcept
{
    quib_output_start();
    Flusher* f = flusher;
    if (!f) {
        std::fflush(stdout);
        return;
    }
    if (!f->pending.exchange(true)) {
        // Taking the lock orders this with the thread's test of `pending`: it is waiting
        // by now, or sees the flag before it waits.
        { std::lock_guard<std::mutex> hold(f->lock); }
        f->wake.notify_one();
    }
}

void quib_output_finish() noexcept
{
    if (Flusher* f = flusher) {
        {
            std::lock_guard<std::mutex> hold(f->lock);
            f->stop = true;
        }
        f->wake.notify_one();
        if (f->thread.joinable())
            f->thread.join();
    }
    std::fflush(stdout);
}
