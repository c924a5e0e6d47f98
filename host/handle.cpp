// The plug-in loader and the handle objects: what a driver library does
// around the plug-in's open and its function table.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "vexohost/host.h"

namespace vexohost {
namespace {

// Asks the loader which object holds resultName, a function of this library, and so gets the
// library's own file. Empty when the loader cannot tell.
std::string selfPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&resultName), &info) == 0 || !info.dli_fname)
        return {};
    return info.dli_fname;
}

std::string dlerrorText() {
    const char *e = dlerror();
    return e ? e : "unknown dynamic loader error";
}

void setError(std::string *error, const std::string &text) {
    if (error)
        *error = text;
}

} // namespace

// --- Host -------------------------------------------------------------------

Host::~Host() { unload(OpenHandles::Close); }

// "/opt/lib/libvexohost.so" gives "/opt/lib". A path without a slash gives ".", and one whose only
// slash is the first gives "/" rather than an empty string.
std::string Host::libraryDirectory() {
    std::string path = selfPath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<std::string> Host::defaultPluginPaths() {
    std::string dir = libraryDirectory();
    return {dir + "/" + kPluginFileName, dir + "/vexocan/" + kPluginFileName};
}

bool Host::load(std::string *error) {
    std::vector<std::string> paths = defaultPluginPaths();
    // The first path that exists decides: if loading it fails, that error is returned and the
    // second path is not tried.
    for (const std::string &p : paths)
        if (::access(p.c_str(), F_OK) == 0)
            return loadFrom(p, error);
    std::string text = std::string(kPluginFileName) + " not found; tried";
    for (const std::string &p : paths)
        text += " " + p;
    setError(error, text);
    return false;
}

bool Host::loadFrom(const std::string &path, std::string *error) {
    if (lib_) {
        setError(error, "a plug-in is already loaded from " + path_);
        return false;
    }
    // The plug-in leaves the registry functions undefined and finds them in
    // the global scope. That holds when libvexohost came in as a dependency
    // of the executable; promote it in case it was itself loaded locally.
    // The reference this takes is kept on purpose.
    std::string self = selfPath();
    if (!self.empty())
        dlopen(self.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);

    // Reading dlerror clears it, so the text fetched after a failure belongs to that failure.
    dlerror();
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        setError(error, "cannot load " + path + ": " + dlerrorText());
        return false;
    }
    dlerror();
    void *open = dlsym(lib, "canOpenPlugin");
    if (!open) {
        setError(error, path + " does not export canOpenPlugin: " + dlerrorText());
        dlclose(lib);
        return false;
    }
    // Set only once the entry point is found, so a failed dlopen or dlsym leaves the host unloaded
    // and ready for another attempt.
    lib_ = lib;
    open_ = reinterpret_cast<CanOpenFn>(open);
    path_ = path;
    return true;
}

void Host::unload(OpenHandles what) {
    if (!lib_)
        return;
    // Works on a copy taken under the lock: a successful close ends in detach, which takes mutex_
    // and erases from handles_, so the loop can neither hold the lock nor walk the set itself.
    std::vector<Handle *> open;
    {
        std::lock_guard lock(mutex_);
        open.assign(handles_.begin(), handles_.end());
    }
    for (Handle *h : open) {
        if (what == OpenHandles::Close)
            h->close();
        // Whatever the close answered, nothing may call into the library
        // once it is gone.
        h->abandon();
    }
    {
        // Drops the handles whose close failed or was not asked for; once abandoned, they no
        // longer detach themselves.
        std::lock_guard lock(mutex_);
        handles_.clear();
    }
    dlclose(lib_);
    lib_ = nullptr;
    open_ = nullptr;
    path_.clear();
}

void *Host::symbol(const char *name) const {
    return lib_ ? dlsym(lib_, name) : nullptr;
}

std::string Host::openFailureReason(int32_t net) const {
    auto reason = reinterpret_cast<CanOpenFailureReasonFn>(symbol(VEXO_OPEN_FAILURE_REASON));
    if (!reason)
        return {};
    char text[256];
    int32_t n = reason(net, text, int32_t(sizeof text));
    return n > 0 ? std::string(text) : std::string();
}

size_t Host::openHandles() const {
    std::lock_guard lock(mutex_);
    return handles_.size();
}

void Host::attach(Handle *h) {
    std::lock_guard lock(mutex_);
    handles_.insert(h);
}

// May run twice for one handle, from a successful close and again from the destructor; erasing an
// absent pointer does nothing.
void Host::detach(Handle *h) {
    std::lock_guard lock(mutex_);
    handles_.erase(h);
}

// --- Handle -----------------------------------------------------------------

Handle::Handle(Host &host) : host_(&host), rec_(new HostHandle{}) {}

