/*
 * The least work a web request needs, as a yardstick for the controller's own
 * requests: one long-lived process, one libcurl handle per server kept alive
 * between requests (so one connection and one TLS handshake per server for
 * the whole run), each XML reply parsed with libxml2.
 *
 *   floor_client <ca file> <user agent>
 *
 * Requests come on standard input, one header line each,
 *   POST <url> <number of header lines> <body bytes>\n
 * followed by the header lines (one a line) and the body. For each the client
 * writes one line,
 *   <http status> <time_total s> <new connections> <cpu s> <reply bytes>\n
 * followed by the reply body, and flushes. <cpu s> is the process's own user
 * and system time over the request (getrusage), so no process start is
 * counted. A line "MEM\n" is answered with "MEM\n" once the client has
 * written everything before it, so that the caller may read the process's
 * memory at a known point. End of input ends the program.
 */
#define _GNU_SOURCE
#include <curl/curl.h>
#include <libxml/parser.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#define MAX_ORIGINS 8
#define MAX_REPLY (1 << 20)

struct origin {
	char key[256];
	CURL *handle;
};

static struct origin origins[MAX_ORIGINS];
static char reply[MAX_REPLY];
static size_t reply_len;

static size_t keep_reply(void *piece, size_t size, size_t count, void *user)
{
	size_t n = size * count;
	(void)user;
	if (reply_len + n > MAX_REPLY)
		return 0;
	memcpy(reply + reply_len, piece, n);
	reply_len += n;
	return n;
}

/* scheme://host:port of url, the key of its kept-alive handle. */
static void origin_of(const char *url, char *key, size_t cap)
{
	const char *p = strstr(url, "://");
	const char *end = p ? strchr(p + 3, '/') : NULL;
	size_t n = end ? (size_t)(end - url) : strlen(url);
	if (n >= cap)
		n = cap - 1;
	memcpy(key, url, n);
	key[n] = '\0';
}

static CURL *handle_for(const char *url, const char *ca, const char *agent)
{
	char key[256];
	origin_of(url, key, sizeof key);
	for (int i = 0; i < MAX_ORIGINS; ++i) {
		if (origins[i].handle && strcmp(origins[i].key, key) == 0)
			return origins[i].handle;
	}
	for (int i = 0; i < MAX_ORIGINS; ++i) {
		if (!origins[i].handle) {
			CURL *h = curl_easy_init();
			if (!h)
				return NULL;
			curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
			curl_easy_setopt(h, CURLOPT_CAINFO, ca);
			curl_easy_setopt(h, CURLOPT_USERAGENT, agent);
			curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
			curl_easy_setopt(h, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
			curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_reply);
			snprintf(origins[i].key, sizeof origins[i].key, "%s", key);
			origins[i].handle = h;
			return h;
		}
	}
	return NULL;
}

static double cpu_now(void)
{
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
	       ru.ru_stime.tv_usec / 1e6;
}

static int read_line(char *buf, size_t cap)
{
	if (!fgets(buf, (int)cap, stdin))
		return -1;
	buf[strcspn(buf, "\r\n")] = '\0';
	return 0;
}

int main(int argc, char **argv)
{
	static char line[8192], url[4096];
	if (argc != 3) {
		fprintf(stderr, "usage: floor_client <ca file> <user agent>\n");
		return 2;
	}
	curl_global_init(CURL_GLOBAL_ALL);
	xmlInitParser();

	while (read_line(line, sizeof line) == 0) {
		int nheaders = 0;
		long nbody = 0;
		if (strcmp(line, "MEM") == 0) {
			fputs("MEM\n", stdout);
			fflush(stdout);
			continue;
		}
		if (sscanf(line, "POST %4095s %d %ld", url, &nheaders, &nbody) != 3 || nheaders < 0 ||
		    nheaders > 16 || nbody < 0 || nbody > MAX_REPLY) {
			fprintf(stderr, "floor_client: bad request line: %s\n", line);
			return 2;
		}
		struct curl_slist *headers = curl_slist_append(NULL, "Expect:");
		for (int i = 0; i < nheaders; ++i) {
			if (read_line(line, sizeof line) != 0)
				return 2;
			headers = curl_slist_append(headers, line);
		}
		char *body = malloc((size_t)nbody + 1);
		if (!body || fread(body, 1, (size_t)nbody, stdin) != (size_t)nbody) {
			free(body);
			curl_slist_free_all(headers);
			return 2;
		}
		body[nbody] = '\0';

		double cpu0 = cpu_now();
		CURL *h = handle_for(url, argv[1], argv[2]);
		long status = 0, connects = 0;
		double total = 0;
		reply_len = 0;
		if (h) {
			curl_easy_setopt(h, CURLOPT_URL, url);
			curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
			curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
			curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, nbody);
			if (curl_easy_perform(h) == CURLE_OK) {
				curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
				curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &total);
				curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
				char *ctype = NULL;
				curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ctype);
				if (ctype && strstr(ctype, "xml")) {
					xmlDocPtr doc = xmlReadMemory(reply, (int)reply_len, "reply.xml", NULL,
					                              XML_PARSE_NONET | XML_PARSE_NOERROR |
					                                  XML_PARSE_NOWARNING);
					xmlFreeDoc(doc);
				}
			}
			curl_easy_setopt(h, CURLOPT_HTTPHEADER, NULL);
		}
		double cpu = cpu_now() - cpu0;
		curl_slist_free_all(headers);
		free(body);
		printf("%ld %.6f %ld %.6f %zu\n", status, total, connects, cpu, reply_len);
		fwrite(reply, 1, reply_len, stdout);
		fflush(stdout);
	}

	for (int i = 0; i < MAX_ORIGINS; ++i)
		if (origins[i].handle)
			curl_easy_cleanup(origins[i].handle);
	xmlCleanupParser();
	curl_global_cleanup();
	return 0;
}
