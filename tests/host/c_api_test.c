/* The host library's C interface, used from C: configuration search, open
 * errors, frames both ways between two nets of one simulated gateway,
 * identifiers, time-outs, own messages, a shutdown that ends a waiting read,
 * and a gateway that goes away and comes back. The simulator runs as a child
 * process (vexocan gwsim) on a free loopback port. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vexohost/c_api.h"

/* Counts failed checks; the run goes on after one. It is a plain int, so checks belong in the main
   thread: readForever makes none and hands its result back instead. */
static int failures;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* Both arguments are evaluated once, so calls with side effects can stand in them. long long holds
   negative result codes as well as 32-bit identifiers without changing either. The do/while makes
   the macro one statement, which the unbraced if at the end of testFindConfig needs. */
#define CHECK_EQ(a, b)                                                                       \
    do {                                                                                     \
        long long a_ = (long long)(a), b_ = (long long)(b);                                  \
        if (a_ != b_) {                                                                      \
            fprintf(stderr, "%s:%d: %s == %s failed: %lld (0x%llx) vs %lld (0x%llx)\n",      \
                    __FILE__, __LINE__, #a, #b, a_, (unsigned long long)a_, b_,              \
                    (unsigned long long)b_);                                                 \
            ++failures;                                                                      \
        }                                                                                    \
    } while (0)

/* For what the rest of a test cannot do without. */
#define REQUIRE_EQ(a, b)                                   \
    do {                                                   \
        int before_ = failures;                            \
        CHECK_EQ(a, b);                                    \
        if (failures != before_) {                         \
            fprintf(stderr, "  (%s)\n", vexohost_last_error()); \
            return;                                        \
        }                                                  \
    } while (0)

/* The text must not be NULL, since it goes straight to strstr. It is read once; part is evaluated
   again when the check fails. */
#define CHECK_CONTAINS(text, part)                                                         \
    do {                                                                                   \
        const char *t_ = (text);                                                           \
        if (!strstr(t_, (part))) {                                                         \
            fprintf(stderr, "%s:%d: \"%s\" does not contain \"%s\"\n", __FILE__, __LINE__, \
                    t_, (part));                                                           \
            ++failures;                                                                    \
        }                                                                                  \
    } while (0)

/* Deadlines and durations use the monotonic clock, so setting the system time cannot stretch or
   cut them. 5 s and 250000000 ns give 5250. */
static uint64_t monoMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* Real time, because it is compared with the wall_ns of received frames. The cast makes the
   multiplication 64 bits wide. */
static uint64_t wallNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* --- the simulator ------------------------------------------------------- */

typedef struct Sim {
    /* -1 when no simulator runs; callers test for a value above 0. */
    pid_t pid;
    int port;
} Sim;

/* Starts vexocan gwsim on port (0: a free one) and waits for its
 * "listening on HOST:PORT" line. */
static Sim startSim(int port) {
    /* What a failed start returns: no process, port 0. */
    Sim s = {-1, 0};
    int out[2];
    /* Both pipe ends close on exec, so the simulator keeps just the copy that dup2 makes on
       descriptor 1, which does not inherit the flag. */
    if (pipe2(out, O_CLOEXEC) != 0)
        return s;
    char portText[16];
    snprintf(portText, sizeof portText, "%d", port);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        char *argv[] = {VEXO_BUILD_DIR "/bin/vexocan", "gwsim", "--port", portText, NULL};
        execv(argv[0], argv);
        /* Reached if execv fails. _exit leaves alone the output buffers copied from the parent,
           which exit would write a second time. */
        _exit(127);
    }
    /* With the parent's own write end open, a simulator that dies early would never produce an end
       of file, and the loop below would run to its deadline. */
    close(out[1]);
    /* Zeroed, and filled with at most 255 bytes, so the text stays terminated for strchr and
       strrchr however the reads split the line. */
    char buf[256] = {0};
    size_t used = 0;
    uint64_t deadline = monoMs() + 10000;
    while (!strchr(buf, '\n') && used < sizeof buf - 1 && monoMs() < deadline) {
        struct pollfd p = {out[0], POLLIN, 0};
        /* Waits in steps of 100 ms so that the deadline is looked at again. A time-out and an
           interrupted poll are treated alike. */
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = read(out[0], buf + used, sizeof buf - 1 - used);
        /* Zero is the end of the output: the process exited, or exec failed, before a whole line
           came. */
        if (n <= 0)
            break;
        used += (size_t)n;
    }
    close(out[0]);
    const char *colon = strrchr(buf, ':');
    if (strncmp(buf, "listening on ", 13) != 0 || !colon) {
        fprintf(stderr, "simulator did not start: '%s'\n", buf);
        /* After a failed fork pid is -1, and kill with -1 would signal every process this user may
           signal. */
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, NULL, 0);
        }
        return s;
    }
    s.pid = pid;
    s.port = atoi(colon + 1);
    return s;
}

/* Returns after the process has been reaped, so its listening socket is closed by then. The port
   field is kept, because testOpenErrors still connects to it. The pid becomes -1, so a second call
   does nothing. */
