/*
 * Decides whether a stored command may be resumed, by its shape and its values, without carrying
 * it out. resume_command_problem picks the check by the state key, and the helpers work from the
 * outside in, so that a value's type is known before a typed read. An empty optional means
 * accepted and a text is the reason for refusal, so testing the result like a success flag gets it
 * backwards. Slugs are looked up in the dev tables at the time of the call.
 */
#include "launcher/resume_commands.h"

#include "dev/device_catalog.h"

#include <algorithm>

namespace launcher {

namespace {

using Json = nlohmann::ordered_json;

bool is_shown_device_slug(const Json& value) {
    if (!value.is_string())
        return false;
    const auto& slug = value.get_ref<const std::string&>();
    const auto& shown = dev::devices();
    return !slug.empty() &&
           std::any_of(shown.begin(), shown.end(), [&](const auto& entry) { return entry.first == slug; });
}

bool is_effect_slug(const Json& value) {
    if (!value.is_string())
        return false;
    const auto& slug = value.get_ref<const std::string&>();
    const auto& known = dev::effects();
    return std::any_of(known.begin(), known.end(), [&](const auto& e) { return e.bundle_slug == slug; });
}

// main_state_problem reads the name as text and then command[1] with no further test, so this must
// hold first; ["uninstall"] and [1, "x"] both fail it.
bool is_pair(const Json& command) {
    return command.is_array() && command.size() == 2 && command[0].is_string();
}

std::optional<std::string> main_state_problem(const Json& command) {
    if (!is_pair(command))
        return "not a [name, argument] pair";
    const auto& name = command[0].get_ref<const std::string&>();
    const Json& arg = command[1];
    if (name == "changes")
        return arg.is_string() ? std::nullopt : std::optional<std::string>("the change list is not a text");
    if (name == "install") {
        // The bundles themselves are checked against the online service's offer where they
        // are rebuilt; here only the form.
        if (!arg.is_object())
            return "the bundles are not a map";
        // An empty map passes, as there is nothing to refuse; otherwise the first bundle that is
        // not an object is named in the reason.
        for (const auto& [key, bundle] : arg.items())
            if (!bundle.is_object())
                return "the bundle " + key + " is not a map";
        return std::nullopt;
    }
    if (name == "cannot_see_rs")
        return arg == "" ? std::nullopt : std::optional<std::string>("unexpected argument");
    if (name == "cannot_see") {
        if (!arg.is_array() || arg.size() != 2)
            return "not a [slug, connection] pair";
        if (!is_shown_device_slug(arg[0]))
            return "unknown device slug";
        if (!arg[1].is_string() || !is_connection_choice(arg[1].get<std::string>()))
            return "unknown connection type";
        return std::nullopt;
    }
    return "unknown command name";
}

std::optional<std::string> uninstall_problem(const Json& command, bool (*known)(const Json&)) {
    if (!is_pair(command) || command[0] != "uninstall")
        return "not an [\"uninstall\", slug] pair";
    return known(command[1]) ? std::nullopt : std::optional<std::string>("unknown slug");
}

} // namespace

// Compares whole spellings, so "USB" and "usb" pass while "Usb" does not.
bool is_connection_choice(const std::string& text) {
    // The add-drivers procedure stores the choice lower-cased; older commands kept the label.
    return text == "USB" || text == "Thunderbolt" || text == "Both" || text == "usb" ||
           text == "thunderbolt" || text == "both";
}

std::optional<std::string> resume_command_problem(const std::string& state_key, const Json& command) {
    if (state_key == kMainStateKey)
        return main_state_problem(command);
    if (state_key == kServerMonitorKey) {
        if (command == "start" || command == "stop" || command == "restart")
            return std::nullopt;
        return "not one of start, stop, restart";
    }
    // This row takes the bare text where the next two keys want a pair: "uninstall" passes here,
    // ["uninstall", "x"] does not.
    if (state_key == kDriverTbRowKey)
        return command == "uninstall" ? std::nullopt : std::optional<std::string>("not \"uninstall\"");
    if (state_key == kDriverUsbKey)
        return uninstall_problem(command, is_shown_device_slug);
    if (state_key == kEffectsRowKey)
        return uninstall_problem(command, is_effect_slug);
    // An unlisted key is refused whatever the command, so a new owner needs its own branch above.
    return "no commands are resumed under this key";
}

} // namespace launcher
