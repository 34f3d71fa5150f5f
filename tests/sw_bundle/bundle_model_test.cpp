// The bundle model: loading an answer, the installed version, change lists, the serialised
// form, the component type table and the request fields.
#include "control/component_registry.h"
#include "control/effects.h"
#include "control/panel.h"
#include "control/system_seams.h"
#include "frame/locations.h"
#include "support/wait.h"
#include "sw_bundle/bundle_of_versions.h"
#include "sw_bundle/software_requests.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace sw_bundle;
namespace fs = std::filesystem;

namespace {

// Builds a component record with every key the loader wants; tests erase or spoil one to get a bad
// record. The name is "N " plus the slug, which is where expected texts such as "N panel-kestra16:
// 1.2.0" come from.
Json component(const std::string& slug, const std::string& version, const std::string& changes = "c") {
    return Json{{"name", "N " + slug}, {"slug", slug},
                {"version", version},  {"url", "https://127.0.0.1:9/f.zip"},
                {"hash_sha512", "00"}, {"changes", changes}};
}

// Keeps the versions in the order given, so a test can hand them over unsorted and check that the
// model sorts them.
Json bundle(const std::string& description, const std::vector<std::pair<std::string, Json>>& versions) {
    Json list = Json::array();
    for (const auto& [v, components] : versions)
        list.push_back(Json{{"version", v}, {"components", components}});
    return Json{{"name", "Kestra"}, {"description", description}, {"versions", list}};
}

// The shared data folder starts empty; installed versions are made as folders.
class BundleTest : public ::testing::Test {
protected:
    // tmp and logs survive the sweep because test_main points TMPDIR at the tmp folder for the
    // whole run. The error code makes a data folder that does not exist yet count as empty.
    void SetUp() override {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(frame::locations().kolvrane_folder, ec))
            if (entry.path().filename() != "tmp" && entry.path().filename() != "logs")
                fs::remove_all(entry.path(), ec);
    }
    // An empty folder named after the version is enough to count as installed. Component folders
    // use an underscore where slugs have a hyphen: effects-vellum lives in effects_vellum.
    static void installed(const std::string& component_folder, const std::string& version) {
        fs::create_directories(fs::path(frame::locations().kolvrane_folder) / component_folder / "panels" /
                               version);
    }
};

// Change lists are compared as whole strings, so these two must match the model's markup to the
// character.
const std::string h3_style = "<h3 style=\"margin-left:10;padding:0;font-weight:normal;\">";
const std::string h4_style = "<h4 style=\"margin-left:30;padding:0;font-weight:normal;\">";

// One change list entry as the model should write it. The changes are inserted as they are, so
// callers pass the converted text: "p2<br>fix" for "p2\nfix", or "No information available" for an
// empty one.
std::string entry(const std::string& name, const std::string& version, const std::string& changes) {
    return h3_style + name + ": " + version + "</h3>" + h4_style + changes + "</h4>";
}

// 1.0, 1.5 and 2.0 of a panel with an effects package that changes only in 2.0.
BundleOfVersions three_versions() {
    // Listed as 2.0, 1.0, 1.5 on purpose, so what the tests read by index depends on sorting.
    // Effects 1.0.0 belongs to both 1.0 and 1.5, which lets the change list tests see that an
    // unchanged component is not repeated.
    return BundleOfVersions(
        "kestra16",
        bundle("Kestra software", {{"2.0", Json::array({component("panel-kestra16", "2.0.0", "p2\nfix"),
                                                        component("effects-vellum", "2.0.0", "e2")})},
                                   {"1.0", Json::array({component("panel-kestra16", "1.0.0", "p1"),
                                                        component("effects-vellum", "1.0.0", "")})},
                                   {"1.5", Json::array({component("panel-kestra16", "1.5.0", "p15"),
                                                        component("effects-vellum", "1.0.0", "")})}}));
}

} // namespace

