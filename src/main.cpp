#include "vexlon/effects.h"
#include "vexlon/controller.h"
#include "vexlon/options.h"

int main(int argc, char** argv) {
    // The replies' and the door's effects reach the real controller.
    bindServerEffects();
    // An option does its work and ends here; none starts the controller.
    const Options options = parseOptions(argc, argv);
    const int status = runOptions(options);
    if (status >= 0) endProcess(status);
    endProcess(runController(options.config.empty() ? "config.ini" : options.config.c_str()));
}
