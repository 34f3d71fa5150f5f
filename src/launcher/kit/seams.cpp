/*
 * Holds two process-wide, mutex-guarded replacements: a function that open_url calls instead of
 * the desktop's browser, and queues of answers for modal questions and file choosers. Both start
 * empty, so nothing is replaced until a caller sets or pushes something.
 */
#include "launcher/kit/seams.h"

#include "frame/log.h"

#include <QDesktopServices>
#include <QUrl>

namespace launcher::kit {

namespace {
std::mutex opener_mutex;
std::function<bool(const QString&)>& opener() {
    static std::function<bool(const QString&)> f;
    return f;
}
} // namespace

bool open_url(const QString& url) {
    std::function<bool(const QString&)> f;
    {
        // Only the copy is made under the lock. The opener runs after it is released, so it may
        // call open_url or set_url_opener itself without a deadlock.
        std::lock_guard lock(opener_mutex);
        f = opener();
    }
    const bool ok = f ? f(url) : QDesktopServices::openUrl(QUrl(url));
    if (!ok)
        frame::w("Cannot open", url.toStdString());
    return ok;
}

std::function<bool(const QString&)> set_url_opener(std::function<bool(const QString&)> f) {
    std::lock_guard lock(opener_mutex);
    return std::exchange(opener(), std::move(f));
}

Answers& Answers::instance() {
    static Answers answers;
    return answers;
}

void Answers::push_answer(bool yes) {
    std::lock_guard lock(m_mutex);
    m_answers.push_back(yes);
}

void Answers::push_file(const QString& path) {
    std::lock_guard lock(m_mutex);
    m_files.push_back(path);
}

std::optional<bool> Answers::next_answer() {
    std::lock_guard lock(m_mutex);
    // An empty queue gives no value, which the caller can tell from a pushed No (false).
    if (m_answers.empty())
        return std::nullopt;
    const bool yes = m_answers.front();
    m_answers.pop_front();
    return yes;
}

std::optional<QString> Answers::next_file() {
    std::lock_guard lock(m_mutex);
    if (m_files.empty())
        return std::nullopt;
    QString path = m_files.front();
    m_files.pop_front();
    return path;
}

void Answers::clear() {
    std::lock_guard lock(m_mutex);
    m_answers.clear();
    m_files.clear();
}

} // namespace launcher::kit
