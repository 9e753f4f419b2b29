/*
 * Runs the 64-bit Arm controller on this machine under qemu-user, for the tests
 * of the cross build: the harness runs it in place of the controller.
 *   cc -static -DPROGRAM='"/path/to/build-arm64/vexlon"' -o vexlon-qemu qemu-aarch64-run.c
 * LD_PRELOAD (the arm64 fake GPIO library, libfaketime) is handed to the Arm
 * program only. This launcher is linked statically so that the host's loader
 * never sees the Arm libraries in LD_PRELOAD (it would complain on standard
 * error), and the emulator gets the variable with -E instead of from the
 * environment. The Arm C library is the one of libc6:arm64 under /, not the
 * cross toolchain's copy under /usr/aarch64-linux-gnu: that loader with the
 * multiarch libc.so.6 hangs every thread start, so no -L.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef PROGRAM
#error "PROGRAM: path of the arm64 program"
#endif
#ifndef QEMU
#define QEMU "/usr/bin/qemu-aarch64"
#endif

int main(int argc, char** argv) {
    char** args = calloc((size_t)argc + 5, sizeof *args);
    if (!args) return 127;
    int n = 0;
    args[n++] = "qemu-aarch64";
    const char* preload = getenv("LD_PRELOAD");
    char* setting = NULL;
    if (preload && *preload) {
        size_t len = strlen("LD_PRELOAD=") + strlen(preload) + 1;
        setting = malloc(len);
        if (!setting) return 127;
        snprintf(setting, len, "LD_PRELOAD=%s", preload);
        args[n++] = "-E";
        args[n++] = setting;
    }
    unsetenv("LD_PRELOAD");
    args[n++] = PROGRAM;
    for (int i = 1; i < argc; ++i) args[n++] = argv[i];
    args[n] = NULL;
    execv(QEMU, args);
    perror(QEMU);
    return 127;
}
