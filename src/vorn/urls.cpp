#include "vorn/urls.h"

#include "frame/locations.h"
#include "frame/settings.h"

#include <mutex>
#include <optional>

namespace vorn {

namespace {

enum class Server { UM, DFM };

struct Entry {
    const char* name;
    Server server;
    const char* path;
};

constexpr Entry entries[] = {
    {"LOGIN", Server::UM, "/o/token/"},
    {"LOGIN_EMAIL", Server::UM, "/o/token/email/"},
    {"LOGOUT", Server::UM, "/o/revoke_token/"},
    {"CURRENT_USER", Server::UM, "/accounts/current/"},
    {"SOFTWARE_UPDATES", Server::DFM, "/software/updates/"},
    {"CONFIRM_INSTALL", Server::DFM, "/software/confirm_install/"},
    {"USERLOGS", Server::DFM, "/userlogs/"},
    {"NEWS", Server::DFM, "/news/"},
};
static_assert(std::size(entries) == all_urls.size());

struct Table {
    std::mutex mutex;
    std::optional<std::array<std::string, all_urls.size()>> urls;
};

Table& table() {
    static Table t;
    return t;
}

const Entry& entry_of(URLs e) {
    return entries[static_cast<std::size_t>(e)];
}

std::string base(const char* setting, const char* production) {
    auto value = settingskit::settings().get_or(setting, production);
    return value.is_string() ? value.get<std::string>() : std::string(production);
}

// Called with the table's lock held.
void form_locked(Table& t) {
    const std::string um = base("VORN_UM_SERVER", frame::endpoints::vorn_um_production);
    const std::string dfm = base("VORN_DFM_SERVER", frame::endpoints::vorn_dfm_production);
    std::array<std::string, all_urls.size()> urls;
    for (std::size_t k = 0; k < urls.size(); ++k)
        urls[k] = (entries[k].server == Server::UM ? um : dfm) + entries[k].path;
    t.urls = std::move(urls);
}

} // namespace

void form_urls() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    form_locked(t);
}

std::string url(URLs e) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (!t.urls)
        form_locked(t);
    return (*t.urls)[static_cast<std::size_t>(e)];
}

const char* name(URLs e) {
    return entry_of(e).name;
}

const char* path(URLs e) {
    return entry_of(e).path;
}

} // namespace vorn
