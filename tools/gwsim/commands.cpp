// The gateway's answers to "CECM" requests.
#include "gwsim/engine.h"
#include "datapath/protocol_constants.h"
#include "api/can_api.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace gwsim {

namespace {

// Sizes of the stored values of the record and query commands.
size_t valueSize(uint32_t code) {
    switch (code) {
    case VEXO_CMD_QUERY32: case VEXO_CMD_EXCHANGE4: case VEXO_CMD_SET32: case VEXO_CMD_QUERY32B: return 4;
    case VEXO_CMD_QUERY64A: case VEXO_CMD_QUERY64B: return 8;
    case VEXO_CMD_RECORD80: return 80;
    case VEXO_CMD_RECORD40: return 40;
    default: return 0;
    }
}

// Clears the whole record first, so bytes that no field covers go out as zero, not as leftovers of
// the caller's uninitialised reply buffer. Callers hold sm while `in` is read.
void encodeInfo(uint8_t* p, const InfoRecord& in) {
    std::memset(p, 0, VEXO_INFO_RECORD_SIZE);
    put16(p + VEXO_INFO_VALUE2, in.value10);
    put16(p + VEXO_INFO_VALUE1, in.value12);
    put16(p + VEXO_INFO_STATUS_LOW, in.value14);
    std::memcpy(p + VEXO_INFO_IDENT, in.ident.data(), 14);
    put16(p + VEXO_INFO_FEATURES, in.features);
    p[VEXO_INFO_STATUS_HIGH] = uint8_t(in.byte32);
}

// Identifier codes of commands 7 and 8, mapped as the client's filter table
// maps them: 11-bit identifiers, all 29-bit identifiers, events.
bool changeFilter(Conn& c, uint32_t code, bool enable) {
    // fm guards only the counts. The bit words and extOn are atomics because Conn::wants tests
    // them without this lock.
    std::lock_guard<std::mutex> l(c.fm);
    // The top bit is ignored: 0x80000123 and 0x123 name the same entry.
    const uint32_t v = code & 0x7FFFFFFF;
    // Enables are counted, so an identifier enabled twice stays on until it is disabled twice.
    // Stopping at 0xFFFF keeps a 16-bit count from wrapping to 0, which would switch the
    // identifier off. A disable at 0 changes nothing and still succeeds.
    auto step = [enable](auto& count) {
        if (enable) {
            if (count < 0xFFFF) ++count;
        } else if (count > 0) {
            --count;
        }
        return count != 0;
    };
    if (v <= 0x7FF) {
        const bool on = step(c.stdCount[v]);
        // Example: 0x123 is 291, so word 4 (291 >> 6), bit 35 (291 & 63).
        const uint64_t bit = uint64_t(1) << (v & 63);
        if (on) c.stdBits[v >> 6].fetch_or(bit);
        else c.stdBits[v >> 6].fetch_and(~bit);
    } else if ((v & 0x60000000) == 0x20000000) {
        // One count serves the whole range 0x20000000 to 0x3FFFFFFF; the low bits are not looked
        // at.
        c.extOn = step(c.extCount);
    } else if ((v & 0x7FFFFF00) == 0x40000000) {
        const uint32_t n = v & 0xFF;
        const bool on = step(c.evCount[n]);
        const uint64_t bit = uint64_t(1) << (n & 63);
        if (on) c.evBits[n >> 6].fetch_or(bit);
        else c.evBits[n >> 6].fetch_and(~bit);
    } else {
        // For instance 0x800, just past the 11-bit range. No count has changed by here.
        return false;
    }
    return true;
}

}  // namespace

