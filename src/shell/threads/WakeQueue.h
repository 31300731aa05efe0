#pragma once
// The one kind of work queue of the program (pull messages, play tasks): a wake flag, a
// mutex, a condition variable and an unbounded FIFO. A push appends and wakes one waiter;
// a set wake flag makes the consumer return once without taking an element.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

template <class T>
class WakeQueue {
public:
    void Push(T item)
    {
        std::lock_guard<std::mutex> lk(mutex_);
        items_.push_back(std::move(item));
        cv_.notify_one();
    }

    // Sets the wake flag and wakes the consumer.
    void Wake()
    {
        std::lock_guard<std::mutex> lk(mutex_);
        wake_ = true;
        cv_.notify_one();
    }

    // Waits for an element. False (nothing taken) when the wake flag was set; the flag is
    // cleared then.
    bool Take(T& out)
    {
        std::unique_lock<std::mutex> lk(mutex_);
        for (;;) {
            if (wake_) {
                wake_ = false;
                return false;
            }
            if (!items_.empty())
                break;
            cv_.wait(lk);
        }
        out = std::move(items_.front());
        items_.pop_front();
        return true;
    }

    // A copy of the waiting elements, front first.
    std::deque<T> Snapshot()
    {
        std::lock_guard<std::mutex> lk(mutex_);
        return items_;
    }

    size_t Size()
    {
        std::lock_guard<std::mutex> lk(mutex_);
        return items_.size();
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lk(mutex_);
        items_.clear();
        wake_ = false;
    }

private:
    bool wake_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> items_;
};
