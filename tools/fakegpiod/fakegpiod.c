/*
 * A stand-in for libgpiod v1, loaded with LD_PRELOAD into the controller for
 * tests and the demo. It offers one in-memory GPIO chip and makes every line
 * operation visible through files:
 *
 *   FAKEGPIOD_DIR (required)  the folder this library works in
 *   FAKEGPIOD_CHIP            the one chip name offered (default "gpiochip4");
 *                             opening any other name fails with ENOENT
 *   FAKEGPIOD_LABEL           the label of that chip (default "pinctrl-rp1"):
 *                             what gpiod_chip_label gives and what
 *                             gpiod_chip_open_by_label looks for; the chip
 *                             iterator lists that one chip
 *   FAKEGPIOD_FAIL            comma list of calls made to fail:
 *                             open, get:<offset>, request:<offset>,
 *                             read:<offset>, set:<offset>
 *
 *   $FAKEGPIOD_DIR/events     one line per event, appended with one write(2):
 *                               <t> request <offset> <input|output> <consumer> <initial or ->
 *                               <t> set <offset> <value>
 *                             <t> is CLOCK_MONOTONIC in seconds, six decimals
 *   $FAKEGPIOD_DIR/releases   <t> release <offset>, for every line given back
 *   $FAKEGPIOD_DIR/out/<N>    the level of output N ("0" or "1"), replaced
 *                             atomically on every request and set
 *   $FAKEGPIOD_DIR/in/<N>     read by every read of input N: "1" (optionally
 *                             followed by white space) reads 1, anything else
 *                             or no file reads 0
 *
 * The environment is consulted at every call, so a test process that loads
 * the library directly can change it between calls. All state sits behind one
 * mutex; file writes happen under it, so the order of the lines in the events
 * file is the order of their time stamps.
 */
#define _POSIX_C_SOURCE 200809L

#include <gpiod.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define FAKE_NUM_LINES 64
#define FAKE_CONSUMER_MAX 32
#define FAKE_DEFAULT_CHIP "gpiochip4"
#define FAKE_DEFAULT_LABEL "pinctrl-rp1"

struct gpiod_line {
	struct gpiod_chip *chip;
	unsigned int offset;
	int requested;  /* claimed through this handle */
	int direction;  /* GPIOD_LINE_DIRECTION_INPUT or _OUTPUT */
	int value;      /* level last driven (outputs) */
	char consumer[FAKE_CONSUMER_MAX];
};

struct gpiod_chip {
	char name[32];
	char label[32];
	struct gpiod_line lines[FAKE_NUM_LINES];
};

static pthread_mutex_t fake_lock = PTHREAD_MUTEX_INITIALIZER;
/* The line handle that holds each offset, across every open chip handle,
 * as the kernel refuses a second claim through another descriptor. */
static struct gpiod_line *fake_claimed[FAKE_NUM_LINES];

static const char *fake_dir(void)
{
	const char *dir = getenv("FAKEGPIOD_DIR");
	return (dir && *dir) ? dir : NULL;
}

static const char *fake_chip_name(void)
{
	const char *name = getenv("FAKEGPIOD_CHIP");
	return (name && *name) ? name : FAKE_DEFAULT_CHIP;
}

static const char *fake_chip_label(void)
{
	const char *label = getenv("FAKEGPIOD_LABEL");
	return (label && *label) ? label : FAKE_DEFAULT_LABEL;
}

/* Whether FAKEGPIOD_FAIL names this call: kind alone ("open") when offset is
 * negative, else "kind:offset". */
static int fake_should_fail(const char *kind, int offset)
{
	const char *list = getenv("FAKEGPIOD_FAIL");
	char want[48];
	size_t want_len;
	const char *p;

	if (!list || !*list)
		return 0;
	if (offset < 0)
		snprintf(want, sizeof(want), "%s", kind);
	else
		snprintf(want, sizeof(want), "%s:%d", kind, offset);
	want_len = strlen(want);

	p = list;
	while (*p) {
		const char *end = strchr(p, ',');
		size_t len = end ? (size_t)(end - p) : strlen(p);
		const char *s = p;
		size_t n = len;

		/* Blanks around an item are allowed. */
		while (n && (*s == ' ' || *s == '\t')) {
			s++;
			n--;
		}
		while (n && (s[n - 1] == ' ' || s[n - 1] == '\t'))
			n--;
		if (n == want_len && memcmp(s, want, n) == 0)
			return 1;
		if (!end)
			break;
		p = end + 1;
	}
	return 0;
}

