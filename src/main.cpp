#include "vexlon/effects.h"
#include "vexlon/controller.h"
#include "vexlon/options.h"

int main(int argc, char** argv) {
    // The replies' and the door's effects reach the real controller.
    bindServerEffects();
    // An option does its work and ends here; none starts the controller.
    const int status = runOptions(parseOptions(argc, argv));
    if (status >= 0) endProcess(status);
    endProcess(runController());
}
