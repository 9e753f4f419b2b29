/*
 * The controller's idle waits and nothing else, as a yardstick for its idle
 * cost: the same threads sleeping the same way, with no work between.
 *
 *   idle_model waits|chip|libs <callDelay us> <connectRetryTime s> <seconds> [url ca]
 *
 * main loop   read the stop switch, sleep 10 ms, sleep 50 ms
 * caller ID   lamp on, read the (empty, non-blocking) port, sleep callDelay,
 *             lamp off, sleep callDelay
 * link sender look at the outbound slot, sleep 10 ms
 * supervisor  sleep connectRetryTime
 * receiver    blocked in a read that never returns
 *
 * "waits" leaves the GPIO calls out; "chip" makes them through libgpiod v1
 * (the fake chip when it is preloaded); "libs" also sets up libcurl and
 * libxml2 as the controller does and makes one HTTPS POST to url (trusting
 * ca) and parses the reply, so that its resident memory is that of the
 * libraries the job needs. The program ends by itself after the given number
 * of seconds.
 */
#define _GNU_SOURCE
#include <curl/curl.h>
#include <fcntl.h>
#include <gpiod.h>
#include <libxml/parser.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static atomic_int stop;
static int use_chip;
static long call_delay;
static int retry_seconds;
static struct gpiod_line *lamp, *sw;
static int port_fd = -1, never_fd = -1;
static char slot[512];

static size_t keep_reply(void *piece, size_t size, size_t count, void *user)
{
	char *buf = user;
	size_t n = size * count, have = strlen(buf);
	if (have + n < 4096) {
		memcpy(buf + have, piece, n);
		buf[have + n] = '\0';
	}
	return n;
}

/* One request as the controller makes it: a new handle, POST, CA, time-out. */
static int one_request(const char *url, const char *ca)
{
	static char reply[4096];
	CURL *h = curl_easy_init();
	CURLcode rc;
	xmlDocPtr doc;

	if (!h)
		return 1;
	reply[0] = '\0';
	curl_easy_setopt(h, CURLOPT_URL, url);
	curl_easy_setopt(h, CURLOPT_POST, 1L);
	curl_easy_setopt(h, CURLOPT_POSTFIELDS, "r7=8514&n6=71354963943&f1=0&f2=0");
	curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_reply);
	curl_easy_setopt(h, CURLOPT_WRITEDATA, (void *)reply);
	curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
	curl_easy_setopt(h, CURLOPT_CAINFO, ca);
	rc = curl_easy_perform(h);
	curl_easy_cleanup(h);
	if (rc != CURLE_OK)
		return 1;
	doc = xmlReadMemory(reply, (int)strlen(reply), "noname.xml", NULL, 0);
	if (!doc)
		return 1;
	xmlFreeDoc(doc);
	return 0;
}

static void *main_loop(void *arg)
{
	(void)arg;
	while (!atomic_load(&stop)) {
		if (use_chip && gpiod_line_get_value(sw) == 1)
			break;
		usleep(10000);
		(void)time(NULL);
		usleep(50000);
	}
	return NULL;
}

static void *caller_id(void *arg)
{
	unsigned char frame[16];
	(void)arg;
	while (!atomic_load(&stop)) {
		if (use_chip)
			gpiod_line_set_value(lamp, 1);
		memset(frame, 0, sizeof(frame));
		if (read(port_fd, frame, sizeof(frame)) > 12)
			slot[1] = (char)frame[3];
		usleep((useconds_t)call_delay);
		if (use_chip)
			gpiod_line_set_value(lamp, 0);
		usleep((useconds_t)call_delay);
	}
	return NULL;
}

static void *sender(void *arg)
{
	(void)arg;
	while (!atomic_load(&stop)) {
		if (__atomic_load_n(&slot[0], __ATOMIC_ACQUIRE) != 0)
			slot[0] = 0;
		usleep(10000);
	}
	return NULL;
}

static void *supervisor(void *arg)
{
	(void)arg;
	while (!atomic_load(&stop))
		sleep((unsigned)retry_seconds);
	return NULL;
}

static void *receiver(void *arg)
{
	char buf[512];
	(void)arg;
	(void)read(never_fd, buf, sizeof(buf));
	return NULL;
}

int main(int argc, char **argv)
{
	pthread_t t[5];
	int pipe_port[2], pipe_never[2];
	long seconds;

	int libs;

	libs = argc == 7 && strcmp(argv[1], "libs") == 0;
	if (!libs && (argc != 5 || (strcmp(argv[1], "waits") && strcmp(argv[1], "chip")))) {
		fprintf(stderr, "usage: %s waits|chip|libs callDelay_us retry_s seconds [url ca]\n",
			argv[0]);
		return 2;
	}
	use_chip = strcmp(argv[1], "waits") != 0;
	call_delay = atol(argv[2]);
	retry_seconds = atoi(argv[3]);
	seconds = atol(argv[4]);
	if (call_delay < 0 || call_delay > 10000000 || retry_seconds < 1 || seconds < 1 ||
	    seconds > 3600)
		return 2;

	if (pipe2(pipe_port, O_NONBLOCK | O_CLOEXEC) || pipe2(pipe_never, O_CLOEXEC))
		return 1;
	port_fd = pipe_port[0];
	never_fd = pipe_never[0];

	if (libs) {
		curl_global_init(CURL_GLOBAL_ALL);
		xmlInitParser();
		if (one_request(argv[5], argv[6]))
			return 1;
	}
	if (use_chip) {
		struct gpiod_chip *chip = gpiod_chip_open_by_name("gpiochip4");
		if (!chip)
			return 1;
		lamp = gpiod_chip_get_line(chip, 4);
		sw = gpiod_chip_get_line(chip, 27);
		if (!lamp || !sw || gpiod_line_request_output(lamp, "CidCheck", 0) < 0 ||
		    gpiod_line_request_input(sw, "switch") < 0)
			return 1;
	}

	pthread_create(&t[0], NULL, caller_id, NULL);
	pthread_create(&t[1], NULL, supervisor, NULL);
	pthread_create(&t[2], NULL, receiver, NULL);
	pthread_create(&t[3], NULL, sender, NULL);
	pthread_create(&t[4], NULL, main_loop, NULL);
	printf("ready\n");
	fflush(stdout);
	sleep((unsigned)seconds);
	atomic_store(&stop, 1);
	_exit(0);
}