TEST_F(BundleTest, AnswerLoadingSortsAndSkipsBadEntries) {
    // Has to exist before the loading below, or the messages checked at the end would go to
    // another log.
    testsupport::LogCapture log;
    // Of the three bundles, "broken" has neither description nor versions and is dropped, while
    // "empty" has a valid but empty list and stays. In kestra16 four of the seven versions are
    // bad: one with an extra key, one whose number cannot be read, one without a number and one
    // that is no object.
    Json answer = {
        {"software_bundles",
         {{"kestra16",
           {{"name", "Kestra"},
            {"description", "Kestra software"},
            {"icon", "ignored"},
            {"versions",
             Json::array({
                 Json{{"version", "1.10.0"},
                      {"components", Json::array({component("panel-kestra16", "1.10.0")})}},
                 Json{{"version", "1.2.0"},
                      {"components",
                       Json::array({component("panel-kestra16", "1.2.0"), component("unknowntype-x", "1"),
                                    component("panel-nosuchdevice", "1"), component("panel", "1"),
                                    component("driver_usb-kestra16", "4"), "not a record",
                                    component("panel-kestra16-extra", "1.2.1")})}},
                 Json{{"version", "1.9.3"}, {"components", Json::array()}},
                 Json{{"version", "3.0"}, {"components", Json::array()}, {"extra", 1}},
                 Json{{"version", "x.y"}, {"components", Json::array()}},
                 Json{{"components", Json::array()}},
                 "not an object",
             })}}},
          {"broken", {{"name", "No description"}}},
          {"empty", {{"name", "Empty"}, {"description", "d"}, {"versions", Json::array()}}}}}};
    Json missing_url = component("panel-kestra16", "1.2.0");
    missing_url.erase("url");
    // Index 1 is 1.2.0 in the order of the answer as written above, not in the sorted order
    // checked later.
    answer["software_bundles"]["kestra16"]["versions"][1]["components"].push_back(missing_url);

    auto bundles = load_software_bundles(answer);
    ASSERT_EQ(bundles.size(), 2u);
    const BundleOfVersions& kestra = bundles[0];
    EXPECT_EQ(kestra.slug_str, "kestra16");
    std::vector<std::string> order;
    for (const auto& v : kestra.versions)
        order.push_back(v.to_string());
    // Versions compare by number: as text, 1.10.0 would come before 1.2.0.
    EXPECT_EQ(order, (std::vector<std::string>{"1.2.0", "1.9.3", "1.10.0"}));
    EXPECT_EQ(kestra.version_latest().str(), "1.10.0");
    EXPECT_EQ(kestra.to_string(), "Kestra - 1.10.0");

    const BundleOfComponents& v12 = kestra.get_bc_version("1.2.0");
    // Eight records went in and two come out. Unknown type, unknown device, missing device, a
    // plain string and the missing url each cost only that one record. The driver_usb record goes
    // too, as that type is not offered on every system.
    ASSERT_EQ(v12.components.size(), 2u);
    EXPECT_EQ(v12.components[1]->target_slug_str, "kestra16"); // only the second part of the slug counts
    EXPECT_EQ(v12.get_component(std::string("panel-kestra16-extra"))->version.str(), "1.2.1");
    // Both components are panels; a search by type alone gives the first in list order.
    EXPECT_EQ(v12.get_component(std::nullopt, std::string("panel")), v12.components[0].get());
    EXPECT_EQ(v12.get_component(std::string("nothing")), nullptr);
    EXPECT_EQ(v12.to_long_string(), "1.2.0 [N panel-kestra16: 1.2.0, N panel-kestra16-extra: 1.2.1]");
    try {
        // 3.0 was in the answer but was skipped for its extra key, so asking for it is the same as
        // asking for a version that never existed.
        kestra.get_bc_version("3.0");
        ADD_FAILURE();
    } catch (const BundleError& e) {
        EXPECT_STREQ(e.what(), "Bundle Version specified does not exist");
    }
    // The text of a bundle contains its latest version, so a bundle without versions throws here
    // as well.
    EXPECT_THROW(bundles[1].to_string(), BundleError);
    EXPECT_THROW(bundles[1].get_latest_bc_version(), BundleError);
    EXPECT_TRUE(log.contains("Unknown device nosuchdevice"));
    EXPECT_TRUE(log.contains("unknown key \"extra\""));
    EXPECT_TRUE(log.contains("Skipping bundle broken"));
    // Bad entries are skipped, but an answer without the software_bundles key as a whole is an
    // error, not an empty list.
    EXPECT_THROW(load_software_bundles(Json{{"bundles", Json::object()}}), BundleError);
}

