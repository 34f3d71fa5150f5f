/*
 * Turns the JSON of a software catalogue into bundles, each a sorted list of component sets, and
 * answers which version is the newest, which is installed and what changes on the way to another.
 * load_software_bundles builds a BundleOfVersions per entry, whose constructor builds the versions
 * through build_version. A broken record costs only its own version, a broken bundle only itself.
 * The look-ups rely on the ascending order set up by the constructor, so code that changes the
 * public versions list must keep it. data() and from_data() form the round trip that copy() uses.
 */
#include "sw_bundle/bundle_of_versions.h"

#include "frame/log.h"

#include <algorithm>

namespace sw_bundle {

namespace {

std::string text_of(const Json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw BundleError(where + " has no text \"" + key + "\"");
    return it->get<std::string>();
}

// Unknown keys are refused, so whatever BundleOfComponents::data() writes must stay within
// "version" and "components", or from_data() and copy() would drop the version.
BundleOfComponents build_version(const Json& record) {
    if (!record.is_object())
        throw BundleError("Bundle version is not an object: " + record.dump());
    for (const auto& [key, value] : record.items())
        if (key != "version" && key != "components")
            throw BundleError("Bundle version with the unknown key \"" + key + "\": " + record.dump());
    // Must come before record["components"] below: operator[] on a const object may not be used
    // with a missing key.
    if (!record.contains("components"))
        throw BundleError("Bundle version without \"components\": " + record.dump());
    const std::string v = text_of(record, "version", "Bundle version");
    if (!toolkit::version::valid(v))
        throw BundleError("Bundle version with an invalid version: " + v);
    return BundleOfComponents(toolkit::version(v), record["components"]);
}

std::string replaced_line_feeds(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("<br>") : std::string(1, c);
    return out;
}

} // namespace

std::string BundleOfVersions::initial_changelist(const std::string& description) {
    return "<h3 style=\"margin:0;padding:0;font-weight: normal\">&nbsp;&middot;&nbsp;" + description +
           "</h3>";
}

// The argument is moved into slug_str first, so the messages below must use the member. Without a
// name, a description or a list of versions the whole bundle throws; after that a bad record is
// only skipped.
BundleOfVersions::BundleOfVersions(std::string slug, const Json& bundle) : slug_str(std::move(slug)) {
    if (!bundle.is_object())
        throw BundleError("Bundle " + slug_str + " is not an object");
    display_name = text_of(bundle, "name", "Bundle " + slug_str);
    description = text_of(bundle, "description", "Bundle " + slug_str);
    auto list = bundle.find("versions");
    if (list == bundle.end() || !list->is_array())
        throw BundleError("Bundle " + slug_str + " has no list \"versions\"");
    for (const auto& record : *list) {
        try {
            versions.push_back(build_version(record));
        } catch (const std::exception& e) {
            frame::e("Skipping a version of bundle", slug_str + ":", frame::describe_exception(e));
        }
    }
    // version_installed() and get_latest_bc_version() take the end of the list as the highest
    // version. Equal versions keep their order from the data: get_bc_version() then finds the
    // first of them, get_latest_bc_version() the last.
    std::stable_sort(versions.begin(), versions.end());
    changelist = initial_changelist(description);
}

BundleOfVersions BundleOfVersions::from_data(const Json& data) {
    if (!data.is_object())
        throw BundleError("Stored bundle is not an object");
    return BundleOfVersions(text_of(data, "slug_str", "Stored bundle"), data);
}

Json BundleOfVersions::data() const {
    Json list = Json::array();
    for (const auto& v : versions)
        list.push_back(v.data());
    return Json{{"slug_str", slug_str},
                {"name", display_name},
                {"description", description},
                {"versions", std::move(list)},
                {"changelist", changelist}};
}

// Declaring the moves removes the implicit copy, so a duplicate is built again from JSON, under
// the same checks as loaded data.
BundleOfVersions BundleOfVersions::copy() const {
    return from_data(data());
}

const BundleOfComponents& BundleOfVersions::get_bc_version(const toolkit::version& v) const {
    for (const auto& bc : versions)
        if (bc.version == v)
            return bc;
    throw BundleError("Bundle Version specified does not exist");
}

BundleOfComponents& BundleOfVersions::get_bc_version(const toolkit::version& v) {
    // std::as_const picks the const overload; without it this method would call itself without
    // end. Casting const away is allowed because the object is not const here.
    return const_cast<BundleOfComponents&>(std::as_const(*this).get_bc_version(v));
}

const BundleOfComponents& BundleOfVersions::get_latest_bc_version() const {
    if (versions.empty())
        throw BundleError("Bundle " + slug_str + " has no versions");
    // The reference points into versions, so it must not be kept across a change of that vector.
    return versions.back();
}

BundleOfComponents& BundleOfVersions::get_latest_bc_version() {
    return const_cast<BundleOfComponents&>(std::as_const(*this).get_latest_bc_version());
}

toolkit::version BundleOfVersions::version_latest() const {
    return get_latest_bc_version().version;
}

toolkit::version BundleOfVersions::version_installed(dev::RemoteDevice* dev) const {
    // Goes from the highest version down, so the first one fully installed is the answer.
    for (auto it = versions.rbegin(); it != versions.rend(); ++it)
        if (it->is_installed(dev))
            return it->version;
    return {};
}

// Collects the components that the target also has from each version between the installed one and
// the target, both included. The text is built aside and stored last, so an unknown target throws
// and leaves the old change list in place.
void BundleOfVersions::save_changelist(const toolkit::version& target_version, dev::RemoteDevice* dev) {
    std::string text = "<h2 style=\"margin:0;padding:0;font-weight: bold\">" + description + "</h2>";
    const toolkit::version installed = version_installed(dev);
    const BundleOfComponents& target = get_bc_version(target_version);

    std::vector<const BundleOfComponents*> walk;
    for (const auto& bc : versions)
        walk.push_back(&bc);
    // The walk must meet the installed version before the target. With 1.0, 1.1 and 1.2 in the
    // list, a move from 1.2 to 1.0 has to walk 1.2, 1.1, 1.0; unreversed, it would stop at 1.0
    // with nothing collected.
    if (!(installed < target_version))
        std::reverse(walk.begin(), walk.end());

    std::vector<const SwControl*> collected;
    // With nothing installed there is no version to wait for, so collecting starts at the first of
    // the walk.
    bool collecting = !installed;
    for (const BundleOfComponents* bc : walk) {
        if (!collecting && bc->version == installed)
            collecting = true;
        if (!collecting)
            continue;
        for (const auto& wanted : target.components) {
            const SwControl* found = bc->get_component(wanted->slug_str);
            if (!found)
                continue;
            // A component may stay the same over several bundle versions: at 2.0 in both 1.0 and
            // 1.1 it is listed once, while its 2.1 in 1.2 gets an entry of its own.
            const bool known = std::any_of(collected.begin(), collected.end(), [&](const SwControl* c) {
                return c->slug_str == found->slug_str && c->version == found->version;
            });
            if (!known)
                collected.push_back(found);
        }
        if (bc->version == target_version)
            break;
    }

    for (const SwControl* c : collected) {
        text += "<h3 style=\"margin-left:10;padding:0;font-weight:normal;\">" + c->display_name.value_or("") +
                ": " + c->version.str() + "</h3>";
        const std::string notes = c->changes.value_or("");
        if (!notes.empty())
            text += "<h4 style=\"margin-left:30;padding:0;font-weight:normal;\">" +
                    replaced_line_feeds(notes) + "</h4>";
    }
    changelist = text;
}

std::string BundleOfVersions::to_string() const {
    return display_name + " - " + version_latest().str();
}

std::vector<BundleOfVersions> load_software_bundles(const Json& answer) {
    auto bundles = answer.is_object() ? answer.find("software_bundles") : answer.end();
    // For an answer that is not an object the first test already decides, so the end iterator is
    // not dereferenced.
    if (!answer.is_object() || bundles == answer.end() || !bundles->is_object())
        throw BundleError("The answer has no \"software_bundles\" object");
    std::vector<BundleOfVersions> out;
    for (const auto& [slug, bundle] : bundles->items()) {
        try {
            // When the constructor throws, emplace_back leaves the vector as it was and the loop
            // goes on with the next slug.
            out.emplace_back(slug, bundle);
        } catch (const std::exception& e) {
            frame::e("Skipping bundle", slug + ":", frame::describe_exception(e));
        }
    }
    return out;
}

} // namespace sw_bundle
