/* Preloaded into a camera tool by its tests: appends "alarm <s>" and
 * "pause <ms>" lines, each with the monotonic time in milliseconds, to
 * $CAMERA_SHIM_LOG. CAMERA_SHIM_ALARM_MS=k makes a second of alarm last k ms;
 * CAMERA_SHIM_PAUSES=skip returns from nanosleep at once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static void note(const char* what, long long value) {
    const char* path = getenv("CAMERA_SHIM_LOG");
    if (!path || !*path) return;
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    char line[128];
    const int n = snprintf(line, sizeof line, "%s %lld %lld\n", what, value,
                           (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, (size_t)n) < 0) {
    }
    close(fd);
}

unsigned alarm(unsigned seconds) {
    note("alarm", seconds);
    const char* scale = getenv("CAMERA_SHIM_ALARM_MS");
    if (scale && *scale) {
        const long long ms = (long long)seconds * atoll(scale);
        struct itimerval v;
        memset(&v, 0, sizeof v);
        v.it_value.tv_sec = (time_t)(ms / 1000);
        v.it_value.tv_usec = (suseconds_t)(ms % 1000) * 1000;
        setitimer(ITIMER_REAL, &v, NULL);
        return 0;
    }
    unsigned (*real)(unsigned) = (unsigned (*)(unsigned))dlsym(RTLD_NEXT, "alarm");
    return real(seconds);
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
    note("pause", (long long)req->tv_sec * 1000 + req->tv_nsec / 1000000);
    const char* pauses = getenv("CAMERA_SHIM_PAUSES");
    if (pauses && strcmp(pauses, "skip") == 0) return 0;
    int (*real)(const struct timespec*, struct timespec*) =
        (int (*)(const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "nanosleep");
    return real(req, rem);
}
