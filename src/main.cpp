#include "vexlon/controller.h"

int main() { return runController(); }