static void stopSim(Sim *s) {
    if (s->pid > 0) {
        kill(s->pid, SIGKILL);
        waitpid(s->pid, NULL, 0);
    }
    s->pid = -1;
}

/* --- files ----------------------------------------------------------------- */

static char tmpDir[64];

/* Replaces a file that exists already. An empty text still creates the file, which is enough for
   testFindConfig. A failure is counted and the test goes on. */
static void writeFile(const char *path, const char *text) {
    FILE *f = fopen(path, "w");
    if (!f) {
        fprintf(stderr, "cannot write %s\n", path);
        ++failures;
        return;
    }
    fputs(text, f);
    fclose(f);
}

/* Two nets on one gateway: what one sends, the other receives (the gateway
 * echoes every frame to every connection). */
static void writeTwoNetConfig(const char *path, int port) {
    char text[512];
    snprintf(text, sizeof text,
             "[gateway 0]\nnet = 1\nhost = 127.0.0.1\nport = %d\nconnect_timeout_ms = 2000\n"
             "[gateway 1]\nnet = 2\nhost = 127.0.0.1\nport = %d\nconnect_timeout_ms = 2000\n",
             port, port);
    writeFile(path, text);
}

/* --- helpers ---------------------------------------------------------------- */

static vexohost_frame frame(uint32_t id, int ext, uint8_t dlc, uint8_t first) {
    vexohost_frame f;
    /* Clears the data bytes past dlc and the fields not set below, such as the ones a read fills
       in. */
    memset(&f, 0, sizeof f);
    f.id = id;
    f.flags = ext ? VEXOHOST_FRAME_EXT : 0;
    f.dlc = dlc;
    /* dlc may be 9 on purpose, for the test of refused frames: the field keeps the 9 while the
       copy stops at the eight bytes that exist. With first 0x44, data[2] is 0x46. */
    for (int i = 0; i < dlc && i < 8; ++i)
        f.data[i] = (uint8_t)(first + i);
    return f;
}

/* n goes in as the number of frames offered and comes back as the number written. Success with
   another count than one turns into -1, so that callers need to compare only the result with 0. */
static int writeOne(vexohost_bus *b, vexohost_frame f) {
    int32_t n = 1;
    int r = vexohost_write(b, &f, &n, 2000);
    if (r == 0 && n != 1)
        return -1;
    return r;
}

/* One message, waiting up to ms. */
static int readOne(vexohost_bus *b, vexohost_frame *f, int32_t ms) {
    int32_t n = 1;
    /* n is the room in f on the way in and the number of frames read on the way out, so success
       without a frame becomes -1 here. */
    int r = vexohost_read(b, f, &n, ms);
    if (r == 0 && n != 1)
        return -1;
    return r;
}

/* Looks every 10 ms until vexohost_connected returns exactly want, and gives 1 then or 0 once ms
   has passed. The state is looked at before the deadline, so it is tested at least once. A
   negative error result matches neither 0 nor 1 and runs into the deadline. */
