/*
 * Holds the fixed data that the Windows driver code looks things up in. build_index() searches the
 * text of installed ".inf" files for the GUIDs to learn which folder belongs to which slug, and
 * the install and uninstall paths turn exit codes into messages. Each table is a static built on
 * the first call and never changed afterwards, so the returned references stay valid for later
 * callers. The GUID tables are vectors because they are walked from front to back, while the
 * messages are a map because they are looked up by code.
 */
#include "control/driver_tables.h"

#include <map>

namespace control {

// A GUID may serve several slugs: "sundra8" and "sundra8rack" share one, so a single driver folder
// is entered under both. Letter case varies between rows ("solvik8" is in capitals), so a
// comparison must fold both sides, as build_index() does. The braces are part of the text searched
// for.
const SlugGuids& guids_usb() {
    static const SlugGuids table = {
        {"sundra8", "{64db9412-dd04-4d34-b847-0bb6c8f5114f}"},
        {"sundra8rack", "{64db9412-dd04-4d34-b847-0bb6c8f5114f}"},
        {"halvik32", "{465973f9-f448-46a8-bcb0-dcc9097925ce}"},
        {"kestra16", "{b5afdfc1-16f1-4afe-8f9d-611a4e03b9ea}"},
        {"kestra32", "{67997945-85c5-4e9a-862d-df7f78bf05e8}"},
        {"solvik8", "{EE477ABD-57ED-4B20-AAC0-3330C3304AB1}"},
        {"solvik8g2", "{8e0d3eb7-2b6d-4812-b3ce-893632016fdc}"},
        {"velda12", "{7943b8e2-83c6-4772-85bf-5b311e0df048}"},
        {"velda12g2", "{a495163e-d09d-4030-bf91-b2f435c62ba6}"},
        {"norrin24", "{4e8ffab2-271b-4bd7-a9c7-166c18f865e5}"},
        {"norrin24g2", "{d9f32f41-644b-45ae-b8d6-f2aca6f2bfe8}"},
        {"ulma4", "{885a46e7-aa12-424a-b07d-1e013da6eb42}"},
        {"ulma8", "{cc407cb5-3cfd-4d87-adf6-93ff38f3b65e}"},
        {"fenra16", "{706feb24-9a24-47cf-81b8-6bc1ca31eb18}"},
        {"reska2", "{35de8176-8b7e-4953-8f29-cf0c7ad54af9}"},
        {"vinta32", "{ab4e94b5-b95f-4b79-8bf4-047a1190e498}"},
        {"vinta32hd", "{10fa72d0-620e-4973-8064-d011f004180b}"},
        {"vinta64", "{d37447ca-fe77-421b-bdc5-c4249890c785}"},
        {"merrow8", "{f1596a7e-20a3-4143-8125-eafdc54e9e6d}"},
        {"merrow8hd", "{41321b46-a6c7-412c-9cf2-caf001a3ef3f}"},
        {"merrow16", "{1ed6a82e-d25a-4120-a717-bc6d58e325f7}"},
        {"tessen24", "{58e42f6c-5466-4a5d-bc2c-5eff2b1db4fc}"},
        {"lorkaclock", "{25bf89a7-8030-4cf6-a190-272fff17b407}"},
        {"pellin8", "{4d4125ea-7575-4261-94ce-fed2f9c82e7c}"},
        {"pellin16", "{dd13568e-e300-49b0-83aa-12f2115431af}"},
        {"ostra32", "{ed714b8e-e59f-439a-855c-17db74429535}"},
        {"ostra64", "{f040dc25-7ce5-4a27-8e53-f26a4e2631e3}"},
    };
    return table;
}

// Both slugs also stand in guids_usb() with another GUID. build_index() tries this table second,
// so when both GUIDs turn up it logs multiple versions and the match from here replaces the
// earlier one.
const SlugGuids& guids_usb2() {
    static const SlugGuids table = {
        {"halvik32", "{de1077eb-ca86-4035-b98b-1d0f9e1e2a7e}"},
        {"kestra16", "{2343fe39-426a-4971-918c-747fe21b1e81}"},
    };
    return table;
}

// The codes have gaps, for example 105 to 108, and 0 is not among them. None therefore does not
// mean success; callers test for 0 before they ask.
std::optional<std::string> usb_error_message(int code) {
    static const std::map<int, std::string> messages = {
        {100, "Another PnP installation process is currently running on the system"},
        {101, "Setup finished successfully, but to complete driver installation a restart is required"},
        {102, "The current operating system is not supported by the setup"},
        {103, "Unexpected error"},
        {104, "The current user has no administrator privileges which are required to proceed"},
        {109, "Invalid command line parameters"},
        {111, "Anotherinstaller/uninstaller is already running"},
        {112, "The installation directory could not be created on the destination system"},
        {113, "The uninstaller file could not be extracted to the installation directory"},
        {114, "Not all required files could be installed (Probably one or more files already exist in the "
              "installation directory and could not be overwritten.)"},
        {115, "A driver could not be preinstalled on the system. The most likely reason is that the user "
              "didn\u2019t accepted installation of the driver"},
        {118, "Self-registration of some modules failed"},
        {123, "setup.ini is not present or is corrupt"},
        {125, "Installation cannot continue because of some locked resources. A restart is required"},
        {130, "Installation cannot continue because the code integrity check could not be performed for all "
              "specified files. Either some of the files have no signature or are not a driver"},
        {131, "The code integrity check failed for at least one of the specified driver files, i.e. the "
              "signature of this file is not accepted by the current operating system"},
        {132, " The code integrity check (see setup.ini) failed for some unknown reason"},
    };
    // find() leaves the constant table untouched and lets an unknown code be told apart from an
    // empty message.
    auto it = messages.find(code);
    if (it == messages.end())
        return std::nullopt;
    return it->second;
}

} // namespace control
