/* One-shot timers, run by the library's own timer thread.
 *
 * Design
 *
 * All timers live in one slot table. A slot holds the callback, its argument,
 * the expiry, a generation and its position in a binary min-heap of armed
 * slots ordered by (expiry, arming sequence). The table grows only in
 * vornTimerCreate, a chunk of slots at a time (chunks never move), and the
 * heap array is grown there to the table's size, so vornTimerSet and
 * vornTimerDelete never allocate: they take the internal lock, read the
 * clock, do O(log n) heap work and return.
 *
 * Queues. Every timer belongs to one queue: a heap and a thread of its own.
 * Queue 0 is started by the first vornTimerCreate; others by
 * vornTimerQueueCreate, each with the placement its creator gives. A queue's
 * thread runs that queue's callbacks, one at a time, in expiry order (equal
 * expiries in the order they were armed). It pops the due slot from its
 * heap under the internal lock, notes it as its running slot, releases the
 * lock and only then calls the callback. The lock is never held while a
 * callback runs, because callbacks take the callers' locks, and callers set
 * and delete timers with those locks held. A callback that blocks on such a
 * lock holds back only the callbacks of its own queue: that is what queues
 * are for (a user gives each gateway its own, so that one gateway's
 * time-outs never wait on another's lock). Queues live as long as the
 * process; their threads never end.
 *
 * Deletion and disarming never wait for a running callback; a caller may
 * hold a lock that the callback is blocked on. What they guarantee instead:
 *  - Once vornTimerSet(disarm) or vornTimerDelete has returned, the timer's
 *    callback does not start again (until re-armed): a callback starts only
 *    after its slot was popped from the heap under the lock, and disarm and
 *    delete take it out of the heap under the same lock. A callback that had
 *    already started runs to its end.
 *  - Memory is never used after it is given back: a slot deleted while its
 *    callback runs becomes a zombie and returns to the free list only when
 *    the callback has returned. Ids carry the slot's generation, which every
 *    delete advances, so a stale id is refused with EINVAL and never reaches
 *    a slot that was handed out again. Freed slots are reused oldest first,
 *    which makes a generation wrap on one slot take very long.
 *  - Set and delete may be called from any thread, including from inside a
 *    callback (its own timer's or another's).
 *
 * Barrier: since one thread runs a queue's callbacks in order, a caller that
 * arms a fresh timer of that queue with the shortest expiry and waits for
 * its callback knows that every callback of the queue that had started
 * before has returned. The plug-in uses
 * this before it frees memory that a callback could still reach.
 *
 * Each thread waits on its queue's CLOCK_MONOTONIC condition until the
 * earliest expiry of its heap.
 * A set signals it only when the new expiry is earlier than the deadline the
 * thread sleeps to; a disarm never does (the thread wakes, finds nothing due
 * and sleeps again).
 *
 * `flags` of vornTimerSet is ignored (expiries are always relative). A spec
 * with `first` 0 and `repeat` non-zero arms the first expiry after `repeat`.
 * A repeating timer is re-armed before its callback runs, so a disarm from
 * inside the callback stops it. */
#include "platform/vorn.h"
#include "platform/vorn_private.h"

