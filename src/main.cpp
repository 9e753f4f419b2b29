#include "vexlon/controller.h"

int main() { endProcess(runController()); }
