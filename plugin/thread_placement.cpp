// Where a gateway's threads run. Every thread of the plug-in is created
// with explicit attributes, never with its creator's: a first open made
// from a pinned real-time control loop would otherwise put the gateway's
// threads, and its timer thread, on that loop's core and policy. The
// default is the normal policy on the CPU set the process had when the
// plug-in was loaded; the registry's thread_* keys change it for the
// receive, transmit and keep-alive threads of a gateway, its timer_* keys
// for the gateway's timer thread (without them, it runs as the others).
//
// A setting the system refuses falls back, with one message on standard
// error per first open: a real-time policy without the privilege to the
// normal policy, a CPU list with no CPU the process may use to the set at
// load. The gateway then works as it would by default.
#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/cpu_list.h"
#include "plugin.h"

extern "C" int vornThreadCreateOn(VornThreadId *id, const ThreadAttr *attr, const VornCpuSet *cpus,
                                  VornThreadFunc fn, void *arg) __attribute__((weak));
extern "C" int vornTimerQueueCreate(const ThreadAttr *attr, const VornCpuSet *cpus)
    __attribute__((weak));
extern "C" int vornTimerQueuePlace(int queue, const ThreadAttr *attr, const VornCpuSet *cpus)
    __attribute__((weak));
extern "C" int vornTimerQueueRelease(int queue) __attribute__((weak));
extern "C" int getPeerValueFromRegistry(void *registry, uint32_t index, const char *key,
                                        char *value, int valueSize) __attribute__((weak));

namespace vexo {

namespace {

VornCpuSet gLoadCpus; // the main thread's CPUs when the plug-in was loaded

// What fell back since the gateway's last first open (bits), so that each
// refusal is told once.
enum Told : uint32_t { kToldPolicy = 1, kToldCpus = 2 };
uint32_t gTold[kGateways];

bool isEmpty(const VornCpuSet &s) {
    for (uint64_t w : s.bits)
        if (w)
            return false;
    return true;
}

const char *policyName(uint32_t policy) {
    switch (policy) {
    case VORN_THREAD_FIFO: return "fifo";
    case VORN_THREAD_RR: return "rr";
    default: return "normal";
    }
}

bool readValue(void *reg, int index, const char *key, char *out, int size) {
    return getPeerValueFromRegistry &&
           getPeerValueFromRegistry(reg, uint32_t(index), key, out, size) == VEXO_OK;
}

// One placement from the registry's keys with that prefix; false when the
// entry has none of them. A value the plug-in cannot read is told and keeps
// its default.
bool readOne(void *reg, int index, const GwConfig *c, const char *prefix, GwPlacement *p) {
    char key[32], value[256];
    bool any = false;
    std::snprintf(key, sizeof key, "%spolicy", prefix);
    if (readValue(reg, index, key, value, sizeof value)) {
        any = true;
        std::string_view v(value);
        if (v == "fifo")
            p->policy = VORN_THREAD_FIFO;
        else if (v == "rr")
            p->policy = VORN_THREAD_RR;
        else if (v == "normal")
            p->policy = VORN_THREAD_NORMAL;
        else
            std::fprintf(stderr, "vexoEthPlugin: net %d: %s \"%.32s\" is not normal, fifo or rr\n",
                         c->net, key, value);
    }
    std::snprintf(key, sizeof key, "%spriority", prefix);
    if (readValue(reg, index, key, value, sizeof value)) {
        any = true;
        char *end = nullptr;
        long n = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && n >= 0 && n <= 99)
            p->priority = uint32_t(n);
        else
            std::fprintf(stderr, "vexoEthPlugin: net %d: %s \"%.32s\" is not 0..99\n", c->net, key,
                         value);
    }
    std::snprintf(key, sizeof key, "%scpus", prefix);
    if (readValue(reg, index, key, value, sizeof value)) {
        any = true;
        if (value[0] != '\0' && !vorn_cpu_list::parse(value, &p->cpus)) {
            p->cpus = VornCpuSet{};
            std::fprintf(stderr, "vexoEthPlugin: net %d: %s \"%.32s\" is not a CPU list\n", c->net,
                         key, value);
        }
    }
    if (p->policy == VORN_THREAD_NORMAL)
        p->priority = 0;
    else if (p->priority == 0)
        p->priority = 1;
    return any;
}

ThreadAttr attrOf(const GwPlacement &p, const char *name) {
    // The normal policy's class 9 is nice 0.
    ThreadAttr a = {p.policy == VORN_THREAD_NORMAL ? VORN_PRIORITY_NORMAL : p.priority, p.policy,
                    65536, {}};
    std::strncpy(a.name, name, sizeof a.name - 1);
    return a;
}

const VornCpuSet *cpusOf(const GwPlacement &p) { return isEmpty(p.cpus) ? &gLoadCpus : &p.cpus; }

// Tells a refusal once per first open, says what runs instead, and returns
// the placement to try next; false when there is nothing left to give up.
bool fallBack(GwServer *gw, const char *whose, int err, GwPlacement *p) {
    uint32_t &told = gTold[gw - canEthGwSvr];
    if (err == EPERM && p->policy != VORN_THREAD_NORMAL) {
        if (!(told & kToldPolicy))
            std::fprintf(stderr,
                         "vexoEthPlugin: net %d: %s policy %s priority %u refused (%s); "
                         "they run with the normal policy\n",
                         gw->config.net, whose, policyName(p->policy), p->priority, std::strerror(err));
        told |= kToldPolicy;
        p->policy = VORN_THREAD_NORMAL;
        p->priority = 0;
        return true;
    }
    if (err == EINVAL && !isEmpty(p->cpus)) {
        if (!(told & kToldCpus))
            std::fprintf(stderr,
                         "vexoEthPlugin: net %d: %s CPU list refused (%s: no CPU of it is usable); "
                         "they run on the CPUs the process had at load\n",
                         gw->config.net, whose, std::strerror(err));
        told |= kToldCpus;
        p->cpus = VornCpuSet{};
        return true;
    }
    return false;
}

} // namespace

