#pragma once
// An unbounded first-in-first-out queue that any thread may fill and drain, with blocking
// and time-limited takes.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace toolkit {

template <class T> class BlockingQueue {
public:
    void put(T item) {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(item));
        }
        m_ready.notify_one();
    }

    /// The oldest item. `block` false: none at once when empty. `block` true: waits up to
    /// `timeout` seconds (no limit when none) and gives none when nothing arrived.
    std::optional<T> get(bool block = true, std::optional<double> timeout = std::nullopt) {
        std::unique_lock lock(m_mutex);
        if (block) {
            auto has_item = [this] { return !m_items.empty(); };
            if (!timeout)
                m_ready.wait(lock, has_item);
            else if (!m_ready.wait_for(lock, std::chrono::duration<double>(std::max(0.0, *timeout)),
                                       has_item))
                return std::nullopt;
        }
        if (m_items.empty())
            return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }

    std::optional<T> get_nowait() { return get(false); }

    std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }
    bool empty() const { return size() == 0; }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<T> m_items;
};

} // namespace toolkit
