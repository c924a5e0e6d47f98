#include "vexocan/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexocan {

namespace {
// Set once a failure of standard output was put into words, so that the
// final check does not report it a second time.
bool gStdoutFailureTold = false;
}  // namespace

OutputFile::OutputFile() : file_(stdout) {}

OutputFile::~OutputFile() {
    if (owned_ && file_) std::fclose(file_);
}

bool OutputFile::create(const std::string &path, bool exclusive, std::string *why) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0644);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        if (why) *why = "cannot create " + path + ": " + std::strerror(e);
        return false;
    }
    if (owned_ && file_) std::fclose(file_);
    file_ = f;
    owned_ = true;
    errno_ = 0;
    name_ = path;
    return true;
}

bool OutputFile::fail() {
    errno_ = errno ? errno : EIO;
    return false;
}

bool OutputFile::write(std::string_view text) {
    if (!ok()) return false;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) return fail();
    return true;
}

bool OutputFile::flush() {
    if (!ok()) return false;
    errno = 0;
    if (std::fflush(file_) != 0) return fail();
    return true;
}

bool OutputFile::close() {
    bool good = flush();
    if (owned_) {
        errno = 0;
        if (std::fclose(file_) != 0 && good) good = fail();
        file_ = nullptr;
        owned_ = false;
    }
    return good;
}

std::string OutputFile::error() const {
    if (file_ == stdout || (!owned_ && name_ == "standard output")) gStdoutFailureTold = true;
    return "writing " + name_ + ": " + std::strerror(errno_ ? errno_ : EIO);
}

bool finishStandardOutput(const std::string &cmd) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int e = errno;
    if (flushed && !std::ferror(stdout)) return true;
    if (gStdoutFailureTold) return false;
    // An earlier printf failed and its reason is gone; a write of nothing
    // cannot recover it, so say what is known.
    std::fprintf(stderr, "vexocan %s: writing standard output: %s\n", cmd.c_str(),
                 !flushed && e ? std::strerror(e) : "write error");
    return false;
}

}  // namespace vexocan
