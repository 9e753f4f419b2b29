/*
 * Drives the libgpiod v1 calls from the command line, one step per argument,
 * and prints one result line per step. Built and run by test_fakegpiod.py,
 * linked against the real libgpiod and run with the fake chip preloaded, the
 * way the controller runs.
 *
 *   open:<name>                 -> "chip <i>" or "null <ERRNO>"
 *   get:<chip>:<offset>         -> "line <j>" or "null <ERRNO>"
 *   in:<line>:<consumer>        -> "<rc>" or "-1 <ERRNO>"
 *   out:<line>:<consumer>:<v>   -> likewise, request as output with initial v
 *   outflags:<line>:<consumer>:<flags>:<v>
 *   req:<line>:<type>:<consumer>:<v>  gpiod_line_request, type in|out|asis|event
 *   set:<line>:<v>              -> "<rc>" or "-1 <ERRNO>"
 *   read:<line>                 -> "<value>" or "-1 <ERRNO>"
 *   release:<line>              -> "ok"
 *   close:<chip>                -> "ok"
 *   offset:<line>               -> the offset
 *   name:<chip>                 -> the chip name
 *   label:<chip>                -> the chip label
 *   openlabel:<label>           -> "chip <i>" or "null <ERRNO>"
 *   foreach                     -> "<name> <label>" per chip (gpiod_foreach_chip),
 *                                  then "end"; or "null <ERRNO>"
 *   keep:<label>                -> gpiod_foreach_chip_noclose until the chip of
 *                                  that label: "chip <i>" (kept), or "none"
 *   iterfree:<n>                -> gpiod_chip_iter_next n times, then
 *                                  gpiod_chip_iter_free: "ok"
 *   sleep:<ms>                  -> "ok"
 *   stress:<threads>:<rounds>:<line>,<line>...
 *       each thread sets every listed output to (round + thread) % 2 and
 *       reads it back, rounds times -> "ok" or "fail <n>"
 * Chips not closed explicitly are closed at the end.
 */
#define _POSIX_C_SOURCE 200809L

#include <gpiod.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_ITEMS 64

static struct gpiod_chip *chips[MAX_ITEMS];
static int nchips;
static struct gpiod_line *lines[MAX_ITEMS];
static int nlines;

static const char *errname(int e)
{
	switch (e) {
	case ENOENT: return "ENOENT";
	case EINVAL: return "EINVAL";
	case EBUSY: return "EBUSY";
	case EIO: return "EIO";
	case EPERM: return "EPERM";
	case EACCES: return "EACCES";
	case EOPNOTSUPP: return "EOPNOTSUPP";
	default: {
		static char buf[16];
		snprintf(buf, sizeof(buf), "E%d", e);
		return buf;
	}
	}
}

static void print_rc(int rc)
{
	if (rc < 0)
		printf("%d %s\n", rc, errname(errno));
	else
		printf("%d\n", rc);
}

/* Splits s at ':' into at most n fields; returns the count. */
static int split(char *s, char **f, int n)
{
	int k = 0;
	char *save = NULL;
	for (char *t = strtok_r(s, ":", &save); t && k < n; t = strtok_r(NULL, ":", &save))
		f[k++] = t;
	return k;
}

struct stress_arg {
	int id, rounds, n;
	int offsets[MAX_ITEMS];
	int failures;
};

static void *stress_body(void *p)
{
	struct stress_arg *a = p;
	for (int r = 0; r < a->rounds; r++) {
		for (int i = 0; i < a->n; i++) {
			struct gpiod_line *l = lines[a->offsets[i]];
			if (gpiod_line_set_value(l, (r + a->id) % 2) < 0)
				a->failures++;
			if (gpiod_line_get_value(l) < 0)
				a->failures++;
		}
	}
	return NULL;
}

