/*
 * Asks logind over the system bus for a blocking inhibitor, which lasts as long as the descriptor
 * it hands back stays open: the constructor obtains it, the destructor closes it.
 */
#include "engine/core/common/long_job.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fcntl.h>

namespace talvex {

LongJobGuard::LongJobGuard() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", &error, &reply,
                               "ssss", "sleep:idle", "Quarlis", "Traitement en cours", "block");
    if (r >= 0) {
        int fd = -1;
        // The duplicate must be made before the reply is released below; if either step fails, fd_
        // stays negative.
        if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0)
            fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);  // the message owns fd
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
}

LongJobGuard::~LongJobGuard() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace talvex
