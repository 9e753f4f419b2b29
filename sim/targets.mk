# The controller at work against the simulated site on loopback.
#   make demo                 live view and prompt (type help)
#   make demo SCRIPT=file     the commands in file, with their timing, unattended
# DEMO_ARGS passes more options to sim/demo.py (e.g. DEMO_ARGS=--plain).
SCRIPT ?=
DEMO_ARGS ?=

demo: build
	/usr/bin/python3 sim/demo.py --bin $(BUILD)/vexlon --gpio-lib $(BUILD)/libfakegpiod.so \
	  $(if $(SCRIPT),--script $(SCRIPT)) $(DEMO_ARGS)