static void stress(int threads, int rounds, char *list)
{
	pthread_t th[MAX_ITEMS];
	struct stress_arg args[MAX_ITEMS];
	int n = 0, failures = 0;
	char *save = NULL;
	int idx[MAX_ITEMS];

	for (char *t = strtok_r(list, ",", &save); t && n < MAX_ITEMS; t = strtok_r(NULL, ",", &save))
		idx[n++] = atoi(t);
	if (threads > MAX_ITEMS)
		threads = MAX_ITEMS;
	for (int i = 0; i < threads; i++) {
		args[i].id = i;
		args[i].rounds = rounds;
		args[i].n = n;
		memcpy(args[i].offsets, idx, sizeof(int) * (size_t)n);
		args[i].failures = 0;
		pthread_create(&th[i], NULL, stress_body, &args[i]);
	}
	for (int i = 0; i < threads; i++) {
		pthread_join(th[i], NULL);
		failures += args[i].failures;
	}
	if (failures)
		printf("fail %d\n", failures);
	else
		printf("ok\n");
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	for (int i = 1; i < argc; i++) {
		char buf[512];
		char *f[8];
		int k;

		snprintf(buf, sizeof(buf), "%s", argv[i]);
		k = split(buf, f, 8);
		if (k == 0)
			continue;
		errno = 0;
		if (!strcmp(f[0], "open") && k == 2) {
			struct gpiod_chip *c = gpiod_chip_open_by_name(f[1]);
			if (!c) {
				printf("null %s\n", errname(errno));
			} else if (nchips < MAX_ITEMS) {
				chips[nchips] = c;
				printf("chip %d\n", nchips++);
			}
		} else if (!strcmp(f[0], "get") && k == 3) {
			struct gpiod_line *l = gpiod_chip_get_line(chips[atoi(f[1])],
								   (unsigned)atoi(f[2]));
			if (!l) {
				printf("null %s\n", errname(errno));
			} else if (nlines < MAX_ITEMS) {
				lines[nlines] = l;
				printf("line %d\n", nlines++);
			}
		} else if (!strcmp(f[0], "in") && k == 3) {
			print_rc(gpiod_line_request_input(lines[atoi(f[1])], f[2]));
		} else if (!strcmp(f[0], "out") && k == 4) {
			print_rc(gpiod_line_request_output(lines[atoi(f[1])], f[2], atoi(f[3])));
		} else if (!strcmp(f[0], "outflags") && k == 5) {
			print_rc(gpiod_line_request_output_flags(lines[atoi(f[1])], f[2],
								 atoi(f[3]), atoi(f[4])));
		} else if (!strcmp(f[0], "req") && k == 5) {
			struct gpiod_line_request_config cfg = { .consumer = f[3] };
			if (!strcmp(f[2], "in"))
				cfg.request_type = GPIOD_LINE_REQUEST_DIRECTION_INPUT;
			else if (!strcmp(f[2], "out"))
				cfg.request_type = GPIOD_LINE_REQUEST_DIRECTION_OUTPUT;
			else if (!strcmp(f[2], "asis"))
				cfg.request_type = GPIOD_LINE_REQUEST_DIRECTION_AS_IS;
			else
				cfg.request_type = GPIOD_LINE_REQUEST_EVENT_RISING_EDGE;
			print_rc(gpiod_line_request(lines[atoi(f[1])], &cfg, atoi(f[4])));
		} else if (!strcmp(f[0], "set") && k == 3) {
			print_rc(gpiod_line_set_value(lines[atoi(f[1])], atoi(f[2])));
		} else if (!strcmp(f[0], "read") && k == 2) {
			print_rc(gpiod_line_get_value(lines[atoi(f[1])]));
		} else if (!strcmp(f[0], "release") && k == 2) {
			gpiod_line_release(lines[atoi(f[1])]);
			printf("ok\n");
		} else if (!strcmp(f[0], "close") && k == 2) {
			int c = atoi(f[1]);
			gpiod_chip_close(chips[c]);
			chips[c] = NULL;
			printf("ok\n");
		} else if (!strcmp(f[0], "offset") && k == 2) {
			printf("%u\n", gpiod_line_offset(lines[atoi(f[1])]));
		} else if (!strcmp(f[0], "name") && k == 2) {
			printf("%s\n", gpiod_chip_name(chips[atoi(f[1])]));
		} else if (!strcmp(f[0], "label") && k == 2) {
			printf("%s\n", gpiod_chip_label(chips[atoi(f[1])]));
		} else if (!strcmp(f[0], "openlabel") && k == 2) {
			struct gpiod_chip *c = gpiod_chip_open_by_label(f[1]);
			if (!c) {
				printf("null %s\n", errname(errno));
			} else if (nchips < MAX_ITEMS) {
				chips[nchips] = c;
				printf("chip %d\n", nchips++);
			}
		} else if (!strcmp(f[0], "foreach") && k == 1) {
			struct gpiod_chip_iter *it = gpiod_chip_iter_new();
			struct gpiod_chip *c;
			if (!it) {
				printf("null %s\n", errname(errno));
				continue;
			}
			gpiod_foreach_chip(it, c)
				printf("%s %s\n", gpiod_chip_name(c), gpiod_chip_label(c));
			gpiod_chip_iter_free(it);
			printf("end\n");
		} else if (!strcmp(f[0], "keep") && k == 2) {
			struct gpiod_chip_iter *it = gpiod_chip_iter_new();
			struct gpiod_chip *c, *found = NULL;
			if (!it) {
				printf("null %s\n", errname(errno));
				continue;
			}
			gpiod_foreach_chip_noclose(it, c) {
				if (!strcmp(gpiod_chip_label(c), f[1])) {
					found = c;
					break;
				}
				gpiod_chip_close(c);
			}
			gpiod_chip_iter_free_noclose(it);
			if (found && nchips < MAX_ITEMS) {
				chips[nchips] = found;
				printf("chip %d\n", nchips++);
			} else {
				printf("none\n");
			}
		} else if (!strcmp(f[0], "iterfree") && k == 2) {
			struct gpiod_chip_iter *it = gpiod_chip_iter_new();
			if (!it) {
				printf("null %s\n", errname(errno));
				continue;
			}
			for (int n = atoi(f[1]); n > 0; n--)
				gpiod_chip_iter_next(it);
			gpiod_chip_iter_free(it);
			printf("ok\n");
		} else if (!strcmp(f[0], "sleep") && k == 2) {
			struct timespec ts = { atoi(f[1]) / 1000, (atoi(f[1]) % 1000) * 1000000L };
			nanosleep(&ts, NULL);
			printf("ok\n");
		} else if (!strcmp(f[0], "stress") && k == 4) {
			stress(atoi(f[1]), atoi(f[2]), f[3]);
		} else {
			printf("bad step %s\n", argv[i]);
			return 2;
		}
	}
	for (int c = 0; c < nchips; c++)
		if (chips[c])
			gpiod_chip_close(chips[c]);
	return 0;
}
