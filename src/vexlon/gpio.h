// Door relays, lamps and the stop switch on the GPIO chip.
#pragma once
#include <gpiod.h>

#include <string>
#include <vector>

extern gpiod_chip* chip;
extern gpiod_line* switch_line;   // 27, input
extern gpiod_line* ledBlackList;  // 2, door lamp
extern gpiod_line* runLed;        // 3, run lamp
extern gpiod_line* relay_line1;   // 14
extern gpiod_line* relay_line2;   // 15
extern gpiod_line* cid_check;     // 4, caller-ID lamp

int initGPIO();            // 0 when every line is claimed, 1 on the first failure
// initGPIO opens the chip named by [GPIO] chip as it stands; for "auto" (the
// default) or an empty value it takes the chip labelled pinctrl-rp1, else
// pinctrl-bcm2711, else pinctrl-bcm2835, else gpiochip4, and prints its choice.
// The 6 s lamp test; false when stopped() (looked at every 50 ms) cut it
// short, the lamps then left as they were for the shutdown to put out.
bool gpiodLineSetValue(bool (*stopped)() = nullptr);

// Relights the run lamp at the deadline the last runLampGap set.
void* run_led_on_thread(void*);
void* black_thread(void*);
// A barred caller's pattern on the door lamp: seven times dark for half,
// then lit for half; it ends dark.
void blinkDoorLamp(long halfMillis);

// Sets one line; a line that was never claimed is left alone.
void lineSet(gpiod_line* line, int value);
// Every change of the door: relay 1, relay 2, then the door lamp.
void setDoorLines(int value);
// Starts body on a detached thread; reports a failure through perror.
bool startDetached(void* (*body)(void*));
// A schedule check's run-lamp gap: the lamp goes dark now and is lit again 2 s
// after the last gap, by one relight thread at most.
void runLampGap();
// The shutdown's run lamp off: no relight under way lights it again.
void runLampOff();

// What the configuration check finds on the GPIO chip: the chip initGPIO
// would open and why, and which of its lines are held, by a controller that
// runs (under its own consumer labels) or by another program.
// Nothing is claimed or changed.
struct GpioSurvey {
    std::string chip;
    std::string reason;
    std::string fault;               // the chip cannot be opened; empty when it was
    std::vector<unsigned> offsets;   // the lines looked at
    std::vector<unsigned> held;      // lines held under the controller's own label
    std::vector<std::string> busy;   // lines another program holds, each told
};
GpioSurvey surveyGpio();
