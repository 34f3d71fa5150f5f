#pragma once
// The two ways a window reaches outside the program or waits for a person: opening an
// address in the web browser, and a modal question. Tests replace the first and pre-answer
// the second, so no test blocks on a dialog or starts a browser.
#include <QString>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace launcher::kit {

/// Opens `url` in the default web browser (a new tab, raised); false when that failed.
bool open_url(const QString& url);
/// Replaces the browser; an empty function restores it. Returns the previous one.
std::function<bool(const QString&)> set_url_opener(std::function<bool(const QString&)> opener);

/// Answers given ahead of time to the next modal questions (Yes true, No false) and file
/// choosers (a path); each is used once, in order.
class Answers {
public:
    static Answers& instance();
    void push_answer(bool yes);
    void push_file(const QString& path);
    std::optional<bool> next_answer();
    std::optional<QString> next_file();
    void clear();

private:
    std::mutex m_mutex;
    std::deque<bool> m_answers;
    std::deque<QString> m_files;
};

} // namespace launcher::kit