void noteLoadCpus() {
    gLoadCpus = VornCpuSet{};
    cpu_set_t set;
    if (sched_getaffinity(getpid(), sizeof set, &set) != 0 && sched_getaffinity(0, sizeof set, &set) != 0)
        return; // all zero: libvorn's own set at load
    for (int i = 0; i < CPU_SETSIZE && i <= int(vorn_cpu_list::kMaxCpu); ++i)
        if (CPU_ISSET(i, &set))
            gLoadCpus.bits[i / 64] |= uint64_t{1} << (i % 64);
}

void readPlacement(void *reg, int index, GwConfig *c) {
    c->threads = GwPlacement{};
    readOne(reg, index, c, "thread_", &c->threads);
    GwPlacement timer = GwPlacement{};
    c->timer = readOne(reg, index, c, "timer_", &timer) ? timer : c->threads;
}

int startPlacedThread(GwServer *gw, VornThreadId *id, const char *name, VornThreadFunc fn) {
    GwPlacement p = gw->config.threads;
    for (;;) {
        ThreadAttr attr = attrOf(p, name);
        errno = 0;
        int rc = vornThreadCreateOn ? vornThreadCreateOn(id, &attr, cpusOf(p), fn, gw)
                                    : vornThreadCreate(id, &attr, fn, gw);
        if (rc == 0)
            return VEXO_OK;
        int err = errno;
        if (!fallBack(gw, "the gateway's threads:", err, &p)) {
            errno = err;
            return -1;
        }
    }
}

int placeTimerQueue(GwServer *gw) {
    gTold[gw - canEthGwSvr] = 0; // a first open: tell each refusal again
    if (!vornTimerQueueCreate || !vornTimerQueuePlace)
        return VEXO_OK; // the default queue serves every gateway
    GwPlacement p = gw->config.timer;
    int32_t queue = atomicLoad(gw->life.timerQueue);
    for (;;) {
        ThreadAttr attr = attrOf(p, "tmThrd");
        int err;
        if (queue < 0) {
            errno = 0;
            int q = vornTimerQueueCreate(&attr, cpusOf(p));
            if (q >= 0) {
                atomicStore(gw->life.timerQueue, int32_t(q));
                return VEXO_OK;
            }
            err = errno;
        } else {
            err = vornTimerQueuePlace(queue, &attr, cpusOf(p));
            if (err == 0)
                return VEXO_OK;
        }
        // Without timer_* keys the timer thread runs as the others: the
        // refusal is then the gateway's threads', told once for them all.
        const bool asThreads = std::memcmp(&gw->config.timer, &gw->config.threads,
                                           sizeof gw->config.timer) == 0;
        if (fallBack(gw, asThreads ? "the gateway's threads:" : "its timer thread:", err, &p))
            continue;
        if (queue < 0) {
            // No queue of its own to be had (the platform's limit): its
            // timers share the default queue, which still works.
            std::fprintf(stderr,
                         "vexoEthPlugin: net %d: no timer thread of its own (%s); its time-outs "
                         "share the default timer thread\n",
                         gw->config.net, std::strerror(err));
            return VEXO_OK;
        }
        return err ? err : VEXO_ENOMEM;
    }
}

void releaseTimerQueue(GwServer *gw) {
    int32_t queue = atomicLoad(gw->life.timerQueue);
    if (queue >= 0 && vornTimerQueueRelease)
        vornTimerQueueRelease(queue);
    atomicStore(gw->life.timerQueue, int32_t(-1));
}

} // namespace vexo