static int waitConnected(vexohost_bus *b, int want, uint64_t ms) {
    uint64_t deadline = monoMs() + ms;
    while (vexohost_connected(b) != want) {
        if (monoMs() >= deadline)
            return 0;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return 1;
}

/* --- tests ------------------------------------------------------------------- */

static void testResultTexts(void) {
    /* Four codes are written as plain numbers, so a changed numbering fails here even if the
       symbols move with it. The last row wants a fallback name and text for a code that does not
       exist. */
    static const struct {
        int code;
        const char *name;
        const char *text;
    } cases[] = {
        {0, "VEXO_OK", "success"},
        {275, "VEXO_NOT_CONNECTED", "gateway not connected"},
        {258, "VEXO_TX_TIMEOUT", "transmit time-out"},
        {-1, "VEXO_BAD_RANGE", "range backwards or payload too large"},
        {VEXOHOST_E_CONFIG, "VEXOHOST_E_CONFIG", "configuration file missing or invalid"},
        {VEXOHOST_E_CONFIG_IN_USE, "VEXOHOST_E_CONFIG_IN_USE", "net in use with another gateway"},
        {12345, "unknown", "unknown result"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        CHECK(strcmp(vexohost_result_name(cases[i].code), cases[i].name) == 0);
        CHECK(strcmp(vexohost_result_text(cases[i].code), cases[i].text) == 0);
    }
}

/* Sets up the places a configuration can be in and then takes away the winner of each round, so
   every lookup must fall through to the next: environment, working directory, user directory,
   /etc. */
static void testFindConfig(void) {
    char cwd[512], path[512], dir[128], xdgFile[512], here[512];
    /* An empty cwd marks that the directory is unknown, and the end of the test then does not try
       to go back. */
    if (!getcwd(cwd, sizeof cwd))
        cwd[0] = '\0';
    snprintf(dir, sizeof dir, "%s/find", tmpDir);
    mkdir(dir, 0700);
    snprintf(here, sizeof here, "%s/vexocan.conf", dir);
    char xdg[160];
    snprintf(xdg, sizeof xdg, "%s/xdg", dir);
    mkdir(xdg, 0700);
    char xdgSub[200];
    snprintf(xdgSub, sizeof xdgSub, "%s/vexocan", xdg);
    mkdir(xdgSub, 0700);
    snprintf(xdgFile, sizeof xdgFile, "%s/vexocan.conf", xdgSub);
    /* The lookup in the working directory returns a relative path, so the test has to stand in its
       own directory. tmpDir is absolute, and the paths built from it keep working. */
    CHECK_EQ(chdir(dir), 0);
    /* Keeps the lookup away from the configuration directory of whoever runs the test. */
    setenv("XDG_CONFIG_HOME", xdg, 1);

    /* $VEXOCAN_CONFIG first, even when the others exist. */
    writeFile(here, "");
    writeFile(xdgFile, "");
    setenv("VEXOCAN_CONFIG", "/named/by/env.conf", 1);
    /* The file named does not exist: the variable's value is returned without a look at the disk. */
    CHECK_EQ(vexohost_find_config(path, sizeof path), 0);
    CHECK(strcmp(path, "/named/by/env.conf") == 0);
    /* Set but empty counts as unset. */
    setenv("VEXOCAN_CONFIG", "", 1);
    CHECK_EQ(vexohost_find_config(path, sizeof path), 0);
    CHECK(strcmp(path, "./vexocan.conf") == 0);
    unsetenv("VEXOCAN_CONFIG");
    /* A buffer too small for the path. */
    char small[4];
    /* "./vexocan.conf" needs 15 bytes with its terminator, and only 4 are offered. */
    CHECK_EQ(vexohost_find_config(small, sizeof small), VEXO_EINVAL);
    /* Then the user's configuration directory. */
    unlink(here);
    CHECK_EQ(vexohost_find_config(path, sizeof path), 0);
    CHECK(strcmp(path, xdgFile) == 0);
    /* Then /etc, if there is one; otherwise nothing is found. */
    unlink(xdgFile);
    /* The test cannot control /etc, so the expected result depends on the machine. When nothing is
       found, the error text must name the places searched. */
    int r = vexohost_find_config(path, sizeof path);
    if (access("/etc/vexocan.conf", F_OK) == 0) {
        CHECK_EQ(r, 0);
        CHECK(strcmp(path, "/etc/vexocan.conf") == 0);
    } else {
        CHECK_EQ(r, VEXO_ENODEV);
        CHECK_CONTAINS(vexohost_last_error(), "./vexocan.conf");
        CHECK_CONTAINS(vexohost_last_error(), xdgFile);
    }
    unsetenv("XDG_CONFIG_HOME");
    if (cwd[0])
        CHECK_EQ(chdir(cwd), 0);
}

static void testOpenErrors(const char *config) {
    /* Not NULL to begin with, so the check after the first open shows that a failed open clears
       the pointer. */
    vexohost_bus *b = (vexohost_bus *)1;
    char missing[256], broken[256];
    snprintf(missing, sizeof missing, "%s/missing.conf", tmpDir);
    snprintf(broken, sizeof broken, "%s/broken.conf", tmpDir);
    /* The key "hots" is unknown and stands on the third line, which the message must point to as
       broken.conf:3. */
    writeFile(broken, "[gateway 0]\nnet = 1\nhots = x\n");

    CHECK_EQ(vexohost_open_net(missing, 1, 0, 0, &b), VEXOHOST_E_CONFIG);
    CHECK(b == NULL);
    CHECK_CONTAINS(vexohost_last_error(), missing);

    CHECK_EQ(vexohost_open_net(broken, 1, 0, 0, &b), VEXOHOST_E_CONFIG);
    CHECK_CONTAINS(vexohost_last_error(), "broken.conf:3");

    /* The file is valid but has no net 7, so the code is VEXO_ENODEV instead of the configuration
       error, and the message lists the nets there are. */
    CHECK_EQ(vexohost_open_net(config, 7, 0, 0, &b), VEXO_ENODEV);
    CHECK_CONTAINS(vexohost_last_error(), "configured: net1, net2");

    int32_t nets[4] = {0};
    /* The count is the room in nets on the way in and the number of configured nets on the way
       out. A result larger than the room tells the caller that the list was cut, as with room for
       1 further down. */
    int32_t n = 4;
    CHECK_EQ(vexohost_list_nets(config, nets, &n), 0);
    CHECK_EQ(n, 2);
    CHECK_EQ(nets[0], 1);
    CHECK_EQ(nets[1], 2);
    n = 1;
    CHECK_EQ(vexohost_list_nets(config, nets, &n), 0);
    CHECK_EQ(n, 2); /* all of them counted, one written */

    /* Nothing listens on the port the simulator was stopped on. */
    Sim gone = startSim(0);
    stopSim(&gone);
    uint64_t t0 = monoMs();
    /* Any error will do here; testOpenFailures pins down the exact codes. */
    int r = vexohost_open_gateway("127.0.0.1", (uint16_t)gone.port, 300, 0, 0, &b);
    CHECK(r != 0);
    CHECK(b == NULL);
    CHECK_CONTAINS(vexohost_last_error(), "cannot open net");
    CHECK(monoMs() - t0 < 10000);

    CHECK_EQ(vexohost_open_gateway("", 1, 0, 0, 0, &b), VEXO_EINVAL);
    CHECK_EQ(vexohost_open_gateway("127.0.0.1", 0, 0, 0, 0, &b), VEXO_EINVAL);
}

/* A stand-in for a gateway that fails the open, on a loopback port of its
 * own. "refuse": bound, not listening. "full": listening with a backlog of
 * one that a first connection fills, so the kernel drops further SYNs.
 * "mute": listening, never accepting: the kernel completes the connect and
 * nobody answers the handshake. */
typedef struct {
    /* filler stays -1 except for "full", where it is the connection that occupies the backlog. */
    int listener, filler;
    uint16_t port;
} RawGateway;

static RawGateway rawGateway(const char *kind) {
    RawGateway g = {-1, -1, 0};
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    g.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    /* The port in the address is still 0, so the kernel picks a free one. getsockname writes it
       back into the same address, which the filling connect below uses again. */
    if (g.listener < 0 || bind(g.listener, (struct sockaddr *)&a, sizeof a) != 0 ||
        getsockname(g.listener, (struct sockaddr *)&a, &len) != 0) {
        fprintf(stderr, "raw gateway: %s\n", strerror(errno));
        exit(1);
    }
    g.port = ntohs(a.sin_port);
    /* The bound socket stays open, so no other process can take the port while the connect to it
       is refused. */
    if (strcmp(kind, "refuse") == 0)
        return g;
    /* Linux accepts connections into the queue until its length exceeds the backlog, so 0 leaves
       room for exactly one. */
    if (listen(g.listener, strcmp(kind, "full") == 0 ? 0 : 8) != 0) {
        fprintf(stderr, "listen: %s\n", strerror(errno));
        exit(1);
    }
    if (strcmp(kind, "full") == 0) {
        g.filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        /* Completes although nobody accepts: the kernel finishes the handshake and leaves the
           connection in the queue. */
        if (g.filler < 0 || connect(g.filler, (struct sockaddr *)&a, sizeof a) != 0) {
            fprintf(stderr, "filling the backlog: %s\n", strerror(errno));
            exit(1);
        }
    }
    return g;
}

static void closeRawGateway(RawGateway *g) {
    if (g->filler >= 0)
        close(g->filler);
    /* The listener needs no test, since rawGateway does not return without one. */
    close(g->listener);
}

/* Every way a gateway cannot be brought up answers 384 once the connect
 * time-out has run out; the reason beside it says which, naming the
 * time-out where one ran out. */
static void testOpenFailures(void) {
    static const struct {
        const char *kind;
        uint32_t timeoutMs;
        const char *reason;
    } cases[] = {
        {"refuse", 300, ": connection refused"},
        {"full", 300, ": no answer to the connect within 300 ms"},
        {"mute", 300, ": connected, but no answer to the handshake within 300 ms"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        fprintf(stderr, "case %s\n", cases[i].kind);
        RawGateway g = rawGateway(cases[i].kind);
        vexohost_bus *b = NULL;
        uint64_t t0 = monoMs();
        CHECK_EQ(vexohost_open_gateway("127.0.0.1", g.port, cases[i].timeoutMs, 0, 0, &b),
                 VEXO_THREAD_START);
        CHECK(b == NULL);
        uint64_t ms = monoMs() - t0;
        CHECK(ms + 20 >= cases[i].timeoutMs);
        CHECK(ms < cases[i].timeoutMs + 5000);
        char where[64];
        snprintf(where, sizeof where, "cannot open net 1 (gateway 127.0.0.1:%u)", (unsigned)g.port);
        CHECK_CONTAINS(vexohost_last_error(), where);
        CHECK_CONTAINS(vexohost_last_error(), cases[i].reason);
        CHECK_EQ(strcmp(vexohost_result_name(VEXO_THREAD_START), "VEXO_THREAD_START"), 0);
        closeRawGateway(&g);
    }
}

/* Frames both ways between net 1 and net 2, 11- and 29-bit, with their
 * wall-clock time. */
static void testBothWays(const char *config) {
    vexohost_bus *a = NULL, *b = NULL;
    REQUIRE_EQ(vexohost_open_net(config, 1, 0, 0, &a), 0);
    REQUIRE_EQ(vexohost_open_net(config, 2, 0, 0, &b), 0);
    CHECK_EQ(vexohost_bus_net(a), 1);
    CHECK_EQ(vexohost_bus_net(b), 2);
    CHECK_EQ(vexohost_connected(a), 1);
    /* Visits a, then b, then stops. */
    for (vexohost_bus **p = &a; p; p = (p == &a ? &b : NULL)) {
        CHECK_EQ(vexohost_enable(*p, 0, 0x7FF), 0);
        CHECK_EQ(vexohost_enable(*p, VEXOHOST_ID_ALL_EXT, VEXOHOST_ID_ALL_EXT), 0);
    }
    /* Covers the lowest and highest 11-bit identifier, the highest 29-bit one, and payloads of 0
       to 8 bytes. The last row sends 0x7FF as a 29-bit identifier, which differs from the second
       row's by its flag alone. */
    static const struct {
        uint32_t id;
        int ext;
        uint8_t dlc;
    } cases[] = {{0x123, 0, 4}, {0x7FF, 0, 8}, {0x000, 0, 0}, {0x12345678, 1, 3}, {0x1FFFFFFF, 1, 8}, {0x7FF, 1, 1}};
    for (int dir = 0; dir < 2; ++dir) {
        vexohost_bus *from = dir ? b : a, *to = dir ? a : b;
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            uint64_t before = wallNs();
            /* The first data byte is 16 times the row, so row 1 carries 0x10 to 0x17 and a frame
               left over from another row is noticed. */
            vexohost_frame out = frame(cases[i].id, cases[i].ext, cases[i].dlc, (uint8_t)(0x10 * i));
            CHECK_EQ(writeOne(from, out), 0);
            vexohost_frame in;
            CHECK_EQ(readOne(to, &in, 5000), 0);
            uint64_t after = wallNs();
            CHECK_EQ(in.id, cases[i].id);
            CHECK_EQ(in.flags, cases[i].ext ? VEXOHOST_FRAME_EXT : 0);
            CHECK_EQ(in.dlc, cases[i].dlc);
            CHECK(memcmp(in.data, out.data, cases[i].dlc) == 0);
            CHECK_EQ(in.lost, 0);
            /* The mapping anchors at the first frame and keeps the gateway's
             * spacing, so allow a little on either side. */
            CHECK(in.wall_ns + 100000000u >= before);
            /* The slack is 100 ms. before was taken ahead of the write and after behind the read,
               so the frame's true time lies between them. */
            CHECK(in.wall_ns <= after + 100000000u);
        }
    }
    /* What cannot be sent is refused before anything goes out. */
    vexohost_frame bad = frame(0x800, 0, 1, 0);
    int32_t n = 1;
    CHECK_EQ(vexohost_write(a, &bad, &n, 100), VEXO_EINVAL);
    /* A refused write reports that no frame was written. */
    CHECK_EQ(n, 0);
    CHECK_CONTAINS(vexohost_last_error(), "0x7FF");
    /* One above 0x1FFFFFFF, the highest 29-bit identifier. */
    bad = frame(0x20000000, 1, 1, 0);
    /* Set again before every call, because the refused write left 0 in it. */
    n = 1;
    CHECK_EQ(vexohost_write(a, &bad, &n, 100), VEXO_EINVAL);
    bad = frame(0x100, 0, 9, 0);
    n = 1;
    CHECK_EQ(vexohost_write(a, &bad, &n, 100), VEXO_EINVAL);
    bad = frame(5, 0, 0, 0);
    /* Identifier and length are valid here, so the event flag alone must cause the refusal. */
    bad.flags = VEXOHOST_FRAME_EVENT;
    n = 1;
    CHECK_EQ(vexohost_write(a, &bad, &n, 100), VEXO_EINVAL);

    /* A send hands over without waiting; the frame still arrives. */
    vexohost_frame quick = frame(0x321, 0, 2, 0xA0);
    n = 1;
    CHECK_EQ(vexohost_send(a, &quick, &n), 0);
    CHECK_EQ(n, 1);
    vexohost_frame in;
    CHECK_EQ(readOne(b, &in, 5000), 0);
    /* This is the next frame b reads, so a refused one that had gone out after all would show up
       here in its place. */
    CHECK_EQ(in.id, 0x321);

    CanStatus st;
    CHECK_EQ(vexohost_status(a, &st), 0);
    CHECK_EQ(st.pluginVersion, VEXO_PLUGIN_VERSION);
    int32_t baud = 0;
    CHECK_EQ(vexohost_ioctl(a, VEXO_IOCTL_GET_BAUD, &baud), 0);
    CHECK_EQ(vexohost_ioctl(a, VEXO_IOCTL_SET_RX_TIMEOUT, &baud), VEXO_EINVAL); /* time-outs are per call */

    /* The same net from another file that gives it another gateway: refused
     * while the bus is open. */
    char other[256];
    snprintf(other, sizeof other, "%s/other.conf", tmpDir);
    writeFile(other, "[gateway 0]\nnet = 1\nhost = 127.0.0.2\nport = 9\n");
    vexohost_bus *c = NULL;
    CHECK_EQ(vexohost_open_net(other, 1, 0, 0, &c), VEXOHOST_E_CONFIG_IN_USE);
    CHECK_CONTAINS(vexohost_last_error(), "127.0.0.2:9");
    CHECK(c == NULL);

    CHECK_EQ(vexohost_close(a), 0);
    CHECK_EQ(vexohost_close(b), 0);
}

/* Only enabled identifiers arrive; a change at run time takes effect. */
static void testIdentifiers(const char *config) {
    vexohost_bus *a = NULL, *b = NULL;
    REQUIRE_EQ(vexohost_open_net(config, 1, 0, 0, &a), 0);
    REQUIRE_EQ(vexohost_open_net(config, 2, 0, 0, &b), 0);
    vexohost_frame in;
    int32_t n = 1;
    /* Nothing enabled: a take says so, a read waits out its time. */
    CHECK_EQ(vexohost_take(b, &in, &n), VEXO_NO_ID);
    uint64_t t0 = monoMs();
    CHECK_EQ(readOne(b, &in, 50), VEXO_RX_TIMEOUT);
    /* Both readings are rounded down to milliseconds, which cannot make a full wait of 50 ms look
       shorter. */
    CHECK(monoMs() - t0 >= 50);

    CHECK_EQ(vexohost_enable(b, 0x100, 0x10F), 0);
    CHECK_EQ(vexohost_enable(b, 0x105, 0x105), 0); /* already enabled: nothing to do */
    CHECK_EQ(vexohost_enable(b, 0x10F, 0x100), VEXO_BAD_RANGE);
    /* The range starts inside the 11-bit identifiers and ends beyond 0x7FF, so it is refused as a
       whole. */
    CHECK_EQ(vexohost_enable(b, 0x700, 0x900), VEXO_EINVAL);
    /* The first two frames lie just outside either end of 0x100 to 0x10F, and the third has an
       enabled number in the wrong format. The fourth is the one to arrive. Reading it first, with
       data byte 4, shows that the three before it were held back, without waiting for silence. */
    CHECK_EQ(writeOne(a, frame(0x0FF, 0, 1, 1)), 0);
    CHECK_EQ(writeOne(a, frame(0x110, 0, 1, 2)), 0);
    CHECK_EQ(writeOne(a, frame(0x105, 1, 1, 3)), 0); /* 29-bit: not enabled */
    CHECK_EQ(writeOne(a, frame(0x105, 0, 1, 4)), 0);
    CHECK_EQ(readOne(b, &in, 5000), 0);
    CHECK_EQ(in.id, 0x105);
    CHECK_EQ(in.data[0], 4);
    n = 1;
    /* With identifiers enabled an empty queue is a success with count 0, unlike the VEXO_NO_ID at
       the start. */
    CHECK_EQ(vexohost_take(b, &in, &n), 0);
    CHECK_EQ(n, 0);

    /* The raw I/O control goes through the same bookkeeping. */
    int32_t off[2] = {(int32_t)(0x100u | 0x80000000u), (int32_t)(0x10Fu | 0x80000000u)};
    /* Bit 31 on both ends of the range switches the identifiers off again. The 0x105 sent next
       must therefore not arrive, while the 29-bit frame after it does. */
    CHECK_EQ(vexohost_ioctl(b, VEXO_IOCTL_CHANGE_IDS, off), 0);
    CHECK_EQ(vexohost_enable(b, VEXOHOST_ID_ALL_EXT, VEXOHOST_ID_ALL_EXT), 0);
    CHECK_EQ(writeOne(a, frame(0x105, 0, 1, 5)), 0);
    CHECK_EQ(writeOne(a, frame(0x1ABCDEF, 1, 1, 6)), 0);
    CHECK_EQ(readOne(b, &in, 5000), 0);
    CHECK_EQ(in.id, 0x1ABCDEF);
    CHECK_EQ(in.flags, VEXOHOST_FRAME_EXT);
    /* A last short wait, in case the disabled 0x105 comes late. */
    CHECK_EQ(readOne(b, &in, 50), VEXO_RX_TIMEOUT);

    CHECK_EQ(vexohost_close(a), 0);
    CHECK_EQ(vexohost_close(b), 0);
}

/* Own frames come back marked once confirmed; another bus's frames on the
 * same net arrive unmarked. */
static void testOwnMessages(const char *config) {
    vexohost_bus *own = NULL, *other = NULL;
    /* Both buses are on net 1 and differ in this flag, so the two reads below show one frame from
       the sender's and from the receiver's side. */
    REQUIRE_EQ(vexohost_open_net(config, 1, VEXOHOST_OPEN_OWN_MESSAGES, 0, &own), 0);
    REQUIRE_EQ(vexohost_open_net(config, 1, 0, 0, &other), 0);
    CHECK_EQ(vexohost_enable(own, 0, 0x7FF), 0);
    CHECK_EQ(vexohost_enable(other, 0, 0x7FF), 0);
    vexohost_frame in;
    CHECK_EQ(writeOne(own, frame(0x211, 0, 2, 7)), 0);
    CHECK_EQ(readOne(own, &in, 5000), 0);
    CHECK_EQ(in.id, 0x211);
    /* Compares all flags: the frame must be marked as own and carry no other mark. */
    CHECK_EQ(in.flags, VEXOHOST_FRAME_OWN);
    CHECK_EQ(readOne(other, &in, 5000), 0); /* the other bus sees it as received */
    CHECK_EQ(in.id, 0x211);
    CHECK_EQ(in.flags, 0);

    CHECK_EQ(writeOne(other, frame(0x212, 0, 1, 8)), 0);
    CHECK_EQ(readOne(own, &in, 5000), 0);
    CHECK_EQ(in.id, 0x212);
    /* The mark depends on which bus sent the frame, not on the option: own asked for its own
       messages, and this one came from other. */
    CHECK_EQ(in.flags, 0);
    CHECK_EQ(vexohost_connected(own), 1);
    CHECK_EQ(vexohost_close(own), 0);
    CHECK_EQ(vexohost_close(other), 0);
}

/* Shared between the two threads without a lock: the reader writes result before it ends, and the
   test looks at it after the join. */
struct Waiter {
    vexohost_bus *bus;
    int result;
};

static void *readForever(void *arg) {
    struct Waiter *w = arg;
    vexohost_frame f;
    int32_t n = 1;
    /* The time-out of -1 waits without limit, so in this test just the shutdown can end the read. */
    w->result = vexohost_read(w->bus, &f, &n, -1);
    return NULL;
}

/* A shutdown from another thread ends a read that would wait forever. */
static void testShutdownEndsRead(const char *config) {
    vexohost_bus *b = NULL;
    REQUIRE_EQ(vexohost_open_net(config, 2, 0, 0, &b), 0);
    /* One identifier is enabled, but nothing in this test sends it, so no frame can end the read
       early. */
    CHECK_EQ(vexohost_enable(b, 0x7F0, 0x7F0), 0);
    /* The start value is no result the test accepts, so a result that was never written fails the
       check. */
    struct Waiter w = {b, -12345};
    pthread_t t;
    REQUIRE_EQ(pthread_create(&t, NULL, readForever, &w), 0);
    /* The shutdown ends the read whether it waits already or is about to. */
    struct timespec pause = {0, 20 * 1000 * 1000};
    /* Gives the new thread 20 ms to get into its read. */
    nanosleep(&pause, NULL);
    CHECK_EQ(vexohost_shutdown(b), 0);
    struct timespec until;
    /* pthread_timedjoin_np wants an absolute time on the real-time clock, so monoMs cannot serve
       here. The limit of 10 s turns a read that never ends into a failed test instead of a hanging
       one. */
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    int joined = pthread_timedjoin_np(t, NULL, &until);
    REQUIRE_EQ(joined, 0);
    /* Which code comes back depends on whether the read was waiting already. One begun after the
       shutdown gets VEXO_EBADFD, as the read below does. */
    CHECK(w.result == VEXO_CLOSED || w.result == VEXO_EBADFD);
    int32_t n = 1;
    vexohost_frame f;
    CHECK_EQ(vexohost_read(b, &f, &n, 10), VEXO_EBADFD);
    CHECK(vexohost_connected(b) < 0);
    /* A shutdown does not replace the close, which must still succeed afterwards. */
    CHECK_EQ(vexohost_close(b), 0);
}

/* Opening by address: the same address shares a net, another takes another. */
static void testGatewayByAddress(const Sim *sim) {
    /* A second gateway on another port of the same host: the port alone has to set the two apart. */
    Sim second = startSim(0);
    REQUIRE_EQ(second.pid > 0, 1);
    vexohost_bus *a = NULL, *b = NULL, *c = NULL;
    REQUIRE_EQ(vexohost_open_gateway("127.0.0.1", (uint16_t)sim->port, 0, 0, 0, &a), 0);
    REQUIRE_EQ(vexohost_open_gateway("127.0.0.1", (uint16_t)sim->port, 0, 0, 0, &b), 0);
    REQUIRE_EQ(vexohost_open_gateway("127.0.0.1", (uint16_t)second.port, 0, 0, 0, &c), 0);
    /* No particular numbers are expected, since the library assigns them; only same or different
       counts. */
    CHECK_EQ(vexohost_bus_net(a), vexohost_bus_net(b));
    CHECK(vexohost_bus_net(c) != vexohost_bus_net(a));
    CHECK_EQ(vexohost_enable(b, 0x333, 0x333), 0);
    CHECK_EQ(vexohost_enable(c, 0x333, 0x333), 0);
    CHECK_EQ(writeOne(a, frame(0x333, 0, 1, 9)), 0);
    vexohost_frame in;
    /* Reading on b first proves that the frame has been through the first gateway, so the short
       wait on c below starts late enough to mean something. */
    CHECK_EQ(readOne(b, &in, 5000), 0);
    CHECK_EQ(in.id, 0x333);
    CHECK_EQ(readOne(c, &in, 50), VEXO_RX_TIMEOUT); /* another gateway: nothing */
    vexohost_close(a);
    vexohost_close(b);
    vexohost_close(c);
    stopSim(&second);
}

/* The gateway goes away: the bus reports it, a read outlasts the outage
 * only as long as its time-out; the gateway comes back on its port and
 * frames flow again without reopening. */
static void testGatewayDroppedAndBack(Sim *sim, const char *config) {
    vexohost_bus *a = NULL, *b = NULL;
    REQUIRE_EQ(vexohost_open_net(config, 1, 0, 0, &a), 0);
    REQUIRE_EQ(vexohost_open_net(config, 2, 0, 0, &b), 0);
    CHECK_EQ(vexohost_enable(b, 0x444, 0x444), 0);
    /* Kept because the restart below overwrites *sim, and the configuration file names this very
       port. */
    int port = sim->port;
    stopSim(sim);
    /* The loss takes time to be noticed, so the codes below are checked only once the bus reports
       it. */
    CHECK(waitConnected(b, 0, 10000));
    vexohost_frame in;
    /* An outage has its own code, so callers can tell it from a quiet bus, which gives
       VEXO_RX_TIMEOUT. */
    CHECK_EQ(readOne(b, &in, 50), VEXO_NOT_CONNECTED);
    int32_t n = 1;
    CHECK_EQ(vexohost_take(b, &in, &n), VEXO_NOT_CONNECTED);
    *sim = startSim(port);
    /* A failed start returns port 0, which ends the test here. */
    REQUIRE_EQ(sim->port, port);
    /* Both nets have to be back, as a sends the frame and b receives it. */
    CHECK(waitConnected(a, 1, 10000));
    CHECK(waitConnected(b, 1, 10000));
    CHECK_EQ(writeOne(a, frame(0x444, 0, 3, 0x44)), 0);
    /* b enabled 0x444 before the outage and does not do so again, so the frame arrives only if
       enabled identifiers outlast a reconnect. */
    CHECK_EQ(readOne(b, &in, 5000), 0);
    CHECK_EQ(in.id, 0x444);
    CHECK_EQ(in.data[2], 0x46);
    vexohost_close(a);
    vexohost_close(b);
}

int main(void) {
    /* A write to a closed connection then returns an error instead of ending the program. Ignored
       signals stay ignored across exec, so the simulator also starts out that way and is not ended
       by writing to the pipe that startSim has closed. */
    signal(SIGPIPE, SIG_IGN);
    snprintf(tmpDir, sizeof tmpDir, "/tmp/vexohost_c_api_XXXXXX");
    /* Replaces the six X in place, so tmpDir holds the real name from here on. */
    if (!mkdtemp(tmpDir)) {
        perror("mkdtemp");
        return 1;
    }
    Sim sim = startSim(0);
    if (sim.pid <= 0)
        return 1;
    char config[256];
    snprintf(config, sizeof config, "%s/two_nets.conf", tmpDir);
    writeTwoNetConfig(config, sim.port);

    /* These tests take no configuration; the ones in the second table get the file that points at
       the running simulator. */
    struct {
        const char *name;
        void (*run)(void);
    } plain[] = {{"result texts", testResultTexts},
                 {"find config", testFindConfig},
                 {"open failures", testOpenFailures}};
    for (size_t i = 0; i < sizeof plain / sizeof plain[0]; ++i) {
        /* A test returns nothing; it has passed if the failure count is the same afterwards. */
        int before = failures;
        plain[i].run();
        printf("%s %s\n", failures == before ? "ok  " : "FAIL", plain[i].name);
    }
    struct {
        const char *name;
        void (*run)(const char *);
    } withConfig[] = {{"open errors", testOpenErrors},
                      {"both ways", testBothWays},
                      {"identifiers", testIdentifiers},
                      {"own messages", testOwnMessages},
                      {"shutdown ends read", testShutdownEndsRead}};
    for (size_t i = 0; i < sizeof withConfig / sizeof withConfig[0]; ++i) {
        int before = failures;
        withConfig[i].run(config);
        printf("%s %s\n", failures == before ? "ok  " : "FAIL", withConfig[i].name);
    }
    int before = failures;
    testGatewayByAddress(&sim);
    printf("%s gateway by address\n", failures == before ? "ok  " : "FAIL");
    before = failures;
    /* Gets the simulator by pointer because it stops this one and puts another in its place. It
       runs last, so no other test depends on the restart. */
    testGatewayDroppedAndBack(&sim, config);
    printf("%s gateway dropped and back\n", failures == before ? "ok  " : "FAIL");

    /* Stops the simulator the last test started. If that start failed, the pid is -1 and nothing
       happens. */
    stopSim(&sim);
    char cmd[128];
    /* The name consists of the fixed prefix and the characters mkdtemp chose, so the shell needs
       no quotes around it. */
    snprintf(cmd, sizeof cmd, "rm -rf %s", tmpDir);
    if (system(cmd) != 0)
        fprintf(stderr, "could not remove %s\n", tmpDir);
    printf("%s: %d check(s) failed\n", failures ? "FAILED" : "PASSED", failures);
    /* Not the count itself: an exit status keeps 8 bits, and 256 failures would look like success. */
    return failures ? 1 : 0;
}
