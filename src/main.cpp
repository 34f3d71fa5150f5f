#include "launcher/launcher_main.h"
#include "platform/os.h"

int main(int argc, char** argv) {
    // Shared files must be readable and writable by every user.
    platform::clear_file_creation_mask();
    return launcher::launcher_main(argc, argv);
}