static int fake_path(char *buf, size_t size, const char *dir, const char *rest)
{
	int n = snprintf(buf, size, "%s/%s", dir, rest);
	return (n > 0 && (size_t)n < size) ? 0 : -1;
}

static void fake_stamp(char *buf, size_t size)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	snprintf(buf, size, "%lld.%06ld", (long long)ts.tv_sec,
		 (long)(ts.tv_nsec / 1000));
}

/* Appends one whole line to $FAKEGPIOD_DIR/<file> with a single write. */
static void fake_append(const char *file, const char *line)
{
	const char *dir = fake_dir();
	char path[PATH_MAX];
	size_t len = strlen(line);
	int fd;

	if (!dir || fake_path(path, sizeof(path), dir, file) < 0)
		return;
	fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	if (write(fd, line, len) != (ssize_t)len) {
		/* Nothing sensible to do: the log is best effort. */
	}
	close(fd);
}

/* Replaces $FAKEGPIOD_DIR/out/<offset> with the level, through a temporary
 * file and rename so that a reader never sees a partial file. */
static void fake_write_out(unsigned int offset, int level)
{
	const char *dir = fake_dir();
	char outdir[PATH_MAX], tmp[PATH_MAX], path[PATH_MAX];
	char text[2] = { level ? '1' : '0', '\n' };
	int fd, n;

	if (!dir || fake_path(outdir, sizeof(outdir), dir, "out") < 0)
		return;
	if (mkdir(outdir, 0755) < 0 && errno != EEXIST)
		return;
	n = snprintf(tmp, sizeof(tmp), "%s/.%u.%ld.tmp", outdir, offset,
		     (long)getpid());
	if (n < 0 || (size_t)n >= sizeof(tmp))
		return;
	n = snprintf(path, sizeof(path), "%s/%u", outdir, offset);
	if (n < 0 || (size_t)n >= sizeof(path))
		return;
	fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	if (write(fd, text, sizeof(text)) != (ssize_t)sizeof(text)) {
		close(fd);
		unlink(tmp);
		return;
	}
	close(fd);
	if (rename(tmp, path) < 0)
		unlink(tmp);
}

/* Reads $FAKEGPIOD_DIR/in/<offset>: 1 for "1" with optional trailing white
 * space, 0 for anything else or no file. */
static int fake_read_in(unsigned int offset)
{
	const char *dir = fake_dir();
	char path[PATH_MAX];
	char buf[16];
	ssize_t got;
	int fd, n;

	if (!dir)
		return 0;
	n = snprintf(path, sizeof(path), "%s/in/%u", dir, offset);
	if (n < 0 || (size_t)n >= sizeof(path))
		return 0;
	fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	got = read(fd, buf, sizeof(buf));
	close(fd);
	if (got < 1 || buf[0] != '1')
		return 0;
	for (ssize_t i = 1; i < got; i++) {
		if (buf[i] != '\n' && buf[i] != '\r' && buf[i] != ' ' &&
		    buf[i] != '\t')
			return 0;
	}
	/* A file longer than the buffer is not a plain "1". */
	return got < (ssize_t)sizeof(buf) ? 1 : 0;
}

/* Copies a consumer label so that it stays one word in the events file. */
static void fake_copy_consumer(char *dst, const char *src)
{
	size_t i = 0;

	if (!src || !*src)
		src = "?";
	for (; src[i] && i < FAKE_CONSUMER_MAX - 1; i++) {
		unsigned char c = (unsigned char)src[i];
		dst[i] = (c <= ' ' || c == 0x7f) ? '_' : (char)c;
	}
	dst[i] = '\0';
}

/* Gives a claimed line back; the caller holds the lock. */
static void fake_release_locked(struct gpiod_line *line)
{
	char stamp[32], text[96];

	if (!line->requested)
		return;
	line->requested = 0;
	if (line->offset < FAKE_NUM_LINES &&
	    fake_claimed[line->offset] == line)
		fake_claimed[line->offset] = NULL;
	fake_stamp(stamp, sizeof(stamp));
	snprintf(text, sizeof(text), "%s release %u\n", stamp, line->offset);
	fake_append("releases", text);
}