TEST_F(BundleTest, InstalledVersionIsTheHighestWhollyInstalled) {
    auto b = three_versions();
    // "0" stands for nothing installed.
    EXPECT_EQ(b.version_installed().str(), "0");
    installed("kestra16", "1.0.0");
    installed("effects_vellum", "1.0.0");
    EXPECT_EQ(b.version_installed().str(), "1.0");
    // 2.0 lacks its effects version: 1.5 is the highest wholly installed.
    installed("kestra16", "1.5.0");
    EXPECT_EQ(b.version_installed().str(), "1.5");
    // Now no version fits: 2.0 still lacks effects 2.0.0, and the panel is newer than the ones 1.5
    // and 1.0 list. The older panel folders are still on disk, so having the right folder among
    // others is not enough.
    installed("kestra16", "2.0.0");
    EXPECT_EQ(b.version_installed().str(), "0"); // a newer panel than 1.5 lists makes 1.5 not installed
    EXPECT_FALSE(b.get_bc_version("2.0").is_installed());
    EXPECT_TRUE(b.get_bc_version("2.0").requires_admin()); // the effects package needs it
    // A version with nothing for this system is not installed (it was shown as "current").
    EXPECT_FALSE(sw_bundle::BundleOfComponents(toolkit::version("5.2.0"), Json::array()).is_installed());
}

TEST_F(BundleTest, ChangeListFromNothingInstalledAndForADowngrade) {
    auto b = three_versions();
    EXPECT_EQ(
        b.changelist,
        "<h3 style=\"margin:0;padding:0;font-weight: normal\">&nbsp;&middot;&nbsp;Kestra software</h3>");
    const std::string heading = "<h2 style=\"margin:0;padding:0;font-weight: bold\">Kestra software</h2>";

    // With nothing installed the list climbs through every version up to the target: 1.0, 1.5,
    // 2.0. Under 1.5 only the panel appears, because effects 1.0.0 was already listed under 1.0.
    b.save_changelist("2.0");
    EXPECT_EQ(b.changelist, heading + entry("N panel-kestra16", "1.0.0", "p1") +
                                entry("N effects-vellum", "1.0.0", "No information available") +
                                entry("N panel-kestra16", "1.5.0", "p15") +
                                entry("N panel-kestra16", "2.0.0", "p2<br>fix") +
                                entry("N effects-vellum", "2.0.0", "e2"));

    installed("kestra16", "2.0.0");
    installed("effects_vellum", "2.0.0");
    // The next list is a downgrade only if 2.0 is seen as installed; otherwise it would be built
    // from nothing, as above.
    ASSERT_EQ(b.version_installed().str(), "2.0");
    b.save_changelist("1.5");
    // Going down, the order turns round: 2.0, which is being left, then the target 1.5. Effects
    // 1.0.0 is listed now, since it differs from the 2.0.0 before it, and 1.0 below the target
    // stays out.
    EXPECT_EQ(b.changelist, heading + entry("N panel-kestra16", "2.0.0", "p2<br>fix") +
                                entry("N effects-vellum", "2.0.0", "e2") +
                                entry("N panel-kestra16", "1.5.0", "p15") +
                                entry("N effects-vellum", "1.0.0", "No information available"));
    EXPECT_THROW(b.save_changelist("9.0"), BundleError);
}

TEST_F(BundleTest, SerialisedFormAndCopy) {
    auto b = three_versions();
    // Gives the original a change list other than the initial one, so the copy can be seen to
    // start afresh.
    b.save_changelist("1.5");
    const Json data = b.data();
    EXPECT_EQ(data["slug_str"], "kestra16");
    EXPECT_EQ(data["changelist"], b.changelist);
    // 1.0 was handed over second, so the serialised form holds the sorted order.
    EXPECT_EQ(data["versions"][0]["version"], "1.0");
    EXPECT_EQ(data["versions"][0]["components"][1]["changes"], "No information available");

    BundleOfVersions copy = b.copy();
    EXPECT_EQ(copy.changelist, BundleOfVersions::initial_changelist("Kestra software"));
    Json copied = copy.data();
    // The change list is the one field a copy resets; with it put back, everything else can be
    // compared in one go.
    copied["changelist"] = b.changelist;
    EXPECT_EQ(copied, data);
    // The copy owns component objects of its own, so changing one through the copy does not touch
    // the original.
    EXPECT_NE(copy.versions[0].components[0].get(), b.versions[0].components[0].get());
    // Goes through text and back, so the serialised form must hold all that is needed to rebuild
    // the versions.
    EXPECT_EQ(BundleOfVersions::from_data(Json::parse(data.dump())).data()["versions"], data["versions"]);
}