#include <errno.h>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vorn_detail {
namespace {

constexpr unsigned kIndexBits = 17;
constexpr uint32_t kMaxTimers = 1u << kIndexBits; /* 131072 live timers */
constexpr unsigned kGenBits = 31 - kIndexBits;     /* ids stay positive ints */
constexpr uint32_t kGenMask = (1u << kGenBits) - 1;
constexpr uint32_t kChunkSize = 1024;
constexpr uint32_t kMaxChunks = kMaxTimers / kChunkSize;
constexpr uint32_t kNone = UINT32_MAX;
constexpr uint32_t kMaxQueues = 32; /* a gateway's each, and the default */

enum class SlotState : uint8_t {
    Free,
    Live,
    Zombie, /* deleted while its callback runs; freed when it returns */
};

struct Slot {
    VornTimerCallback cb;
    void *arg;
    uint64_t expiry;
    uint64_t repeat;
    uint64_t seq;     /* arming order, breaks ties between equal expiries */
    uint32_t heapPos; /* kNone while not armed */
    uint32_t gen;
    uint32_t nextFree;
    uint32_t queue;
    SlotState state;
};

/* One timer thread and its heap. */
struct Queue {
    pthread_cond_t wake;
    bool started; /* `wake` initialised and the thread running */
    bool inUse;   /* handed out by vornTimerQueueCreate and not released */
    pthread_t thread;
    pid_t tid;         /* the thread's kernel id once it runs, else 0 */
    uint32_t *heap;    /* slot indices */
    uint32_t heapSize;
    uint32_t heapCap;  /* never below `timers`, so arming never allocates */
    uint32_t timers;   /* live timers of the queue */
    uint32_t running;  /* slot whose callback runs, or kNone */
    /* Deadline the thread sleeps to: UINT64_MAX when idle, 0 while it is
     * awake (it looks at the heap again before sleeping). */
    uint64_t sleepDeadline;
};

/* Everything below is guarded by `lock`, and is never freed: the timer
 * thread may still be running when static destructors run at exit. */
struct TimerTable {
    pthread_mutex_t lock;
    Slot *chunks[kMaxChunks];
    uint32_t slotCount;
    uint32_t freeHead;
    uint32_t freeTail;
    uint64_t nextSeq;
    uint32_t queueCount; /* queues 0..queueCount-1 exist (0 always counts) */
    Queue queues[kMaxQueues];
};

constinit TimerTable table = {
    PTHREAD_MUTEX_INITIALIZER, {}, 0, kNone, kNone, 0, 1, {},
};

/* The table's lock is held for a few hundred nanoseconds by every set and
 * delete, from application threads too: it inherits priority like the
 * library's mutexes, so that a timer thread at a real-time priority lends
 * it to a caller preempted while holding it. Made so at the library's load,
 * before any use. */
__attribute__((constructor)) void inheritOnTableLock()
{
    pthread_mutexattr_t ma;
    if (pthread_mutexattr_init(&ma) != 0)
        return;
    if (pthread_mutexattr_setprotocol(&ma, PTHREAD_PRIO_INHERIT) == 0 &&
        pthread_mutex_destroy(&table.lock) == 0 && pthread_mutex_init(&table.lock, &ma) != 0)
        pthread_mutex_init(&table.lock, nullptr);
    pthread_mutexattr_destroy(&ma);
}

Slot &slotAt(uint32_t idx)
{
    return table.chunks[idx / kChunkSize][idx % kChunkSize];
}

int makeId(uint32_t idx, const Slot &s)
{
    return static_cast<int>(((s.gen & kGenMask) << kIndexBits) | idx);
}

/* The slot of a live timer id, or nullptr. */
Slot *lookup(int id, uint32_t *idxOut)
{
    if (id < 0)
        return nullptr;
    uint32_t idx = static_cast<uint32_t>(id) & (kMaxTimers - 1);
    uint32_t gen = static_cast<uint32_t>(id) >> kIndexBits;
    if (idx >= table.slotCount)
        return nullptr;
    Slot &s = slotAt(idx);
    if (s.state != SlotState::Live || (s.gen & kGenMask) != gen)
        return nullptr;
    *idxOut = idx;
    return &s;
}

/* --- intrusive binary min-heap over slot indices ------------------------ */

bool earlier(uint32_t a, uint32_t b)
{
    const Slot &sa = slotAt(a);
    const Slot &sb = slotAt(b);
    if (sa.expiry != sb.expiry)
        return sa.expiry < sb.expiry;
    return sa.seq < sb.seq;
}

void heapPlace(Queue &q, uint32_t pos, uint32_t idx)
{
    q.heap[pos] = idx;
    slotAt(idx).heapPos = pos;
}

void siftUp(Queue &q, uint32_t pos)
{
    uint32_t idx = q.heap[pos];
    while (pos > 0) {
        uint32_t parent = (pos - 1) / 2;
        if (!earlier(idx, q.heap[parent]))
            break;
        heapPlace(q, pos, q.heap[parent]);
        pos = parent;
    }
    heapPlace(q, pos, idx);
}

void siftDown(Queue &q, uint32_t pos)
{
    uint32_t idx = q.heap[pos];
    for (;;) {
        uint32_t child = 2 * pos + 1;
        if (child >= q.heapSize)
            break;
        if (child + 1 < q.heapSize && earlier(q.heap[child + 1], q.heap[child]))
            ++child;
        if (!earlier(q.heap[child], idx))
            break;
        heapPlace(q, pos, q.heap[child]);
        pos = child;
    }
    heapPlace(q, pos, idx);
}

void heapPush(Queue &q, uint32_t idx)
{
    uint32_t pos = q.heapSize++;
    heapPlace(q, pos, idx);
    siftUp(q, pos);
}

void heapRemove(Queue &q, uint32_t idx)
{
    Slot &s = slotAt(idx);
    uint32_t pos = s.heapPos;
    s.heapPos = kNone;
    uint32_t last = q.heap[--q.heapSize];
    if (pos == q.heapSize)
        return;
    heapPlace(q, pos, last);
    if (pos > 0 && earlier(last, q.heap[(pos - 1) / 2]))
        siftUp(q, pos);
    else
        siftDown(q, pos);
}

/* --- slot table --------------------------------------------------------- */

void freeSlot(uint32_t idx)
{
    Slot &s = slotAt(idx);
    s.state = SlotState::Free;
    s.cb = nullptr;
    s.arg = nullptr;
    s.nextFree = kNone;
    if (table.freeTail == kNone)
        table.freeHead = idx;
    else
        slotAt(table.freeTail).nextFree = idx;
    table.freeTail = idx;
}

/* Adds a chunk of free slots; 0 or an errno value. */
int growTable()
{
    if (table.slotCount >= kMaxTimers)
        return EAGAIN;
    uint32_t newCount = table.slotCount + kChunkSize;
    Slot *chunk = new (std::nothrow) Slot[kChunkSize];
    if (chunk == nullptr)
        return ENOMEM;
    table.chunks[table.slotCount / kChunkSize] = chunk;
    uint32_t first = table.slotCount;
    table.slotCount = newCount;
    for (uint32_t i = 0; i < kChunkSize; ++i) {
        Slot &s = chunk[i];
        s.heapPos = kNone;
        s.gen = 0;
        freeSlot(first + i);
    }
    return 0;
}

/* Room in q's heap for one more timer; 0 or an errno value. */
int reserveHeap(Queue &q)
{
    if (q.timers < q.heapCap)
        return 0;
    uint32_t cap = q.heapCap + kChunkSize;
    void *heap = realloc(q.heap, cap * sizeof(uint32_t));
    if (heap == nullptr)
        return ENOMEM;
    q.heap = static_cast<uint32_t *>(heap);
    q.heapCap = cap;
    return 0;
}

/* --- the timer threads -------------------------------------------------- */

void waitUntil(Queue &q, uint64_t deadline)
{
    q.sleepDeadline = deadline;
    if (deadline == UINT64_MAX) {
        pthread_cond_wait(&q.wake, &table.lock);
    } else {
        struct timespec ts = toTimespec(deadline);
        pthread_cond_timedwait(&q.wake, &table.lock, &ts);
    }
    q.sleepDeadline = 0;
}

int timerThread(void *arg)
{
    Queue &q = *static_cast<Queue *>(arg);
    /* Process signals belong to the application's threads. */
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    pthread_mutex_lock(&table.lock);
    q.tid = static_cast<pid_t>(syscall(SYS_gettid));
    for (;;) {
        if (q.heapSize == 0) {
            waitUntil(q, UINT64_MAX);
            continue;
        }
        uint32_t idx = q.heap[0];
        Slot &s = slotAt(idx);
        uint64_t now = monoNow();
        if (s.expiry > now) {
            waitUntil(q, s.expiry);
            continue;
        }
        heapRemove(q, idx);
        if (s.repeat != 0) {
            uint64_t next = addNs(s.expiry, s.repeat);
            s.expiry = next > now ? next : addNs(now, s.repeat); /* skip missed periods */
            s.seq = table.nextSeq++;
            heapPush(q, idx);
        }
        VornTimerCallback cb = s.cb;
        void *cbArg = s.arg;
        int id = makeId(idx, s);
        q.running = idx;
        pthread_mutex_unlock(&table.lock);

        cb(id, cbArg);

        pthread_mutex_lock(&table.lock);
        q.running = kNone;
        if (s.state == SlotState::Zombie)
            freeSlot(idx);
    }
    return 0;
}

/* Starts queue q's thread; called with the lock held; 0 or an errno value
 * (EPERM, EINVAL: the placement was refused). */
int startQueue(Queue &q, const ThreadAttr *attr, const VornCpuSet *cpus)
{
    pthread_condattr_t ca;
    if (pthread_condattr_init(&ca) != 0)
        return EAGAIN;
    int rc = pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(&q.wake, &ca);
    pthread_condattr_destroy(&ca);
    if (rc != 0)
        return EAGAIN;
    ThreadAttr named = {VORN_PRIORITY_NORMAL, VORN_THREAD_NORMAL, 0, {}};
    if (attr != nullptr)
        named = *attr;
    if (named.name[0] == '\0')
        strcpy(named.name, "vornTimer");
    q.running = kNone;
    q.tid = 0;
    rc = createThread(&q.thread, &named, cpus, timerThread, &q);
    if (rc != 0) {
        pthread_cond_destroy(&q.wake);
        return rc;
    }
    q.started = true;
    return 0;
}

/* A timer of queue `queue`; the id, or -1 with errno. */
int createOn(uint32_t queue, VornTimerCallback cb, void *arg)
{
    if (cb == nullptr || queue >= kMaxQueues) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&table.lock);
    Queue &q = table.queues[queue];
    int rc = 0;
    if (queue >= table.queueCount)
        rc = EINVAL;
    if (rc == 0 && !q.started)
        rc = startQueue(q, nullptr, nullptr) != 0 ? EAGAIN : 0;
    if (rc == 0 && table.freeHead == kNone)
        rc = growTable();
    if (rc == 0)
        rc = reserveHeap(q);
    if (rc != 0) {
        pthread_mutex_unlock(&table.lock);
        errno = rc;
        return -1;
    }
    uint32_t idx = table.freeHead;
    Slot &s = slotAt(idx);
    table.freeHead = s.nextFree;
    if (table.freeHead == kNone)
        table.freeTail = kNone;
    s.nextFree = kNone;
    s.state = SlotState::Live;
    s.cb = cb;
    s.arg = arg;
    s.expiry = 0;
    s.repeat = 0;
    s.heapPos = kNone;
    s.queue = queue;
    ++q.timers;
    int id = makeId(idx, s);
    pthread_mutex_unlock(&table.lock);
    return id;
}

} // namespace
} // namespace vorn_detail