/* Opens the one chip, whatever name or label led to it. */
static struct gpiod_chip *fake_open_chip(void)
{
	struct gpiod_chip *chip;
	const char *dir = fake_dir();

	if (!dir) {
		fprintf(stderr, "fakegpiod: FAKEGPIOD_DIR is not set\n");
		errno = EINVAL;
		return NULL;
	}
	if (fake_should_fail("open", -1)) {
		errno = EACCES;
		return NULL;
	}
	chip = calloc(1, sizeof(*chip));
	if (!chip) {
		errno = ENOMEM;
		return NULL;
	}
	snprintf(chip->name, sizeof(chip->name), "%s", fake_chip_name());
	snprintf(chip->label, sizeof(chip->label), "%s", fake_chip_label());
	for (unsigned int i = 0; i < FAKE_NUM_LINES; i++) {
		chip->lines[i].chip = chip;
		chip->lines[i].offset = i;
		chip->lines[i].direction = GPIOD_LINE_DIRECTION_INPUT;
	}
	/* The folder may be given before it exists. */
	mkdir(dir, 0755);
	return chip;
}

struct gpiod_chip *gpiod_chip_open_by_name(const char *name)
{
	if (!fake_dir()) {
		fprintf(stderr, "fakegpiod: FAKEGPIOD_DIR is not set\n");
		errno = EINVAL;
		return NULL;
	}
	if (!name) {
		errno = EINVAL;
		return NULL;
	}
	if (fake_should_fail("open", -1)) {
		errno = EACCES;
		return NULL;
	}
	if (strcmp(name, fake_chip_name()) != 0) {
		errno = ENOENT;
		return NULL;
	}
	return fake_open_chip();
}

struct gpiod_chip *gpiod_chip_open_by_label(const char *label)
{
	if (!label) {
		errno = EINVAL;
		return NULL;
	}
	/* libgpiod opens every chip to read its label: an unopenable chip
	 * fails the search with that chip's error. */
	if (fake_dir() && !fake_should_fail("open", -1) &&
	    strcmp(label, fake_chip_label()) != 0) {
		errno = ENOENT;
		return NULL;
	}
	return fake_open_chip();
}

/* The iterator holds every chip it opened, as libgpiod's does; here there
 * is one. next closes the chip it handed out before; next_noclose leaves
 * that to the caller. */
struct gpiod_chip_iter {
	struct gpiod_chip *chips[1];
	unsigned int num_chips;
	unsigned int offset;
};

struct gpiod_chip_iter *gpiod_chip_iter_new(void)
{
	struct gpiod_chip_iter *iter = calloc(1, sizeof(*iter));

	if (!iter) {
		errno = ENOMEM;
		return NULL;
	}
	iter->chips[0] = fake_open_chip();
	if (!iter->chips[0]) {
		int err = errno;
		free(iter);
		errno = err;
		return NULL;
	}
	iter->num_chips = 1;
	return iter;
}

struct gpiod_chip *gpiod_chip_iter_next_noclose(struct gpiod_chip_iter *iter)
{
	if (!iter || iter->offset >= iter->num_chips)
		return NULL;
	return iter->chips[iter->offset++];
}

struct gpiod_chip *gpiod_chip_iter_next(struct gpiod_chip_iter *iter)
{
	if (!iter)
		return NULL;
	if (iter->offset > 0 && iter->chips[iter->offset - 1]) {
		gpiod_chip_close(iter->chips[iter->offset - 1]);
		iter->chips[iter->offset - 1] = NULL;
	}
	return gpiod_chip_iter_next_noclose(iter);
}

/* Closes the chips not yet handed out; those handed out belong to the
 * caller. */
void gpiod_chip_iter_free_noclose(struct gpiod_chip_iter *iter)
{
	if (!iter)
		return;
	for (unsigned int i = iter->offset; i < iter->num_chips; i++) {
		if (iter->chips[i])
			gpiod_chip_close(iter->chips[i]);
	}
	free(iter);
}