void Engine::handleCommand(Conn& c, const uint8_t* m, const Faults& f, Outbox& out) {
    const uint32_t code = get32(m + 8);
    const uint32_t plen = get32(m + 16);
    const uint8_t* p = m + kHeaderSize;

    if (f.mute.matches(code)) {
        // A gateway that stopped answering does nothing with the request.
        if (hasLogger) logLine("conn " + std::to_string(c.id) + ": command " + std::to_string(code) + " muted");
        return;
    }

    uint8_t reply[kHeaderSize + kMaxPayload];
    uint8_t* r = reply + kHeaderSize;
    uint32_t rlen = 0;
    uint32_t result = kResultOk;

    switch (code) {
    case VEXO_CMD_SET_BAUD:
        if (plen < 4) {
            result = kResultBadPayload;
        } else {
            std::lock_guard<std::mutex> l(sm);
            // A SocketCAN interface runs at the rate it was set up with.
            if (!cfg.canInterface.empty() && get32(p) != baud) result = kResultBadPayload;
            else baud = get32(p);
        }
        break;
    case VEXO_CMD_GET_BAUD: {
        std::lock_guard<std::mutex> l(sm);
        put32(r, baud);
        rlen = 4;
        break;
    }
    case VEXO_CMD_INFO: {
        std::lock_guard<std::mutex> l(sm);
        encodeInfo(r, info);
        rlen = VEXO_INFO_RECORD_SIZE;
        break;
    }
    case VEXO_CMD_HANDLE_TAG:
        if (c.tag < 0) {
            result = kResultNoTag;
        } else {
            put32(r, uint32_t(c.tag));
            rlen = 4;
        }
        break;
    case VEXO_CMD_KEEPALIVE:
    case VEXO_CMD_RX_FLUSH:
        break;
    case VEXO_CMD_ENABLE_ID:
    case VEXO_CMD_DISABLE_ID:
        if (plen < 4 || !changeFilter(c, get32(p), code == VEXO_CMD_ENABLE_ID)) result = kResultBadPayload;
        break;
    case VEXO_CMD_QUERY32: case VEXO_CMD_QUERY64A: case VEXO_CMD_QUERY64B: case VEXO_CMD_RECORD80: case VEXO_CMD_RECORD40: case VEXO_CMD_QUERY32B: {
        std::lock_guard<std::mutex> l(sm);
        const auto& v = values[code];
        std::memcpy(r, v.data(), v.size());
        rlen = uint32_t(v.size());
        break;
    }
    case VEXO_CMD_EXCHANGE4:
        if (plen < 4) {
            result = kResultBadPayload;
        } else {
            // An exchange: the old value goes back, the request's is kept.
            std::lock_guard<std::mutex> l(sm);
            auto& v = values[VEXO_CMD_EXCHANGE4];
            std::memcpy(r, v.data(), 4);
            rlen = 4;
            v.assign(p, p + 4);
        }
        break;
    case VEXO_CMD_SET32:
        if (plen < 4) {
            result = kResultBadPayload;
        } else {
            std::lock_guard<std::mutex> l(sm);
            values[VEXO_CMD_SET32].assign(p, p + 4);
        }
        break;
    case VEXO_CMD_PASSTHROUGH: {
        std::lock_guard<std::mutex> l(sm);
        if (passThrough) {
            rlen = uint32_t(std::min<size_t>(passThrough->size(), kMaxPayload));
            std::memcpy(r, passThrough->data(), rlen);
        } else {
            std::memcpy(r, p, plen);
            rlen = plen;
        }
        break;
    }
    case VEXO_CMD_LINK_PARAM:
        if (plen < 4) {
            result = kResultBadPayload;
        } else {
            c.linkParam = get32(p);
            c.hasLinkParam = true;
        }
        break;
    default:
        result = kResultUnknownCommand;
        break;
    }

    if (f.forceResult.matches(code)) result = f.forcedResult;
    std::memcpy(reply, "CECM", 4);
    std::memcpy(reply + 4, m + 4, 4);  // the request's transaction id, as it came
    put32(reply + 8, code);
    put32(reply + 12, 0);
    put32(reply + 16, rlen);
    put32(reply + 20, result);
    if (f.corruptReply.matches(code)) {
        if (f.corruption == Corruption::BadMagic) std::memcpy(reply, "XXXX", 4);
        else put32(reply + 16, 0x00010000);
    }
    ++ctr.replies;
    if (hasLogger)
        logLine("conn " + std::to_string(c.id) + ": command " + std::to_string(code) + " id 0x" +
                [&] { char b[12]; std::snprintf(b, sizeof b, "%08X", get32(m + 4)); return std::string(b); }() +
                " len " + std::to_string(plen) + " -> result " + std::to_string(result));

    const size_t total = kHeaderSize + rlen;
    if (f.replyDelay.count() > 0 && f.delayReplies.matches(code))
        out.later.push_back(Delayed{Clock::now() + f.replyDelay, std::vector<uint8_t>(reply, reply + total)});
    else
        out.now.insert(out.now.end(), reply, reply + total);
}

// Exposed to gateway.cpp for the defaults and the size check of setValue.
size_t storedValueSize(uint32_t code) { return valueSize(code); }

}  // namespace gwsim
