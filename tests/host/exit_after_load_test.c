/* A program that gets libvorn only through the plug-in's load: it opens a
 * gateway that refuses connections (the plug-in is loaded, its threads and
 * libvorn's timer thread run and take locks), closes, and exits. Under the
 * address sanitizer the leak checker runs at that exit; it must find nothing
 * and must not fail itself on what libvorn's threads keep. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vexohost/c_api.h"

static int vornLoaded(void) {
    void *lib = dlopen("libvorn.so.2", RTLD_NOW | RTLD_NOLOAD);
    if (lib)
        dlclose(lib);
    return lib != NULL;
}

/* A loopback port that refuses: bound, never listened on. */
static int refusingPort(int *fd) {
    struct sockaddr_in a = {0};
    socklen_t len = sizeof a;
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    if (*fd < 0 || bind(*fd, (struct sockaddr *)&a, sizeof a) != 0 ||
        getsockname(*fd, (struct sockaddr *)&a, &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

int main(void) {
    if (vornLoaded()) {
        fprintf(stderr, "libvorn is linked into the program; the test needs it loaded by the plug-in\n");
        return 1;
    }
    int fd;
    int port = refusingPort(&fd);
    if (port <= 0) {
        perror("refusing port");
        return 1;
    }
    int failures = 0;
    for (int i = 0; i < 3; ++i) {
        vexohost_bus *bus = NULL;
        int r = vexohost_open_gateway("127.0.0.1", (uint16_t)port, 100, 0, 0, &bus);
        if (r == 0) {
            fprintf(stderr, "open %d: a refusing gateway was opened\n", i);
            ++failures;
            vexohost_close(bus);
        } else if (!vornLoaded()) {
            fprintf(stderr, "open %d: answered %d without loading the plug-in (%s)\n", i, r,
                    vexohost_last_error());
            ++failures;
        }
    }
    close(fd);
    if (failures == 0)
        printf("exit after load: ok\n");
    return failures ? 1 : 0;
}