/* Also closes the chip handed out last, which the foreach loop leaves open
 * when it is left early. */
void gpiod_chip_iter_free(struct gpiod_chip_iter *iter)
{
	if (!iter)
		return;
	if (iter->offset > 0 && iter->chips[iter->offset - 1]) {
		gpiod_chip_close(iter->chips[iter->offset - 1]);
		iter->chips[iter->offset - 1] = NULL;
	}
	gpiod_chip_iter_free_noclose(iter);
}

void gpiod_chip_close(struct gpiod_chip *chip)
{
	if (!chip)
		return;
	pthread_mutex_lock(&fake_lock);
	for (unsigned int i = 0; i < FAKE_NUM_LINES; i++)
		fake_release_locked(&chip->lines[i]);
	pthread_mutex_unlock(&fake_lock);
	free(chip);
}

const char *gpiod_chip_name(struct gpiod_chip *chip)
{
	return chip ? chip->name : NULL;
}

const char *gpiod_chip_label(struct gpiod_chip *chip)
{
	return chip ? chip->label : NULL;
}

unsigned int gpiod_chip_num_lines(struct gpiod_chip *chip)
{
	return chip ? FAKE_NUM_LINES : 0;
}

struct gpiod_line *gpiod_chip_get_line(struct gpiod_chip *chip,
				       unsigned int offset)
{
	if (!chip || offset >= FAKE_NUM_LINES) {
		errno = EINVAL;
		return NULL;
	}
	if (fake_should_fail("get", (int)offset)) {
		errno = EINVAL;
		return NULL;
	}
	return &chip->lines[offset];
}

struct gpiod_chip *gpiod_line_get_chip(struct gpiod_line *line)
{
	return line ? line->chip : NULL;
}

unsigned int gpiod_line_offset(struct gpiod_line *line)
{
	return line ? line->offset : 0;
}

const char *gpiod_line_name(struct gpiod_line *line)
{
	(void)line;
	return NULL;
}

int gpiod_line_direction(struct gpiod_line *line)
{
	int dir;

	if (!line)
		return GPIOD_LINE_DIRECTION_INPUT;
	pthread_mutex_lock(&fake_lock);
	dir = line->direction;
	pthread_mutex_unlock(&fake_lock);
	return dir;
}

bool gpiod_line_is_requested(struct gpiod_line *line)
{
	bool req;

	if (!line)
		return false;
	pthread_mutex_lock(&fake_lock);
	req = line->requested != 0;
	pthread_mutex_unlock(&fake_lock);
	return req;
}

bool gpiod_line_is_used(struct gpiod_line *line)
{
	bool used;

	if (!line || line->offset >= FAKE_NUM_LINES)
		return false;
	pthread_mutex_lock(&fake_lock);
	used = fake_claimed[line->offset] != NULL;
	pthread_mutex_unlock(&fake_lock);
	return used;
}

int gpiod_line_request(struct gpiod_line *line,
		       const struct gpiod_line_request_config *config,
		       int default_val)
{
	char stamp[32], text[160], initial[16];
	int output;

	if (!line || !config || line->offset >= FAKE_NUM_LINES) {
		errno = EINVAL;
		return -1;
	}
	switch (config->request_type) {
	case GPIOD_LINE_REQUEST_DIRECTION_AS_IS:
	case GPIOD_LINE_REQUEST_DIRECTION_INPUT:
		output = 0;
		break;
	case GPIOD_LINE_REQUEST_DIRECTION_OUTPUT:
		output = 1;
		break;
	default:
		/* Edge events are not simulated. */
		errno = EOPNOTSUPP;
		return -1;
	}
	if (fake_should_fail("request", (int)line->offset)) {
		errno = EBUSY;
		return -1;
	}

	pthread_mutex_lock(&fake_lock);
	if (line->requested || fake_claimed[line->offset]) {
		pthread_mutex_unlock(&fake_lock);
		errno = EBUSY;
		return -1;
	}
	line->requested = 1;
	fake_claimed[line->offset] = line;
	fake_copy_consumer(line->consumer, config->consumer);
	line->direction = output ? GPIOD_LINE_DIRECTION_OUTPUT
				 : GPIOD_LINE_DIRECTION_INPUT;
	if (output) {
		line->value = default_val;
		snprintf(initial, sizeof(initial), "%d", default_val);
	} else {
		snprintf(initial, sizeof(initial), "-");
	}
	fake_stamp(stamp, sizeof(stamp));
	snprintf(text, sizeof(text), "%s request %u %s %s %s\n", stamp,
		 line->offset, output ? "output" : "input", line->consumer,
		 initial);
	fake_append("events", text);
	if (output)
		fake_write_out(line->offset, default_val != 0);
	pthread_mutex_unlock(&fake_lock);
	return 0;
}

