#include "vexlon/controller.h"
#include "vexlon/options.h"

int main(int argc, char** argv) {
    // An option does its work and ends here; none starts the controller.
    const int status = runOptions(parseOptions(argc, argv));
    if (status >= 0) endProcess(status);
    endProcess(runController());
}
