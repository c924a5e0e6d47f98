// I/O control: handle settings, the receive queue, aborts, and the gateway
// queries that travel as commands and come back in big-endian order.
#include <cstring>

#include "control.h"
#include "datapath/datapath.h"
#include "link/link.h"

namespace vexo {

namespace {

constexpr uint16_t kFeatureExtCodes = 0x0800;
constexpr uint32_t kPassThroughMax = VEXO_CMD_MAX_PAYLOAD;


// The result is stored with memcpy because the record is caller memory that need not be aligned.
// The bytes 00 00 01 00 become the host's 256.
void be32InPlace(uint8_t *p) {
    uint32_t v = getBe32(p);
    std::memcpy(p, &v, 4);
}

void be64InPlace(uint8_t *p) {
    uint64_t v = getBe64(p);
    std::memcpy(p, &v, 8);
}

// One command for the handle. The reply is copied back over buf, never more
// than size bytes, so a gateway cannot write past the caller's record.
int command(HostHandle *h, uint32_t cmd, void *buf, uint32_t size) {
    uint32_t room = size;
    return canEthSendCmd(h, cmd, buf, size, nullptr, kCmdAsync, &room);
}

int flushRx(HostHandle *h) {
    GwServer *gw = gatewayOf(h);
    uint8_t payload[4] = {'R', 'F', 'L', 'S'};
    command(h, VEXO_CMD_RX_FLUSH, payload, sizeof payload); // outcome not used
    // The gateway is asked first and the local queue emptied afterwards, so frames that were
    // queued during the command go too. The command runs without this lock.
    Hold hold(gw->lock);
    // Closed during the command: its queue may be freed already, so the
    // flush answers 77 rather than touch it.
    if (!handleValid(h))
        return VEXO_EBADFD;
    rxqClear(&ethOf(h)->rxq);
    return VEXO_OK;
}

int rxPending(HostHandle *h, int32_t *out) {
    GwServer *gw = gatewayOf(h);
    Hold hold(gw->lock);
    // The handle may have been closed since canIoctlVxEth tested it, so it is tested again under
    // the lock before its queue is touched.
    if (!handleValid(h))
        return VEXO_EBADFD;
    *out = rxqCount(&ethOf(h)->rxq);
    return VEXO_OK;
}

int getTimeout(HostHandle *h, bool rx, uint32_t *out) {
    GwServer *gw = gatewayOf(h);
    Hold hold(gw->lock);
    if (!handleValid(h))
        return VEXO_EBADFD;
    EthHandle *eth = ethOf(h);
    // The handle keeps its time-outs as milliseconds times kMs. One too long for 32 bits is
    // reported as UINT32_MAX rather than cut off.
    uint64_t ms = (rx ? eth->rxTimeout : eth->txTimeout) / kMs;
    *out = ms > UINT32_MAX ? UINT32_MAX : uint32_t(ms);
    return VEXO_OK;
}

// Takes effect at the next blocking read or write.
int setTimeout(HostHandle *h, bool rx, int32_t ms) {
    // Refused because the cast to uint64_t below would turn -1 into an enormous time-out; 0 is
    // accepted.
    if (ms < 0)
        return VEXO_EINVAL;
    GwServer *gw = gatewayOf(h);
    Hold hold(gw->lock);
    if (!handleValid(h))
        return VEXO_EBADFD;
    EthHandle *eth = ethOf(h);
    (rx ? eth->rxTimeout : eth->txTimeout) = uint64_t(ms) * kMs;
    return VEXO_OK;
}

// Codes 6 and 23: the value is converted even after a failure.
int query32(HostHandle *h, uint32_t cmd, uint8_t *rec) {
    int r = command(h, cmd, rec, 4);
    be32InPlace(rec);
    return r;
}

int query64(HostHandle *h, uint32_t cmd, uint8_t *rec) {
    int r = command(h, cmd, rec, 8);
    // Unlike in query32, a failure clears the record, so the caller finds eight zero bytes and not
    // what the request left there.
    if (r == VEXO_OK)
        be64InPlace(rec);
    else
        std::memset(rec, 0, 8);
    return r;
}

int set32(HostHandle *h, const uint8_t *rec) {
    uint32_t v;
    std::memcpy(&v, rec, 4);
    // A copy goes out in big-endian order, 0x12345678 as 12 34 56 78. The reply lands in the copy
    // too, so the caller's value stays as it was.
    uint8_t payload[4];
    putBe32(payload, v);
    return command(h, VEXO_CMD_SET32, payload, sizeof payload);
}

int record80(HostHandle *h, uint8_t *rec) {
    // A null record is allowed for this code: the command goes out without payload and with no
    // room for a reply, so only its result comes back.
    if (!rec) {
        uint8_t none[1] = {};
        uint32_t room = 0;
        return canEthSendCmd(h, VEXO_CMD_RECORD80, none, 0, nullptr, kCmdAsync, &room);
    }
    int r = command(h, VEXO_CMD_RECORD80, rec, 80);
    // The 80 bytes are a 64-bit value, sixteen 32-bit values at offsets 8 to 68, and a 64-bit
    // value at 72. After a failure nothing is converted.
    if (r == VEXO_OK) {
        be64InPlace(rec);
        for (int off = 8; off < 72; off += 4)
            be32InPlace(rec + off);
        be64InPlace(rec + 72);
    }
    return r;
}

int record40(HostHandle *h, uint8_t *rec) {
    int r = command(h, VEXO_CMD_RECORD40, rec, 40);
    if (r == VEXO_OK) {
        for (int off = 0; off < 16; off += 4)
            be32InPlace(rec + off);
        // Bytes 16..19 stay as received.
        for (int off = 20; off < 40; off += 4)
            be32InPlace(rec + off);
    }
    return r;
}

int getBaud(HostHandle *h, int32_t *out) {
    GwServer *gw = gatewayOf(h); // before the wait, while the handle is known valid
    uint8_t payload[4] = {};
    int r = command(h, VEXO_CMD_GET_BAUD, payload, sizeof payload);
    if (r == VEXO_OK) {
        int32_t code = int32_t(getBe32(payload));
        // No lock is held here, hence the atomic store. The remembered rate and the caller's value
        // change only after a success.
        atomicStore(gw->peer.baudrate, code);
        *out = code;
    }
    return r;
}

int gatewayInfo(HostHandle *h, uint8_t *rec) {
    // The request is built in the caller's record, opening with four zero bytes and a big-endian
    // 4. The reply comes back over it and is not converted to the host's order.
    std::memset(rec, 0, 4);
    putBe32(rec + 4, 4);
    return command(h, VEXO_CMD_INFO, rec, VEXO_INFO_RECORD_SIZE);
}

int passThrough(HostHandle *h, VexoPassThrough *rec) {
    if (!rec || !rec->buffer || rec->length == 0 || rec->length > kPassThroughMax)
        return VEXO_EINVAL;
    // The reply may be longer than the request; the buffer holds 1024 bytes.
    uint32_t got = kPassThroughMax;
    int r = canEthSendCmd(h, VEXO_CMD_PASSTHROUGH, rec->buffer, rec->length, nullptr,
                          kCmdAsync, &got);
    // The length turns from the request's size into the reply's, capped at what the buffer holds;
    // after a failure it keeps the request's size.
    if (r == VEXO_OK)
        rec->length = got > kPassThroughMax ? kPassThroughMax : got;
    return r;
}

// Takes effect at the next blocking read, as the time-outs do.
int setRxCoalesce(HostHandle *h, const VexoRxCoalesce *rec) {
    VexoRxCoalesce c;
    std::memcpy(&c, rec, sizeof c);
    if (c.frames > uint32_t(kQueueMax) || c.delayUs > kRxHoldMaxUs)
        return VEXO_EINVAL;
    GwServer *gw = gatewayOf(h);
    Hold hold(gw->lock);
    if (!handleValid(h))
        return VEXO_EBADFD;
    setRxHold(ethOf(h), c.frames, c.delayUs);
    return VEXO_OK;
}

bool needsArgument(uint32_t code) {
    switch (code) {
    case VEXO_IOCTL_RX_PENDING: case VEXO_IOCTL_GET_RX_TIMEOUT: case VEXO_IOCTL_GET_TX_TIMEOUT: case VEXO_IOCTL_QUERY32:
    case VEXO_IOCTL_QUERY64A: case VEXO_IOCTL_QUERY64B: case VEXO_IOCTL_SET_RX_TIMEOUT: case VEXO_IOCTL_SET_TX_TIMEOUT:
    case VEXO_IOCTL_SET32: case VEXO_IOCTL_QUERY32B: case VEXO_IOCTL_EXCHANGE4: case VEXO_IOCTL_RECORD40: case VEXO_IOCTL_SET_BAUD:
    case VEXO_IOCTL_GET_BAUD: case VEXO_IOCTL_CHANGE_IDS: case VEXO_IOCTL_GW_INFO: case VEXO_IOCTL_PASS_THROUGH:
    case VEXO_IOCTL_RX_COALESCE:
        return true;
    default:
        return false;
    }
}

} // namespace

int canIoctlVxEth(HostHandle *h, uint32_t code, void *arg) {
    if (!handleValid(h))
        return VEXO_EBADFD;
    if (code >= VEXO_IOCTL_SET32 && code <= VEXO_IOCTL_RECORD40 &&
        !(atomicLoad(gatewayOf(h)->peer.features) & kFeatureExtCodes))
        return VEXO_UNSUPPORTED;
    if (!arg && needsArgument(code))
        return VEXO_EINVAL;
    uint8_t *rec = static_cast<uint8_t *>(arg);
    switch (code) {
    case VEXO_IOCTL_FLUSH_RX:
        return flushRx(h);
    case VEXO_IOCTL_RX_PENDING:
        return rxPending(h, static_cast<int32_t *>(arg));
    case VEXO_IOCTL_GET_RX_TIMEOUT:
    case VEXO_IOCTL_GET_TX_TIMEOUT:
        return getTimeout(h, code == VEXO_IOCTL_GET_RX_TIMEOUT, static_cast<uint32_t *>(arg));
    case VEXO_IOCTL_QUERY32:
        return query32(h, VEXO_CMD_QUERY32, rec);
    case VEXO_IOCTL_QUERY64A:
        return query64(h, VEXO_CMD_QUERY64A, rec);
    case VEXO_IOCTL_QUERY64B:
        return query64(h, VEXO_CMD_QUERY64B, rec);
    case VEXO_IOCTL_ABORT_RX:
        return abortReception(h);
    case VEXO_IOCTL_ABORT_TX:
        return abortTransmission(h);
    case VEXO_IOCTL_SET_RX_TIMEOUT:
    case VEXO_IOCTL_SET_TX_TIMEOUT: {
        int32_t ms;
        std::memcpy(&ms, rec, 4);
        return setTimeout(h, code == VEXO_IOCTL_SET_RX_TIMEOUT, ms);
    }
    case VEXO_IOCTL_SET32:
        return set32(h, rec);
    case VEXO_IOCTL_QUERY32B:
        return query32(h, VEXO_CMD_QUERY32B, rec);
    case VEXO_IOCTL_RECORD80:
        return record80(h, rec);
    case VEXO_IOCTL_EXCHANGE4:
        return command(h, VEXO_CMD_EXCHANGE4, rec, 4);
    case VEXO_IOCTL_RECORD40:
        return record40(h, rec);
    case VEXO_IOCTL_SET_BAUD: {
        int32_t baud;
        std::memcpy(&baud, rec, 4);
        return setBaudrate(gatewayOf(h), baud, kCmdAsync);
    }
    case VEXO_IOCTL_GET_BAUD:
        return getBaud(h, static_cast<int32_t *>(arg));
    case VEXO_IOCTL_CHANGE_IDS:
        return changeIdRange(h, static_cast<const int32_t *>(arg));
    case VEXO_IOCTL_GW_INFO:
        return gatewayInfo(h, rec);
    case VEXO_IOCTL_PASS_THROUGH:
        return passThrough(h, static_cast<VexoPassThrough *>(arg));
    case VEXO_IOCTL_RX_COALESCE:
        return setRxCoalesce(h, static_cast<const VexoRxCoalesce *>(arg));
    default:
        return VEXO_ENOSYS;
    }
}

} // namespace vexo