int gpiod_line_request_input(struct gpiod_line *line, const char *consumer)
{
	struct gpiod_line_request_config config = {
		.consumer = consumer,
		.request_type = GPIOD_LINE_REQUEST_DIRECTION_INPUT,
		.flags = 0,
	};
	return gpiod_line_request(line, &config, 0);
}

int gpiod_line_request_output(struct gpiod_line *line, const char *consumer,
			      int default_val)
{
	struct gpiod_line_request_config config = {
		.consumer = consumer,
		.request_type = GPIOD_LINE_REQUEST_DIRECTION_OUTPUT,
		.flags = 0,
	};
	return gpiod_line_request(line, &config, default_val);
}

int gpiod_line_request_input_flags(struct gpiod_line *line,
				   const char *consumer, int flags)
{
	struct gpiod_line_request_config config = {
		.consumer = consumer,
		.request_type = GPIOD_LINE_REQUEST_DIRECTION_INPUT,
		.flags = flags,
	};
	return gpiod_line_request(line, &config, 0);
}

int gpiod_line_request_output_flags(struct gpiod_line *line,
				    const char *consumer, int flags,
				    int default_val)
{
	struct gpiod_line_request_config config = {
		.consumer = consumer,
		.request_type = GPIOD_LINE_REQUEST_DIRECTION_OUTPUT,
		.flags = flags,
	};
	return gpiod_line_request(line, &config, default_val);
}

const char *gpiod_line_consumer(struct gpiod_line *line)
{
	const char *consumer = NULL;

	if (!line)
		return NULL;
	pthread_mutex_lock(&fake_lock);
	if (line->requested)
		consumer = line->consumer;
	pthread_mutex_unlock(&fake_lock);
	return consumer;
}

void gpiod_line_release(struct gpiod_line *line)
{
	if (!line)
		return;
	pthread_mutex_lock(&fake_lock);
	fake_release_locked(line);
	pthread_mutex_unlock(&fake_lock);
}

int gpiod_line_get_value(struct gpiod_line *line)
{
	int requested, direction, value;

	if (!line) {
		errno = EINVAL;
		return -1;
	}
	pthread_mutex_lock(&fake_lock);
	requested = line->requested;
	direction = line->direction;
	value = line->value != 0;
	pthread_mutex_unlock(&fake_lock);

	if (!requested) {
		errno = EPERM;
		return -1;
	}
	if (fake_should_fail("read", (int)line->offset)) {
		errno = EIO;
		return -1;
	}
	if (direction == GPIOD_LINE_DIRECTION_OUTPUT)
		return value;
	return fake_read_in(line->offset);
}

int gpiod_line_set_value(struct gpiod_line *line, int value)
{
	char stamp[32], text[96];

	if (!line) {
		errno = EINVAL;
		return -1;
	}
	pthread_mutex_lock(&fake_lock);
	if (!line->requested ||
	    line->direction != GPIOD_LINE_DIRECTION_OUTPUT) {
		pthread_mutex_unlock(&fake_lock);
		errno = EPERM;
		return -1;
	}
	if (fake_should_fail("set", (int)line->offset)) {
		pthread_mutex_unlock(&fake_lock);
		errno = EIO;
		return -1;
	}
	line->value = value;
	fake_stamp(stamp, sizeof(stamp));
	/* The events file keeps the value as the program passed it; the out
	 * file holds the level the line takes. */
	snprintf(text, sizeof(text), "%s set %u %d\n", stamp, line->offset,
		 value);
	fake_append("events", text);
	fake_write_out(line->offset, value != 0);
	pthread_mutex_unlock(&fake_lock);
	return 0;
}
