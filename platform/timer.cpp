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
 * One thread, started by the first create, runs every callback, one at a
 * time, in expiry order (equal expiries in the order they were armed). It
 * pops the due slot from the heap under the internal lock, notes it as the
 * running slot, releases the lock and only then calls the callback. The lock
 * is never held while a callback runs, because callbacks take the callers'
 * locks, and callers set and delete timers with those locks held.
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
 * Barrier: since one thread runs the callbacks in order, a caller that arms
 * a fresh timer with the shortest expiry and waits for its callback knows
 * that every callback that had started before has returned. The plug-in uses
 * this before it frees memory that a callback could still reach.
 *
 * The thread waits on a CLOCK_MONOTONIC condition until the earliest expiry.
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

namespace vorn_detail {
namespace {

constexpr unsigned kIndexBits = 17;
constexpr uint32_t kMaxTimers = 1u << kIndexBits; /* 131072 live timers */
constexpr unsigned kGenBits = 31 - kIndexBits;     /* ids stay positive ints */
constexpr uint32_t kGenMask = (1u << kGenBits) - 1;
constexpr uint32_t kChunkSize = 1024;
constexpr uint32_t kMaxChunks = kMaxTimers / kChunkSize;
constexpr uint32_t kNone = UINT32_MAX;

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
    SlotState state;
};

/* Everything below is guarded by `lock`, and is never freed: the timer
 * thread may still be running when static destructors run at exit. */
struct TimerTable {
    pthread_mutex_t lock;
    pthread_cond_t wake;
    bool started; /* `wake` initialised and the thread running */
    Slot *chunks[kMaxChunks];
    uint32_t slotCount;
    uint32_t *heap; /* slot indices; capacity == slotCount */
    uint32_t heapSize;
    uint32_t freeHead;
    uint32_t freeTail;
    uint64_t nextSeq;
    uint32_t running; /* slot whose callback runs, or kNone */
    /* Deadline the thread sleeps to: UINT64_MAX when idle, 0 while it is
     * awake (it looks at the heap again before sleeping). */
    uint64_t sleepDeadline;
};

constinit TimerTable table = {
    PTHREAD_MUTEX_INITIALIZER, {}, false, {}, 0, nullptr, 0, kNone, kNone, 0, kNone, 0,
};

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

void heapPlace(uint32_t pos, uint32_t idx)
{
    table.heap[pos] = idx;
    slotAt(idx).heapPos = pos;
}

void siftUp(uint32_t pos)
{
    uint32_t idx = table.heap[pos];
    while (pos > 0) {
        uint32_t parent = (pos - 1) / 2;
        if (!earlier(idx, table.heap[parent]))
            break;
        heapPlace(pos, table.heap[parent]);
        pos = parent;
    }
    heapPlace(pos, idx);
}

void siftDown(uint32_t pos)
{
    uint32_t idx = table.heap[pos];
    for (;;) {
        uint32_t child = 2 * pos + 1;
        if (child >= table.heapSize)
            break;
        if (child + 1 < table.heapSize && earlier(table.heap[child + 1], table.heap[child]))
            ++child;
        if (!earlier(table.heap[child], idx))
            break;
        heapPlace(pos, table.heap[child]);
        pos = child;
    }
    heapPlace(pos, idx);
}

void heapPush(uint32_t idx)
{
    uint32_t pos = table.heapSize++;
    heapPlace(pos, idx);
    siftUp(pos);
}

void heapRemove(uint32_t idx)
{
    Slot &s = slotAt(idx);
    uint32_t pos = s.heapPos;
    s.heapPos = kNone;
    uint32_t last = table.heap[--table.heapSize];
    if (pos == table.heapSize)
        return;
    heapPlace(pos, last);
    if (pos > 0 && earlier(last, table.heap[(pos - 1) / 2]))
        siftUp(pos);
    else
        siftDown(pos);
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
    void *heap = realloc(table.heap, newCount * sizeof(uint32_t));
    if (heap == nullptr)
        return ENOMEM;
    table.heap = static_cast<uint32_t *>(heap);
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

/* --- the timer thread --------------------------------------------------- */

void waitUntil(uint64_t deadline)
{
    table.sleepDeadline = deadline;
    if (deadline == UINT64_MAX) {
        pthread_cond_wait(&table.wake, &table.lock);
    } else {
        struct timespec ts = toTimespec(deadline);
        pthread_cond_timedwait(&table.wake, &table.lock, &ts);
    }
    table.sleepDeadline = 0;
}

int timerThread(void *)
{
    /* Process signals belong to the application's threads. */
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    pthread_mutex_lock(&table.lock);
    for (;;) {
        if (table.heapSize == 0) {
            waitUntil(UINT64_MAX);
            continue;
        }
        uint32_t idx = table.heap[0];
        Slot &s = slotAt(idx);
        uint64_t now = monoNow();
        if (s.expiry > now) {
            waitUntil(s.expiry);
            continue;
        }
        heapRemove(idx);
        if (s.repeat != 0) {
            uint64_t next = addNs(s.expiry, s.repeat);
            s.expiry = next > now ? next : addNs(now, s.repeat); /* skip missed periods */
            s.seq = table.nextSeq++;
            heapPush(idx);
        }
        VornTimerCallback cb = s.cb;
        void *arg = s.arg;
        int id = makeId(idx, s);
        table.running = idx;
        pthread_mutex_unlock(&table.lock);

        cb(id, arg);

        pthread_mutex_lock(&table.lock);
        table.running = kNone;
        if (s.state == SlotState::Zombie)
            freeSlot(idx);
    }
    return 0;
}

/* Called with the lock held; 0 or an errno value. */
int startThread()
{
    pthread_condattr_t ca;
    if (pthread_condattr_init(&ca) != 0)
        return EAGAIN;
    int rc = pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(&table.wake, &ca);
    pthread_condattr_destroy(&ca);
    if (rc != 0)
        return EAGAIN;
    ThreadAttr attr = {};
    strcpy(attr.name, "vornTimer");
    VornThreadId tid;
    if (vornThreadCreate(&tid, &attr, timerThread, nullptr) != 0) {
        pthread_cond_destroy(&table.wake);
        return EAGAIN;
    }
    table.started = true;
    return 0;
}

} // namespace
} // namespace vorn_detail

