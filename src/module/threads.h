// The thread primitives of the module's process-wide state.
//
// What they guarantee: on a free-threaded build (compat::free_threaded) a
// Shared value is atomic, its loads acquire and its stores release, and a Mutex
// or ReentrantMutex excludes other threads, letting the thread state go while
// it waits (so a waiting thread never holds up the garbage collector). On every
// other build, where the GIL already orders every step, each of them compiles
// to a plain read or write and no lock at all.
#pragma once

#include <Python.h>

#include <atomic>
#include <type_traits>

#include "module/compat.h"

namespace swapping::compat {

// A value that threads read and write: atomic without the GIL, plain with it.
// What was written before a store is seen by whoever loads the stored value.
template <class T>
using Shared = std::conditional_t<free_threaded, std::atomic<T>, T>;

template <class T>
inline T load(const T& v) { return v; }
template <class T>
inline void store(T& v, T value) { v = value; }
template <class T>
inline T increment(T& v) { return ++v; }

template <class T>
inline T load(const std::atomic<T>& v) { return v.load(std::memory_order_acquire); }
template <class T>
inline void store(std::atomic<T>& v, T value) { v.store(value, std::memory_order_release); }
template <class T>
inline T increment(std::atomic<T>& v) { return v.fetch_add(1, std::memory_order_acq_rel) + 1; }

// A lock for the module's own tables, never held across a call into Python
// code, so it never waits for a thread that waits for it.
class Mutex {
public:
    void lock() { compat::lock(mutex_); }
    void unlock() { compat::unlock(mutex_); }

private:
    [[no_unique_address]] NativeMutex mutex_ = {};
};

class Locked {
public:
    explicit Locked(Mutex& m) : mutex_(m) { mutex_.lock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() { mutex_.unlock(); }

private:
    Mutex& mutex_;
};

// A lock that the thread holding it may take again (start-up may import code
// that imports the module): a Mutex with its holder's thread id. Unlike the
// tables' locks it is held while Python code runs (start-up's imports).
class ReentrantMutex {
public:
    void lock() {
        if constexpr (!free_threaded) return;
        unsigned long me = PyThread_get_thread_ident();
        if (holder_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return;
        }
        mutex_.lock();
        holder_.store(me, std::memory_order_relaxed);
        depth_ = 1;
    }
    void unlock() {
        if constexpr (!free_threaded) return;
        if (--depth_ > 0) return;
        holder_.store(0, std::memory_order_relaxed);
        mutex_.unlock();
    }

private:
    Mutex mutex_;
    std::atomic<unsigned long> holder_{0};
    int depth_ = 0;
};

class ReentrantLocked {
public:
    explicit ReentrantLocked(ReentrantMutex& m) : mutex_(m) { mutex_.lock(); }
    ReentrantLocked(const ReentrantLocked&) = delete;
    ReentrantLocked& operator=(const ReentrantLocked&) = delete;
    ~ReentrantLocked() { mutex_.unlock(); }

private:
    ReentrantMutex& mutex_;
};

}  // namespace swapping::compat