using namespace vorn_detail;

extern "C" {

int vornTimerCreate(VornTimerCallback cb, void *arg)
{
    return createOn(0, cb, arg);
}

int vornTimerCreateOn(int queue, VornTimerCallback cb, void *arg)
{
    if (queue < 0) {
        errno = EINVAL;
        return -1;
    }
    return createOn(static_cast<uint32_t>(queue), cb, arg);
}

int vornTimerQueueCreate(const ThreadAttr *attr, const VornCpuSet *cpus)
{
    pthread_mutex_lock(&table.lock);
    /* A released queue first: its thread is placed anew. */
    uint32_t n = 1;
    while (n < table.queueCount && table.queues[n].inUse)
        ++n;
    int rc = 0;
    if (n < table.queueCount) {
        Queue &q = table.queues[n];
        rc = placeRunningThread(q.thread, q.tid, attr, cpus);
        if (rc == 0 && attr != nullptr && attr->name[0] != '\0') {
            char name[16];
            strncpy(name, attr->name, sizeof name - 1);
            name[sizeof name - 1] = '\0';
            pthread_setname_np(q.thread, name);
        }
    } else if (n < kMaxQueues) {
        rc = startQueue(table.queues[n], attr, cpus);
        if (rc == 0)
            ++table.queueCount;
    } else {
        rc = EAGAIN;
    }
    if (rc == 0)
        table.queues[n].inUse = true;
    pthread_mutex_unlock(&table.lock);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return static_cast<int>(n);
}

int vornTimerQueueRelease(int queue)
{
    pthread_mutex_lock(&table.lock);
    int rc = EINVAL;
    if (queue > 0 && static_cast<uint32_t>(queue) < table.queueCount &&
        table.queues[queue].inUse) {
        table.queues[queue].inUse = false;
        pthread_setname_np(table.queues[queue].thread, "vornIdle"); /* no one's now */
        rc = 0;
    }
    pthread_mutex_unlock(&table.lock);
    return rc;
}

int vornTimerQueuePlace(int queue, const ThreadAttr *attr, const VornCpuSet *cpus)
{
    pthread_mutex_lock(&table.lock);
    bool known = queue >= 0 && static_cast<uint32_t>(queue) < table.queueCount &&
                 table.queues[queue].started && (queue == 0 || table.queues[queue].inUse);
    pthread_t thread = known ? table.queues[queue].thread : pthread_t{};
    pid_t tid = known ? table.queues[queue].tid : 0;
    pthread_mutex_unlock(&table.lock);
    if (!known)
        return EINVAL;
    return placeRunningThread(thread, tid, attr, cpus);
}

int vornTimerSet(int id, int flags, const VornTimerSpec *spec, VornTimerSpec *old)
{
    (void)flags;
    if (spec == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const VornTimerSpec want = *spec; /* `old` may be the same record */
    uint64_t now = monoNow();
    pthread_mutex_lock(&table.lock);
    uint32_t idx;
    Slot *s = lookup(id, &idx);
    if (s == nullptr) {
        pthread_mutex_unlock(&table.lock);
        errno = EINVAL;
        return -1;
    }
    Queue &q = table.queues[s->queue];
    bool armed = s->heapPos != kNone;
    if (old != nullptr) {
        /* A due timer not yet run still counts as armed: report 1 ns left. */
        old->first = armed ? (s->expiry > now ? s->expiry - now : 1) : 0;
        old->repeat = armed ? s->repeat : 0;
    }
    if (armed)
        heapRemove(q, idx);
    if (want.first != 0 || want.repeat != 0) {
        s->expiry = addNs(now, want.first != 0 ? want.first : want.repeat);
        s->repeat = want.repeat;
        s->seq = table.nextSeq++;
        heapPush(q, idx);
        if (s->expiry < q.sleepDeadline) {
            q.sleepDeadline = 0; /* one wake-up per sleep is enough */
            pthread_cond_signal(&q.wake);
        }
    }
    pthread_mutex_unlock(&table.lock);
    return 0;
}

int vornTimerDelete(int id)
{
    pthread_mutex_lock(&table.lock);
    uint32_t idx;
    Slot *s = lookup(id, &idx);
    if (s == nullptr) {
        pthread_mutex_unlock(&table.lock);
        errno = EINVAL;
        return -1;
    }
    Queue &q = table.queues[s->queue];
    if (s->heapPos != kNone)
        heapRemove(q, idx);
    --q.timers;
    ++s->gen; /* every id handed out so far is stale from here on */
    if (idx == q.running)
        s->state = SlotState::Zombie;
    else
        freeSlot(idx);
    pthread_mutex_unlock(&table.lock);
    return 0;
}

} // extern "C"
