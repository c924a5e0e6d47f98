/* Version information record.
 *
 * Layout of the 80-byte record (little-endian, as the host):
 *   0  uint16  version (VORN_VERSION)
 *   2  uint16  record size (80)
 *   4  char[16] library name, NUL-padded
 *  20  zeros
 *
 * Test hooks, read at every call so that a test's child process can set them
 * before loading the plug-in:
 *   VORN_TEST_VERSION    replaces the reported version (strtoul, base 0:
 *                        "0x2000" simulates a library too old for the plug-in)
 *   VORN_TEST_INFO_SIZE  replaces the returned size (the bytes filled stay
 *                        min(size, 80)), to simulate a library whose record
 *                        has another size. */
#include "platform/vorn.h"

#include <stdlib.h>
#include <string.h>

namespace vorn_detail {
namespace {

const char kLibraryName[] = "libvorn";

bool envNumber(const char *name, unsigned long *out)
{
    const char *s = getenv(name);
    if (s == nullptr || *s == '\0')
        return false;
    char *end = nullptr;
    unsigned long v = strtoul(s, &end, 0);
    if (end == s)
        return false;
    *out = v;
    return true;
}

} // namespace
} // namespace vorn_detail

using namespace vorn_detail;

extern "C" int vornInfo(void *record, int size)
{
    if (record == nullptr || size <= 0)
        return 0;
    unsigned char full[VORN_INFO_SIZE] = {};
    unsigned long version = VORN_VERSION;
    envNumber("VORN_TEST_VERSION", &version);
    uint16_t v16 = static_cast<uint16_t>(version);
    uint16_t size16 = VORN_INFO_SIZE;
    memcpy(full, &v16, sizeof v16);
    memcpy(full + 2, &size16, sizeof size16);
    static_assert(sizeof kLibraryName <= 16, "name field is 16 bytes");
    memcpy(full + 4, kLibraryName, sizeof kLibraryName);

    int filled = size < VORN_INFO_SIZE ? size : VORN_INFO_SIZE;
    memcpy(record, full, static_cast<size_t>(filled));

    unsigned long forced;
    if (envNumber("VORN_TEST_INFO_SIZE", &forced))
        return static_cast<int>(forced);
    return filled;
}
