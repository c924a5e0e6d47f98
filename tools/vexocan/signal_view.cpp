#include "vexocan/signal_view.h"

#include "vexocan/subcommands.h"

#include <cmath>

namespace vexocan {

namespace {

std::vector<dbc::Decoded> decodeMsg(const dbc::Message &msg, const CanMsgT &m) {
    return dbc::decode(msg, m.data, std::min<unsigned>(m.len & VEXO_LEN_DLC_MASK, kMaxDataBytes));
}

}  // namespace

std::shared_ptr<const SignalView> SignalView::load(const std::string &path) {
    std::string why;
    auto db = dbc::load(path, &why);
    if (!db) throw UsageError("--dbc " + why);
    auto v = std::make_shared<SignalView>();
    v->db_ = std::move(*db);
    v->path_ = path;
    return v;
}

const dbc::Message *SignalView::messageOf(const CanMsgT &m) const {
    if (isEvent(m.id)) return nullptr;
    return db_.byId(m.id);
}

std::string SignalView::text(const CanMsgT &m) const {
    const dbc::Message *msg = messageOf(m);
    if (!msg) return "";
    return msg->name + ": " + dbc::formatSignals(decodeMsg(*msg, m));
}

void SignalView::addJson(const CanMsgT &m, nlohmann::ordered_json *j) const {
    const dbc::Message *msg = messageOf(m);
    if (!msg) return;
    (*j)["message"] = msg->name;
    nlohmann::ordered_json signals = nlohmann::ordered_json::object();
    for (const auto &d : decodeMsg(*msg, m)) {
        nlohmann::ordered_json s;
        // JSON has no NaN or infinity: such a float signal's value is null.
        s["value"] = std::isfinite(d.physical) ? nlohmann::ordered_json(d.physical) : nlohmann::ordered_json();
        s["raw"] = d.raw;
        if (!d.signal->unit.empty()) s["unit"] = d.signal->unit;
        if (d.valueName) s["label"] = *d.valueName;
        signals[d.signal->name] = s;
    }
    (*j)["signals"] = signals;
}

std::optional<Frame> SignalView::frame(std::string_view text, std::string *why) const {
    const size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    const dbc::Message *msg = db_.byName(name);
    if (!msg) {
        *why = "'" + std::string(name) + "' is neither ID#DATA nor a message of " + path_;
        return std::nullopt;
    }
    if (msg->length > kMaxDataBytes) {
        *why = "message " + msg->name + " has " + std::to_string(msg->length) +
               " bytes; the gateway carries at most 8";
        return std::nullopt;
    }
    Frame f;
    f.id = msg->id;
    f.len = uint8_t(msg->length);
    std::string_view rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            *why = msg->name + ": '" + std::string(item) + "' is not SIGNAL=VALUE";
            return std::nullopt;
        }
        const dbc::Signal *s = msg->signal(item.substr(0, eq));
        if (!s) {
            *why = msg->name + " has no signal '" + std::string(item.substr(0, eq)) + "'";
            return std::nullopt;
        }
        uint64_t raw = 0;
        if (!dbc::rawOf(*s, item.substr(eq + 1), &raw, why)) return std::nullopt;
        uint8_t data[64] = {};
        std::copy(f.data.begin(), f.data.end(), data);
        dbc::put(*s, raw, data);
        // A signal the file placed beyond the message's length cannot be sent.
        uint64_t back = 0;
        if (!dbc::get(*s, data, f.len, &back)) {
            *why = "signal " + s->name + " lies beyond the " + std::to_string(f.len) + " bytes of " + msg->name;
            return std::nullopt;
        }
        std::copy(data, data + 8, f.data.begin());
    }
    return f;
}

}  // namespace vexocan