using namespace vorn_detail;

extern "C" {

int vornTimerCreate(VornTimerCallback cb, void *arg)
{
    if (cb == nullptr) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&table.lock);
    int rc = 0;
    if (!table.started)
        rc = startThread();
    if (rc == 0 && table.freeHead == kNone)
        rc = growTable();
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
    int id = makeId(idx, s);
    pthread_mutex_unlock(&table.lock);
    return id;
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
    bool armed = s->heapPos != kNone;
    if (old != nullptr) {
        /* A due timer not yet run still counts as armed: report 1 ns left. */
        old->first = armed ? (s->expiry > now ? s->expiry - now : 1) : 0;
        old->repeat = armed ? s->repeat : 0;
    }
    if (armed)
        heapRemove(idx);
    if (want.first != 0 || want.repeat != 0) {
        s->expiry = addNs(now, want.first != 0 ? want.first : want.repeat);
        s->repeat = want.repeat;
        s->seq = table.nextSeq++;
        heapPush(idx);
        if (s->expiry < table.sleepDeadline) {
            table.sleepDeadline = 0; /* one wake-up per sleep is enough */
            pthread_cond_signal(&table.wake);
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
    if (s->heapPos != kNone)
        heapRemove(idx);
    ++s->gen; /* every id handed out so far is stale from here on */
    if (idx == table.running)
        s->state = SlotState::Zombie;
    else
        freeSlot(idx);
    pthread_mutex_unlock(&table.lock);
    return 0;
}

} // extern "C"
