-- Wireshark dissector for the vexocan gateway link: "CECM" command requests
-- and replies, "CRXM" frames from the gateway and "CTXM" frames to it, back
-- to back on one TCP connection.
--
-- Installed by `cmake --install` and the Debian package into Wireshark's
-- global Lua plug-in folder (/usr/lib/<multiarch>/wireshark/plugins), where
-- Wireshark and tshark load it at start-up. From a source tree: copy it to
-- ~/.local/lib/wireshark/plugins/, or pass it once:
-- tshark -X lua_script:vexocan.lua
--
-- It takes the TCP port of the preference "vexocan.tcp_port" (default 19227)
-- and, as a heuristic, any TCP stream whose segment starts with one of the
-- three magics. Messages split across segments are reassembled, segments with
-- many messages are split. What the plug-in treats as a broken stream (an
-- unknown magic, a payload length over 1024) is expert information, and the
-- rest of that segment is shown as undecodable.
--
-- Data frames go on to Wireshark's CAN dissector (as a SocketCAN frame), so
-- that the higher-layer CAN dissectors apply; the identifier and data are
-- fields of ours as well. Every field is named vexocan.*.

local p = Proto("vexocan", "vexocan gateway link")

local DEFAULT_PORT = 19227
local HEADER_SIZE = 24
local FRAME_SIZE = 36
local MAX_PAYLOAD = 1024
local INFO_SIZE = 38

-- ---------------------------------------------------------------------------
-- Names

local commands = {
    [2] = "set baud rate", [3] = "get baud rate", [4] = "information", [5] = "handle tag",
    [6] = "keep-alive", [7] = "enable identifier", [8] = "disable identifier",
    [10] = "32-bit query", [11] = "pass-through", [12] = "link parameter",
    [13] = "64-bit query", [14] = "64-bit query (second)", [15] = "receive flush",
    [16] = "80-byte record", [17] = "4-byte exchange", [18] = "40-byte record",
    [19] = "32-bit setting", [20] = "32-bit query (second)",
}
local results = {
    [0] = "success", [0xFFFFFFFE] = "not connected (-2)",
    [11] = "no tag free", [22] = "invalid argument", [38] = "not implemented",
}
local rx_kinds = {
    [0] = "11-bit frame", [15] = "29-bit frame", [5] = "echo of an 11-bit frame",
    [16] = "echo of a 29-bit frame", [13] = "event 0..127", [10] = "event 128..255",
    [12] = "transmit abort", [17] = "transmit abort",
}
local tx_kinds = {
    [0] = "11-bit frame", [15] = "29-bit frame", [13] = "event 0..127",
    [10] = "event 128..255", [64] = "unconfirmed 0x41xxxxxx",
}

-- ---------------------------------------------------------------------------
-- Fields

