// A control panel for tests: writes its arguments to "<program>.args" and runs until it is ended,
// so that it stands in the process table like a real panel.
#include <fstream>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
    {
        std::ofstream out(std::string(argv[0]) + ".args", std::ios::app);
        for (int k = 1; k < argc; ++k)
            out << argv[k] << (k + 1 < argc ? " " : "");
        out << "\n";
    }
    for (;;)
        pause();
}
