#include "host/parallel.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <pthread.h>
#include <sched.h>
#include <new>

namespace host {

namespace {

// Threads in all, the caller's included: eight keep a wide directory's
// status calls overlapping without crowding a shared machine.
constexpr size_t THREADS_MAX = 8;
// Items taken at a time: few enough to share a listing of a few hundred
// entries, enough that the shared counter is seldom touched.
constexpr size_t CHUNK = 16;
// Items per worker woken: waking a sleeping thread costs the waker tens of
// microseconds on a virtual machine, more than a few calls save.
constexpr size_t HELPER_ITEMS = 64;
// A worker's stack.
constexpr size_t WORKER_STACK = 256 << 10;

// One worker: it sleeps on `call` until the caller gives it a new number.
struct Worker {
    std::atomic<uint32_t> call{0};
};

struct Pool;

// What a worker thread is started with.
struct WorkerStart {
    Pool* pool;
    Worker* worker;
};

struct Pool {
    Worker workers[THREADS_MAX - 1];
    WorkerStart starts[THREADS_MAX - 1];
    size_t worker_count = 0;
    // The job: written before the workers are called, read after.
    RangeFunction fn = nullptr;
    void* context = nullptr;
    size_t count = 0;
    uint32_t job = 0;
    std::atomic<uint32_t> open{0};   // number of the job still taking workers; 0 none
    std::atomic<size_t> next{0};     // first item not yet taken
    std::atomic<uint32_t> inside{0}; // workers in the open job
};

void take_chunks(Pool& p, RangeFunction fn, void* context, size_t count)
{
    for (;;) {
        size_t begin = p.next.fetch_add(CHUNK, std::memory_order_relaxed);
        if (begin >= count)
            return;
        fn(context, begin, std::min(count, begin + CHUNK));
    }
}

// A called worker counts itself in, then joins only if its job is still
// open: the caller closes the job once every item is taken and waits for
// the workers counted in, so none ever reads a job it did not join (the
// two sides write, then read, the other's word).
void work(Pool* p, Worker* w)
{
    uint32_t seen = 0;
    for (;;) {
        w->call.wait(seen);
        seen = w->call.load();
        p->inside.fetch_add(1);
        if (p->open.load() == seen)
            take_chunks(*p, p->fn, p->context, p->count);
        if (p->inside.fetch_sub(1) == 1)
            p->inside.notify_one();
    }
}

void* start_worker(void* arg)
{
    auto* start = static_cast<WorkerStart*>(arg);
    work(start->pool, start->worker);
    return nullptr;
}

size_t processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) < 0)
        return 1;
    return static_cast<size_t>(CPU_COUNT(&set));
}

// The pool, made on first use and kept to the exit (its workers then wait
// idle); nullptr when this machine has one processor or no thread starts.
Pool* shared_pool()
{
    static Pool* pool = [] {
        size_t threads = std::min(processors(), THREADS_MAX);
        if (threads < 2)
            return static_cast<Pool*>(nullptr);
        auto* p = new (std::nothrow) Pool;
        if (p == nullptr)
            return p;
        // Workers start with every signal blocked, inherited from here, and
        // with small stacks: their calls need little, and the process's
        // address space (which a limit may hold) is not spent on them.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_setstacksize(&attr, WORKER_STACK);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            for (size_t i = 0; i + 1 < threads; ++i) {
                p->starts[i] = {p, &p->workers[i]};
                pthread_t thread;
                if (pthread_create(&thread, &attr, start_worker, &p->starts[i]) != 0)
                    break;
                ++p->worker_count;
            }
            pthread_attr_destroy(&attr);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (p->worker_count == 0) {
            delete p;
            return static_cast<Pool*>(nullptr);
        }
        return p;
    }();
    return pool;
}

} // namespace

void parallel_for_ranges(size_t count, size_t min_parallel, RangeFunction fn, void* context)
{
    Pool* p = count >= min_parallel && count >= 2 * HELPER_ITEMS ? shared_pool() : nullptr;
    if (p == nullptr) {
        if (count > 0)
            fn(context, 0, count);
        return;
    }
    if (++p->job == 0)
        p->job = 1;
    p->fn = fn;
    p->context = context;
    p->count = count;
    p->next.store(0, std::memory_order_relaxed);
    p->open.store(p->job);
    // The same few workers take the small jobs of a walk: a thread that
    // ran a moment ago wakes faster than one long asleep.
    size_t helpers = std::min(p->worker_count, count / HELPER_ITEMS - 1);
    for (size_t i = 0; i < helpers; ++i) {
        p->workers[i].call.store(p->job);
        p->workers[i].call.notify_one();
    }
    take_chunks(*p, fn, context, count);
    p->open.store(0);
    for (uint32_t n; (n = p->inside.load()) != 0;)
        p->inside.wait(n);
}

} // namespace host