TEST(ComponentTypes, ClassByNameOnEachSystem) {
    // Each part between underscores gets a capital and the underscores go: driver_usb becomes
    // DriverUsb.
    const std::pair<const char*, const char*> names[] = {{"driver_usb", "DriverUsb"},
                                                         {"driver_tb", "DriverTb"},
                                                         {"panel", "Panel"},
                                                         {"flashsoft", "Flashsoft"}};
    for (const auto& [type, name] : names)
        EXPECT_EQ(control::class_name_of_type(type), name);

    using platform::Os;
    struct Case {
        const char* type;
        Os os;
        bool offered;
    };
    // The system is passed in, so each row can be checked on whatever machine runs the tests.
    // sw_control maps to the name of the base class, which must not be offered as a component
    // itself.
    const Case cases[] = {{"driver_usb", Os::Windows, true}, {"driver_usb", Os::MacOS, false},
                          {"driver_tb", Os::MacOS, true},    {"driver_tb", Os::Linux, false},
                          {"panel", Os::Linux, true},        {"firmware", Os::Linux, true},
                          {"sw_control", Os::Windows, false}};
    for (const auto& c : cases)
        EXPECT_EQ(bool(control::find_component_class(control::class_name_of_type(c.type), c.os)), c.offered)
            << c.type;

    // Starts from the native seams and changes only the system, so a driver_usb component can be
    // made on another host too. The guard needs a name: a temporary would end before the component
    // is created.
    control::SystemSeams windows = control::native_seams();
    windows.os = Os::Windows;
    control::ScopedSeams guard(windows);
    auto usb = BundleOfComponents::create_component(component("driver_usb-kestra16", "4.1"));
    // A driver goes below its device's folder in "driver", next to the "panels" folder used for
    // panels.
    EXPECT_EQ(fs::path(usb->versions_folder),
              fs::path(frame::locations().kolvrane_folder) / "kestra16" / "driver");
    EXPECT_TRUE(usb->needs_reboot);
    // Creating a single component throws on a bad record; skipping and logging is left to the
    // loading of a whole answer.
    EXPECT_THROW(BundleOfComponents::create_component(component("managerserver", "x.y")),
                 control::ComponentRecordError);
}

TEST(ComponentTypes, ARegisteredClassServesItsType) {
    struct Gizmo : control::SwControl {
        explicit Gizmo(const std::string& target) : SwControl("gizmo_" + target, "v") {}
    };
    // Before registration the type is unknown. The same call succeeds further down, so the
    // difference is due to the registration alone.
    EXPECT_THROW(BundleOfComponents::create_component(component("gizmo-a", "1.0")), frame::LookupError);
    // Registered by class name, which is what the type "gizmo" is turned into. The target is
    // optional because a slug may have no second part.
    control::register_component_class("Gizmo", [](const std::optional<std::string>& t) {
        return std::make_unique<Gizmo>(t.value_or("none"));
    });
    auto made = BundleOfComponents::create_component(component("gizmo-a", "1.0"));
    EXPECT_NE(dynamic_cast<Gizmo*>(made.get()), nullptr);
    EXPECT_EQ(made->version.str(), "1.0");
    // The registry is shared by the whole process. An entry left behind would break the first
    // check if this test ran again in the same process.
    control::unregister_component_class("Gizmo");
}

TEST(SoftwareRequests, Fields) {
    using platform::Os;
    // 64-bit Windows asks twice, once as "win" and once as "win64", with the same serial number
    // and hardware version in both.
    EXPECT_EQ(
        software_updates_fields(Os::Windows, true, std::string("2100000000042"), std::string("2")),
        (std::vector<Json>{{{"os_type", "win"}, {"device_sn", "2100000000042"}, {"hw_version", "2"}},
                           {{"os_type", "win64"}, {"device_sn", "2100000000042"}, {"hw_version", "2"}}}));
    // Values that were not given leave their key out altogether.
    EXPECT_EQ(software_updates_fields(Os::Windows, false),
              (std::vector<Json>{{{"os_type", "win"}}, {{"os_type", "win32"}}}));
    EXPECT_EQ(software_updates_fields(Os::MacOS, true, made_up_serial("kestra16")),
              (std::vector<Json>{{{"os_type", "osx"}, {"device_sn", "2100000000000"}}}));
    EXPECT_THROW(made_up_serial("nosuchdevice"), frame::LookupError);

    // Confirming names one system, so this is a single record with "win64" and not the pair used
    // for updates.
    EXPECT_EQ(confirm_install_fields(Os::Windows, true, "kestra16", "1.5", std::string("2100000000042")),
              (Json{{"os_type", "win64"},
                    {"bundle_slug", "kestra16"},
                    {"bundle_version", "1.5"},
                    {"device_sn", "2100000000042"}}));
    EXPECT_EQ(confirm_install_fields(Os::MacOS, true, "managerserver", "1.6.50"),
              (Json{{"os_type", "osx"}, {"bundle_slug", "managerserver"}, {"bundle_version", "1.6.50"}}));
}
