// deelevator.exe PROGRAM "ARGUMENTS": starts PROGRAM with ARGUMENTS at the user's normal rights.
#include "platform/win/deelevator_win.h"

int main() {
    return platform::win::deelevator_main();
}
