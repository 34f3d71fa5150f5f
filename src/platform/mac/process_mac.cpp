// macOS adapter for the process seam: Authorization Services of the Security framework.
#include "platform/process.h"

#include <Security/Authorization.h>

namespace platform {

// Elevated starts go through `authorization_execute` on this system; this one reports failure
// without trying.
ShellStartResult shell_execute_runas(const std::string&, const std::string&) {
    return {false, 0, 50}; // ERROR_NOT_SUPPORTED: a Windows facility
}

// Runs `executable` with root rights once the user has agreed to it in the system's dialog. The
// items and `argv` point into the caller's strings without copying them, so those must stay
// unchanged until the return. The casts only satisfy interfaces that take non-const pointers.
int authorization_execute(const std::string& executable, const std::vector<std::string>& arguments,
                          const std::string& right_name, const std::string& prompt,
                          const std::string& icon_path) {
    // The environment holds the prompt text and the icon path, each only when given.
    std::vector<AuthorizationItem> environment_items;
    if (!prompt.empty())
        environment_items.push_back(
            {kAuthorizationEnvironmentPrompt, prompt.size(), const_cast<char*>(prompt.c_str()), 0});
    if (!icon_path.empty())
        environment_items.push_back(
            {kAuthorizationEnvironmentIcon, icon_path.size(), const_cast<char*>(icon_path.c_str()), 0});
    // An empty set is passed as count 0 with a null pointer.
    AuthorizationEnvironment environment = {static_cast<UInt32>(environment_items.size()),
                                            environment_items.empty() ? nullptr : environment_items.data()};

    AuthorizationRef reference = nullptr;
    AuthorizationCreate(nullptr, &environment, kAuthorizationFlagDefaults, &reference);

    AuthorizationItem right = {right_name.c_str(), 0, nullptr, 0};
    AuthorizationRights rights = {1, &right};
    // InteractionAllowed lets the system show its dialog, and ExtendRights asks for the right to
    // be granted, not merely checked. PreAuthorize obtains it ahead of the start that needs it.
    const AuthorizationFlags flags = kAuthorizationFlagDefaults | kAuthorizationFlagInteractionAllowed |
                                     kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
    // A refusal shows in the status of the start below.
    AuthorizationCopyRights(reference, &rights, &environment, flags, nullptr);

    // Holds the arguments only: the system puts the program's path in front itself. The null
    // pointer marks the end of the list.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    // The null last argument means that no pipe to the program is wanted. The call does not wait
    // for the program to end, so the status tells of the start and not of its exit code; 0 means
    // started.
    const OSStatus status = AuthorizationExecuteWithPrivileges(
        reference, executable.c_str(), kAuthorizationFlagDefaults, argv.data(), nullptr);
#pragma clang diagnostic pop
    // DestroyRights also withdraws the rights gained here, so they do not remain usable after this
    // call.
    if (reference)
        AuthorizationFree(reference, kAuthorizationFlagDestroyRights);
    return static_cast<int>(status);
}

} // namespace platform
