// The updater command-line tool.
#include <cstdio>

#include "CLI_Display.h"
#include "Commands.h"
#include "Log.h"

int main(int argc, char* argv[])
{
    Parameters parameters;
    CLI_Display display;
    // Log output goes to standard error before the updater runs.
    Log::SetOutput(stderr);
    // The updater's result becomes the process exit status.
    return RunUpdater(display, argc, argv, parameters);
}