Handle::~Handle() {
    if (open_.load() && !abandoned_.load() && close() != VEXO_OK) {
        // The plug-in still holds the record in a slot; freeing it would let
        // its threads write into freed memory.
        host_->detach(this);
        return;
    }
    if (!abandoned_.load())
        host_->detach(this);
    delete rec_;
}

bool Handle::isOpen() const { return open_.load() && !abandoned_.load(); }

const CanVtable *Handle::table() const {
    return abandoned_.load() ? nullptr : rec_->fnTable;
}

// abandoned_ is tested first because an abandoned handle may outlive its host; host_ is then not
// touched.
const CanVtable *Handle::callable() const {
    if (abandoned_.load() || !host_->loaded())
        return nullptr;
    return rec_->fnTable;
}

void Handle::abandon() { abandoned_.store(true); }

int Handle::open(int32_t net, uint32_t mode, int32_t txQueueSize, int32_t rxQueueSize,
                 int64_t txTimeoutMs, int64_t rxTimeoutMs) {
    if (open_.load())
        return VEXO_EINVAL;
    CanOpenFn fn = host_->openFunction();
    if (!fn)
        return kPluginNotLoaded;
    // The record is wiped before each open, since an earlier one may have left its table in it;
    // the magic has to follow the wipe and precede the call. Clearing abandoned_ lets a handle
    // that unload closed be opened again after a reload.
    std::memset(rec_, 0, sizeof *rec_);
    abandoned_.store(false);
    rec_->magic = VEXO_HANDLE_MAGIC;
    int rc = fn(net, mode, txQueueSize, rxQueueSize, txTimeoutMs, rxTimeoutMs, rec_);
    if (rc == VEXO_OK) {
        open_.store(true);
        host_->attach(this);
    }
    return rc;
}

int Handle::close() {
    const CanVtable *t = callable();
    if (!t)
        return VEXO_EBADFD;
    if (!t->close)
        return kNoEntryPoint;
    int rc = t->close(rec_);
    // A failed close leaves open_ set, so it can be tried again. The exchange lets just one of two
    // concurrent closes that both got VEXO_OK free the info.
    if (rc == VEXO_OK && open_.exchange(false)) {
        // The close leaves the PluginInfo to its owner, the host.
        std::free(rec_->info);
        rec_->info = nullptr;
        host_->detach(this);
    }
    return rc;
}

// The macro is a whole function body: it declares t and returns. Each wrapper thus answers
// VEXO_EBADFD without a usable table and kNoEntryPoint for a null entry, and otherwise passes on
// the plug-in's own result.
#define VEXOHOST_CALL(entry, ...)                 \
    const CanVtable *t = callable();              \
    if (!t)                                       \
        return VEXO_EBADFD;                       \
    if (!t->entry)                                \
        return kNoEntryPoint;                     \
    return t->entry(rec_, __VA_ARGS__)

int Handle::take(CanMsg *msgs, int32_t *count) { VEXOHOST_CALL(take, msgs, count); }
int Handle::read(CanMsg *msgs, int32_t *count, void *overlapped) {
    VEXOHOST_CALL(read, msgs, count, overlapped);
}
int Handle::send(CanMsg *msgs, int32_t *count) { VEXOHOST_CALL(send, msgs, count); }
int Handle::write(CanMsg *msgs, int32_t *count, void *overlapped) {
    VEXOHOST_CALL(write, msgs, count, overlapped);
}
int Handle::status(CanStatus *status) { VEXOHOST_CALL(status, status); }
int Handle::ioctl(uint32_t code, void *arg) { VEXOHOST_CALL(ioctl, code, arg); }
int Handle::takeT(CanMsgT *msgs, int32_t *count) { VEXOHOST_CALL(takeT, msgs, count); }
int Handle::readT(CanMsgT *msgs, int32_t *count, void *overlapped) {
    VEXOHOST_CALL(readT, msgs, count, overlapped);
}

#undef VEXOHOST_CALL

// Calls a table entry by number with three untyped arguments. 1, 10, 11 and 12 are named entries;
// from 13 on the number indexes notImplemented, so 13 is element 0. The numbers 0, 2 to 9 and
// those from VEXO_FN_COUNT up answer VEXO_EINVAL, though a handle without a table answers
// VEXO_EBADFD first.
int Handle::callSlot(unsigned slot, void *a, void *b, void *c) {
    const CanVtable *t = callable();
    if (!t)
        return VEXO_EBADFD;
    CanStubFn fn = nullptr;
    switch (slot) {
    case 1: fn = t->getOverlappedResult; break;
    case 10: fn = t->sendT; break;
    case 11: fn = t->writeT; break;
    case 12: fn = t->getOverlappedResultT; break;
    default:
        if (slot < 13 || slot >= VEXO_FN_COUNT)
            return VEXO_EINVAL;
        fn = t->notImplemented[slot - 13];
    }
    if (!fn)
        return kNoEntryPoint;
    return fn(rec_, a, b, c);
}

} // namespace vexohost
