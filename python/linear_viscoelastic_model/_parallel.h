// The compiled core's threads: a pool started once and kept, the loop that
// hands a call's tasks to it, and the GIL and Ctrl-C around them.
#ifndef LVM_PYTHON_PARALLEL_H
#define LVM_PYTHON_PARALLEL_H

#include "cpus.h"

#include <pybind11/pybind11.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace lvm_core {

namespace py = pybind11;

// Samples per worker below which another worker costs more than it saves:
// waking one takes some microseconds, and a sample on the slowest path
// about 20 ns.
constexpr std::int64_t samples_per_worker = 1 << 16;

// Workers worth using for `samples` samples of library work, at most
// `threads` (parallel() uses no more than it has tasks).
inline unsigned workers_for(unsigned threads, std::int64_t samples)
{
    return static_cast<unsigned>(
        std::min<std::int64_t>(threads, std::max<std::int64_t>(1, samples / samples_per_worker)));
}

// Helper threads that live as long as the process, so that a fit's hundreds
// of block calls do not each start and join their threads.  One call at a
// time has them (a second caller, from another Python thread, starts its
// own, as every call once did).  Grown on demand up to the usable CPUs less
// the caller, never shrunk.  A child of fork() has no threads but the one
// that forked, so it drops the parent's pool (leaked: its locks may be held
// by threads the child does not have) and makes its own on first use.
class Pool {
public:
    static Pool *get()
    {
        static const bool registered = [] {
            (void)pthread_atfork(nullptr, nullptr, [] { current().store(nullptr); });
            return true;
        }();
        (void)registered;
        Pool *pool = current().load();
        if (!pool) {
            auto *fresh = new Pool;
            if (current().compare_exchange_strong(pool, fresh))
                pool = fresh;
            else
                delete fresh;  // another thread's came first; none started yet
        }
        return pool;
    }

    // Runs job() on up to `helpers` pool threads and caller() here, and
    // returns once every one that started has returned.  False, having run
    // nothing, when another call has the pool.
    bool run(unsigned helpers, const std::function<void()> &job,
             const std::function<void()> &caller)
    {
        std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
        if (!busy)
            return false;
        grow(helpers);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = &job;
            wanted_ = std::min<std::size_t>(helpers, threads_.size());
        }
        wake_.notify_all();
        caller();
        std::unique_lock<std::mutex> lock(mutex_);
        wanted_ = 0;  // a helper not yet awake has nothing left to take
        done_.wait(lock, [this] { return running_ == 0; });
        job_ = nullptr;
        return true;
    }

private:
    static std::atomic<Pool *> &current()
    {
        static std::atomic<Pool *> pool{nullptr};
        return pool;
    }

    void grow(unsigned helpers)
    {
        const std::size_t most = lvm::usable_cpus() - 1;
        while (threads_.size() < std::min<std::size_t>(helpers, most)) {
            try {
                threads_.emplace_back([this] { serve(); });
            } catch (const std::system_error &) {
                return;  // the ones there are will do
            }
        }
    }

    void serve()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return wanted_ > 0; });
            --wanted_;
            ++running_;
            const std::function<void()> *job = job_;
            lock.unlock();
            (*job)();  // never throws: parallel() catches inside it
            lock.lock();
            if (--running_ == 0)
                done_.notify_all();
        }
    }

    std::mutex busy_;   // held by the call that has the pool
    std::mutex mutex_;  // guards what follows
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;  // never joined: the pool is never destroyed
    const std::function<void()> *job_ = nullptr;
    std::size_t wanted_ = 0, running_ = 0;
};

// Thrown out of parallel() when a signal handler (Ctrl-C: KeyboardInterrupt)
// raised; the Python error is set, to be raised once the GIL is held again.
struct Interrupted {};

// Whether this thread is the caller's, inside parallel(): only it runs
// Python's signal handlers (Python runs them on the main thread alone).
inline bool &calling_thread()
{
    thread_local bool yes = false;
    return yes;
}

// Whether a signal handler raised while a task ran (check_signals said so);
// parallel() throws Interrupted once the task returns.
inline bool &signalled()
{
    thread_local bool yes = false;
    return yes;
}

// For a task that runs long on its own (one history's strain), called
// between its blocks: on the caller's thread, every 50 ms, takes the GIL to
// run Python's signal handlers, and true where one raised (the task then
// returns early).  Elsewhere, and in between, false.  It throws nothing, so
// the task's loop keeps its shape (a call that may throw cost a tenth of a
// few branches' strain).
inline bool check_signals() noexcept
{
    using clock = std::chrono::steady_clock;
    thread_local clock::time_point checked{};
    if (!calling_thread())
        return false;
    const auto now = clock::now();
    if (now - checked < std::chrono::milliseconds(50))
        return false;
    checked = now;
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() == 0)
        return false;
    signalled() = true;
    return true;
}

// Runs task(0) .. task(count - 1) on up to `workers` threads, this one
// included, handing out indices one at a time.  The first exception a task
// throws stops the rest and is rethrown here.  Called without the GIL:
// between tasks, this thread takes it every 50 ms to run Python's signal
// handlers, so that Ctrl-C stops a long batch after the tasks in progress.
template <class Task> void parallel(py::ssize_t count, unsigned workers, const Task &task)
{
    using clock = std::chrono::steady_clock;
    std::atomic<py::ssize_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::atomic_flag error_taken = ATOMIC_FLAG_INIT;
    auto work = [&](bool calling_thread) {
        auto checked = clock::now();
        struct Mark {
            bool before;
            explicit Mark(bool here) : before(lvm_core::calling_thread())
            {
                lvm_core::calling_thread() = here;
            }
            ~Mark() { lvm_core::calling_thread() = before; }
        } mark(calling_thread);
        try {
            for (py::ssize_t i; !failed.load(std::memory_order_relaxed) && (i = next++) < count;) {
                task(i);
                if (calling_thread && signalled()) {
                    signalled() = false;
                    throw Interrupted{};
                }
                if (calling_thread && clock::now() - checked > std::chrono::milliseconds(50)) {
                    checked = clock::now();
                    py::gil_scoped_acquire locked;
                    if (PyErr_CheckSignals() != 0)
                        throw Interrupted{};
                }
            }
        } catch (...) {
            failed = true;
            if (!error_taken.test_and_set())
                error = std::current_exception();
        }
    };
    const auto helpers =
        static_cast<unsigned>(std::min<py::ssize_t>(workers, std::max<py::ssize_t>(count, 1)) - 1);
    const std::function<void()> helper = [&] { work(false); };
    if (helpers == 0) {
        work(true);
    } else if (!Pool::get()->run(helpers, helper, [&] { work(true); })) {
        std::vector<std::thread> started;
        for (unsigned w = 0; w < helpers; ++w) {
            try {
                started.emplace_back(helper);
            } catch (const std::system_error &) {
                break;  // the others take its share
            }
        }
        work(true);
        for (std::thread &th : started)
            th.join();
    }
    if (error)
        std::rethrow_exception(error);
}

// Runs f() without the GIL, and raises what a signal handler raised.
template <class F> void without_gil(const F &f)
{
    bool interrupted = false;
    {
        py::gil_scoped_release unlocked;
        try {
            f();
        } catch (const Interrupted &) {
            interrupted = true;
        }
    }
    if (interrupted)
        throw py::error_already_set();
}

}  // namespace lvm_core

#endif