local f = {
    magic = ProtoField.string("vexocan.magic", "Magic"),
    -- commands and replies
    direction = ProtoField.string("vexocan.cmd.direction", "Direction"),
    trans_id = ProtoField.uint32("vexocan.cmd.trans_id", "Transaction id", base.HEX),
    handshake = ProtoField.bool("vexocan.cmd.handshake", "Sent during the handshake", 32, nil, 0x80000000),
    counter = ProtoField.uint32("vexocan.cmd.counter", "Counter", base.DEC, nil, 0x7FFFFFFF),
    code = ProtoField.uint32("vexocan.cmd.code", "Command", base.DEC, commands),
    reserved = ProtoField.uint32("vexocan.cmd.reserved", "Reserved", base.HEX),
    length = ProtoField.uint32("vexocan.cmd.length", "Payload length", base.DEC),
    result = ProtoField.uint32("vexocan.cmd.result", "Result", base.HEX, results),
    payload = ProtoField.bytes("vexocan.cmd.payload", "Payload"),
    baud = ProtoField.uint32("vexocan.baud", "Baud-rate code", base.HEX),
    tag_prev = ProtoField.uint32("vexocan.tag.previous", "Previous handle tag word (least significant byte first)", base.HEX),
    tag = ProtoField.uint32("vexocan.tag", "Handle tag", base.DEC),
    tag_word = ProtoField.uint16("vexocan.tag.word", "Tag in the handle word", base.HEX),
    link_param = ProtoField.uint32("vexocan.link_param", "Link parameter", base.HEX),
    id_code = ProtoField.uint32("vexocan.id_code", "Identifier code", base.HEX),
    id_all29 = ProtoField.bool("vexocan.id_code.all29", "All 29-bit identifiers"),
    keepalive = ProtoField.bytes("vexocan.keepalive", "Keep-alive bytes"),
    info_v10 = ProtoField.uint16("vexocan.info.value10", "Version value (bytes 10..11)", base.HEX),
    info_v12 = ProtoField.uint16("vexocan.info.value12", "Version value (bytes 12..13)", base.HEX),
    info_v14 = ProtoField.uint16("vexocan.info.value14", "Status value (bytes 14..15)", base.HEX),
    info_ident = ProtoField.bytes("vexocan.info.ident", "Identification (bytes 16..29)"),
    info_ident_text = ProtoField.string("vexocan.info.ident_text", "Identification as text"),
    info_features = ProtoField.uint16("vexocan.info.features", "Features", base.HEX),
    info_ext = ProtoField.bool("vexocan.info.features.extended", "Extended I/O controls 22..26", 16, nil, 0x0800),
    info_b32 = ProtoField.int8("vexocan.info.byte32", "Status byte (byte 32)", base.DEC),
    -- frames
    rx_kind = ProtoField.uint8("vexocan.rx.kind", "Kind", base.DEC, rx_kinds),
    tx_kind = ProtoField.uint8("vexocan.tx.kind", "Kind", base.DEC, tx_kinds),
    word = ProtoField.uint32("vexocan.word", "Identifier word (bytes 4..7)", base.HEX),
    id = ProtoField.uint32("vexocan.id", "Identifier", base.HEX),
    id_format = ProtoField.string("vexocan.id_format", "Identifier format"),
    event = ProtoField.uint8("vexocan.event", "Event", base.DEC),
    len_byte = ProtoField.uint8("vexocan.len_byte", "Length byte", base.HEX),
    len = ProtoField.uint8("vexocan.len", "Length", base.DEC, nil, 0x0F),
    flag10 = ProtoField.bool("vexocan.len.flag10", "Mark 0x10", 8, nil, 0x10),
    flag20 = ProtoField.bool("vexocan.len.flag20", "Mark 0x20", 8, nil, 0x20),
    len16 = ProtoField.uint16("vexocan.len16", "Length word", base.HEX),
    data = ProtoField.bytes("vexocan.data", "Data"),
    data_words = ProtoField.bytes("vexocan.data_words", "Data as four big-endian words of the sender's order"),
    lost = ProtoField.uint16("vexocan.lost", "Lost count", base.DEC),
    handle = ProtoField.uint16("vexocan.handle", "Handle word", base.HEX),
    handle_tag = ProtoField.uint16("vexocan.handle.tag", "Tag", base.DEC, nil, 0xFC00),
    handle_slot = ProtoField.uint16("vexocan.handle.slot", "Slot", base.DEC, nil, 0x03FF),
    stamp = ProtoField.uint64("vexocan.timestamp", "Time stamp (us)", base.DEC),
    garbage = ProtoField.bytes("vexocan.garbage", "Undecodable bytes"),
}
local field_list = {}
for _, v in pairs(f) do field_list[#field_list + 1] = v end
p.fields = field_list

local e_magic = ProtoExpert.new("vexocan.broken.magic", "Unknown magic: the plug-in drops the link here",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_length = ProtoExpert.new("vexocan.broken.length", "Payload length over 1024: the plug-in drops the link here",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_kind = ProtoExpert.new("vexocan.unknown_kind", "Kind that the receiver ignores",
    expert.group.UNDECODED, expert.severity.WARN)
local e_result = ProtoExpert.new("vexocan.reply_error", "The gateway answered with an error",
    expert.group.RESPONSE_CODE, expert.severity.NOTE)
local e_short = ProtoExpert.new("vexocan.short_payload", "Payload shorter than the command's record",
    expert.group.MALFORMED, expert.severity.WARN)
p.experts = { e_magic, e_length, e_kind, e_result, e_short }

p.prefs.tcp_port = Pref.uint("TCP port", DEFAULT_PORT, "TCP port of the gateway (0: heuristic only)")
p.prefs.to_can = Pref.bool("Hand data frames to the CAN dissector", true,
    "Decode the data of every frame with Wireshark's CAN dissector and its higher layers")

-- ---------------------------------------------------------------------------
-- The CAN dissector: the one behind the SocketCAN link type takes the
-- identifier big-endian, which a Lua script can write on any host.

local can_dissector
do
    local ok, t = pcall(DissectorTable.get, "wtap_encap")
    if ok and t then
        local ok2, d = pcall(function() return t:get_dissector(125) end)  -- WTAP_ENCAP_SOCKETCAN
        if ok2 then can_dissector = d end
    end
end

local function hand_to_can(tvb, pinfo, tree, id, ext, len, data_range)
    if not (can_dissector and p.prefs.to_can) then return end
    local b = ByteArray.new()
    b:set_size(16)
    local word = id
    if ext then word = word + 0x80000000 end  -- CAN_EFF_FLAG
    for i = 0, 3 do b:set_index(i, math.floor(word / 2 ^ (8 * (3 - i))) % 256) end
    b:set_index(4, len)
    local raw = data_range:bytes()
    for i = 0, 7 do b:set_index(8 + i, i < raw:len() and raw:get_index(i) or 0) end
    can_dissector:call(b:tvb("CAN frame"), pinfo, tree)
end

-- ---------------------------------------------------------------------------
-- Which side is the gateway. The port preference says it; otherwise the
-- first message of a stream tells it: frames from the gateway are "CRXM",
-- frames to it "CTXM", and the plug-in speaks first with a command.

local tcp_stream = Field.new("tcp.stream")
local gateway_port_of_stream = {}

function p.init()
    gateway_port_of_stream = {}
end

local function from_gateway(pinfo, magic)
    local port = p.prefs.tcp_port
    if port ~= 0 and pinfo.src_port ~= pinfo.dst_port then
        if pinfo.src_port == port then return true end
        if pinfo.dst_port == port then return false end
    end
    local s = tcp_stream()
    local key = s and s.value or -1
    local g = gateway_port_of_stream[key]
    if not g then
        if magic == "CRXM" then g = pinfo.src_port else g = pinfo.dst_port end
        gateway_port_of_stream[key] = g
    end
    return pinfo.src_port == g
end

-- ---------------------------------------------------------------------------
-- Messages

local function bits_of_length(t, r)
    local item = t:add(f.len_byte, r)
    item:add(f.len, r)
    item:add(f.flag10, r)
    item:add(f.flag20, r)
    local v = r:uint()
    local n = v % 16
    if n > 8 then n = 8 end
    return v, n
end

local function add_id(t, id, format)
    t:add(f.id, id):set_generated()
    t:add(f.id_format, format):set_generated()
end

-- The identifier of a received or transmitted frame: bytes 10..11, for a
-- 29-bit one the high half with the low half in bytes 24..25.
local function frame_id(t, tvb, ext)
    local id
    if ext then
        id = (tvb(10, 2):uint() * 65536 + tvb(24, 2):uint()) % 0x20000000
        add_id(t, id, "29-bit")
    else
        id = tvb(10, 2):uint()
        add_id(t, id, "11-bit")
    end
    return id
end

local function id_text(id, ext)
    return ext and string.format("%08X", id) or string.format("%03X", id)
end

local function add_handle(t, r)
    local hi = t:add(f.handle, r)
    hi:add(f.handle_tag, r)
    hi:add(f.handle_slot, r)
end

-- A command's payload, for the commands that carry a record.
local function command_payload(t, tvb, code, reply, plen)
    local r = tvb(0, plen)
    local function need(n)
        if plen < n then
            t:add_proto_expert_info(e_short)
            return false
        end
        return true
    end
    if code == 2 and not reply then
        if need(4) then t:add(f.baud, r(0, 4)) end
    elseif code == 3 and reply then
        if need(4) then t:add(f.baud, r(0, 4)) end
    elseif code == 4 and reply then
        if need(INFO_SIZE) then
            t:add(f.info_v10, r(10, 2))
            t:add(f.info_v12, r(12, 2))
            t:add(f.info_v14, r(14, 2))
            t:add(f.info_ident, r(16, 14))
            local text = r(16, 14):string()
            local nul = text:find("\0", 1, true)
            if nul then text = text:sub(1, nul - 1) end
            t:add(f.info_ident_text, text):set_generated()
            local fi = t:add(f.info_features, r(30, 2))
            fi:add(f.info_ext, r(30, 2))
            t:add(f.info_b32, r(32, 1))
        end
    elseif code == 5 then
        if need(4) then
            if reply then
                t:add(f.tag, r(0, 4))
                local v = r(0, 4):uint()
                t:add(f.tag_word, (v * 1024) % 65536):set_generated()
            else
                t:add_le(f.tag_prev, r(0, 4))
            end
        end
    elseif code == 12 and not reply then
        if need(4) then t:add(f.link_param, r(0, 4)) end
    elseif (code == 7 or code == 8) and not reply then
        if need(4) then
            t:add(f.id_code, r(0, 4))
            local v = r(0, 4):uint()
            if v <= 0x7FF then
                add_id(t, v, "11-bit")
            elseif v == 0x20000000 then
                t:add(f.id_all29, true):set_generated()
            elseif v >= 0x40000000 and v <= 0x400000FF then
                t:add(f.event, v - 0x40000000):set_generated()
            end
        end
    elseif code == 6 and not reply then
        if need(4) then t:add(f.keepalive, r(0, 4)) end
    end
end

local function summary_of_command(code, reply, result, trans)
    local s = (commands[code] or ("command " .. code)) .. (reply and " reply" or " request")
    s = s .. string.format(" #%08X", trans)
    if reply and result ~= 0 then s = s .. " result " .. (results[result] or string.format("0x%08X", result)) end
    return s
end

local function dissect_command(tvb, pinfo, tree, plen)
    local len = HEADER_SIZE + plen
    local t = tree:add(p, tvb(0, len), "Command message")
    local reply = from_gateway(pinfo, "CECM")
    t:add(f.magic, tvb(0, 4))
    t:add(f.direction, reply and "reply" or "request"):set_generated()
    local ti = t:add(f.trans_id, tvb(4, 4))
    ti:add(f.handshake, tvb(4, 4))
    ti:add(f.counter, tvb(4, 4))
    t:add(f.code, tvb(8, 4))
    t:add(f.reserved, tvb(12, 4))
    t:add(f.length, tvb(16, 4))
    local result = tvb(20, 4):uint()
    local ri = t:add(f.result, tvb(20, 4))
    if reply and result ~= 0 then ri:add_proto_expert_info(e_result) end
    local code = tvb(8, 4):uint()
    if plen > 0 then
        local pi = t:add(f.payload, tvb(HEADER_SIZE, plen))
        command_payload(pi, tvb(HEADER_SIZE, plen):tvb(), code, reply, plen)
    end
    local s = summary_of_command(code, reply, result, tvb(4, 4):uint())
    t:append_text(": " .. s)
    return s
end

local function dissect_rx(tvb, pinfo, tree)
    local t = tree:add(p, tvb(0, FRAME_SIZE), "Received frame")
    t:add(f.magic, tvb(0, 4))
    t:add(f.word, tvb(4, 4))
    local kind = tvb(8, 1):uint()
    local ki = t:add(f.rx_kind, tvb(8, 1))
    local s
    if kind == 0 or kind == 5 or kind == 15 or kind == 16 then
        local ext = kind == 15 or kind == 16
        local id = frame_id(t, tvb, ext)
        local _, n = bits_of_length(t, tvb(13, 1))
        t:add(f.data, tvb(14, n))
        if kind == 0 or kind == 15 then
            t:add_le(f.lost, tvb(22, 2))
        else
            add_handle(t, tvb(22, 2))
        end
        t:add(f.stamp, tvb(28, 8))
        hand_to_can(tvb, pinfo, tree, id, ext, n, tvb(14, 8))
        s = string.format("%s %s [%d]", (kind == 5 or kind == 16) and "echo" or "rx",
            id_text(id, ext), n)
    elseif kind == 10 or kind == 13 then
        local ev = tvb(25, 1):uint() % 128 + (kind == 10 and 128 or 0)
        t:add(f.event, ev):set_generated()
        add_id(t, 0x40000000 + ev, "event")
        local _, n = bits_of_length(t, tvb(13, 1))
        t:add(f.data, tvb(14, n))
        t:add(f.stamp, tvb(28, 8))
        s = "event " .. ev
    elseif kind == 12 or kind == 17 then
        add_handle(t, tvb(22, 2))
        t:add(f.stamp, tvb(28, 8))
        s = string.format("transmit abort tag %d slot %d", math.floor(tvb(22, 2):uint() / 1024), tvb(22, 2):uint() % 1024)
    else
        ki:add_proto_expert_info(e_kind)
        s = "rx kind " .. kind
    end
    t:append_text(": " .. s)
    return s
end

local function dissect_tx(tvb, pinfo, tree)
    local t = tree:add(p, tvb(0, FRAME_SIZE), "Frame to transmit")
    t:add(f.magic, tvb(0, 4))
    t:add(f.word, tvb(4, 4))
    local kind = tvb(8, 1):uint()
    local ki = t:add(f.tx_kind, tvb(8, 1))
    local s
    if kind == 0 or kind == 15 then
        local ext = kind == 15
        local id = frame_id(t, tvb, ext)
        local _, n = bits_of_length(t, tvb(13, 1))
        t:add(f.data, tvb(14, n))
        add_handle(t, tvb(22, 2))
        hand_to_can(tvb, pinfo, tree, id, ext, n, tvb(14, 8))
        s = string.format("tx %s [%d]", id_text(id, ext), n)
    elseif kind == 10 or kind == 13 then
        local ev = tvb(11, 1):uint()
        t:add(f.event, ev):set_generated()
        add_id(t, 0x40000000 + ev, "event")
        local _, n = bits_of_length(t, tvb(13, 1))
        -- The sender wrote its data as 16-bit words of its own byte order;
        -- the data shown assumes a little-endian sender.
        t:add(f.data_words, tvb(14, 8))
        local b = ByteArray.new()
        b:set_size(n)
        for i = 0, n - 1 do
            local w = i - i % 2
            b:set_index(i, tvb(14 + w + (1 - i % 2), 1):uint())
        end
        t:add(f.data, tvb(14, n), b:raw())
        add_handle(t, tvb(22, 2))
        s = "tx event " .. ev
    elseif kind == 64 then
        local id = tvb(10, 2):uint() * 65536 + tvb(12, 2):uint()
        add_id(t, id, "unconfirmed")
        t:add(f.len16, tvb(22, 2))
        local n = tvb(23, 1):uint() % 16
        if n > 8 then n = 8 end
        t:add(f.len, tvb(23, 1))
        t:add(f.data, tvb(14, n))
        add_handle(t, tvb(26, 2))
        s = string.format("tx %08X [%d]", id, n)
    else
        ki:add_proto_expert_info(e_kind)
        s = "tx kind " .. kind
    end
    t:append_text(": " .. s)
    return s
end

-- ---------------------------------------------------------------------------
-- The stream

local magics = { CECM = true, CRXM = true, CTXM = true }

local function could_start_magic(tvb, off, n)
    local head = tvb(off, n):string()
    for m in pairs(magics) do
        if m:sub(1, n) == head then return true end
    end
    return false
end

local function broken(tvb, tree, off, expert_field, summary)
    local t = tree:add(p, tvb(off), "Broken stream")
    t:add(f.garbage, tvb(off)):add_proto_expert_info(expert_field)
    return summary
end

function p.dissector(tvb, pinfo, tree)
    local total = tvb:len()
    local off = 0
    local summaries = {}
    while off < total do
        local left = total - off
        if left < 4 then
            if could_start_magic(tvb, off, left) then
                pinfo.desegment_offset = off
                pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
                break
            end
            summaries[#summaries + 1] = broken(tvb, tree, off, e_magic, "unknown magic")
            off = total
            break
        end
        local magic = tvb(off, 4):string()
        local need
        if magic == "CECM" then
            if left < HEADER_SIZE then
                need = HEADER_SIZE
            else
                local plen = tvb(off + 16, 4):uint()
                if plen > MAX_PAYLOAD then
                    local t = tree:add(p, tvb(off), "Command message with an oversized payload length")
                    t:add(f.magic, tvb(off, 4))
                    t:add(f.trans_id, tvb(off + 4, 4))
                    t:add(f.code, tvb(off + 8, 4))
                    t:add(f.length, tvb(off + 16, 4)):add_proto_expert_info(e_length)
                    summaries[#summaries + 1] = "payload length " .. plen
                    off = total
                    break
                end
                need = HEADER_SIZE + plen
            end
        elseif magic == "CRXM" or magic == "CTXM" then
            need = FRAME_SIZE
        else
            summaries[#summaries + 1] = broken(tvb, tree, off, e_magic, "unknown magic")
            off = total
            break
        end
        if left < need then
            pinfo.desegment_offset = off
            -- A command's header may promise more; one more segment is
            -- all that can be asked for until the length is known.
            pinfo.desegment_len = (magic == "CECM" and left < HEADER_SIZE) and DESEGMENT_ONE_MORE_SEGMENT or need - left
            break
        end
        local m = tvb(off, need):tvb()
        if magic == "CECM" then
            summaries[#summaries + 1] = dissect_command(m, pinfo, tree, need - HEADER_SIZE)
        elseif magic == "CRXM" then
            summaries[#summaries + 1] = dissect_rx(m, pinfo, tree)
        else
            summaries[#summaries + 1] = dissect_tx(m, pinfo, tree)
        end
        off = off + need
    end
    if #summaries > 0 then
        pinfo.cols.protocol = "VEXOCAN"
        pinfo.cols.info = table.concat(summaries, ", ")
    end
    return total
end

local function heuristic(tvb, pinfo, tree)
    if tvb:len() < 4 or not magics[tvb(0, 4):string()] then return false end
    pinfo.conversation = p
    p.dissector(tvb, pinfo, tree)
    return true
end
p:register_heuristic("tcp", heuristic)

-- ---------------------------------------------------------------------------
-- The port preference

local registered_port = 0

local function register_port()
    local tcp = DissectorTable.get("tcp.port")
    if registered_port ~= 0 then tcp:remove(registered_port, p) end
    registered_port = p.prefs.tcp_port
    if registered_port ~= 0 then tcp:add(registered_port, p) end
end

function p.prefs_changed()
    if registered_port ~= p.prefs.tcp_port then register_port() end
end

register_port()
