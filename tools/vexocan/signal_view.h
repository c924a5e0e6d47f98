// What the tools do with a DBC file given as --dbc: a received frame's
// signals as text or JSON, and a message given by name with signal values
// ("Engine:Speed=1200,Gear=Drive") as a frame to send.
#ifndef VEXOCAN_SIGNAL_VIEW_H
#define VEXOCAN_SIGNAL_VIEW_H

#include "vexocan/dbc.h"
#include "vexocan/frame_syntax.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexocan {

class SignalView {
public:
    // Reads the file before anything connects; a malformed one throws a
    // UsageError "FILE:LINE: what is wrong".
    static std::shared_ptr<const SignalView> load(const std::string &path);

    const dbc::Database &db() const { return db_; }
    // The message a received frame is, or null (unknown identifier, event).
    const dbc::Message *messageOf(const CanMsgT &m) const;
    // "Engine: Speed=1200 rpm Gear=3 (Drive)", or "" for a frame the file lacks.
    std::string text(const CanMsgT &m) const;
    // {"message": "Engine", "signals": {"Speed": {"value": 1200, "unit": "rpm"}, ...}}
    // added to j, or nothing for a frame the file lacks.
    void addJson(const CanMsgT &m, nlohmann::ordered_json *j) const;

    // "NAME" or "NAME:SIG=VALUE[,SIG=VALUE...]": the message's frame with
    // those values (physical, or a value name) and every other signal's raw
    // bits 0. Null with *why when NAME is not a message of the file or a
    // value does not fit.
    std::optional<Frame> frame(std::string_view text, std::string *why) const;

private:
    dbc::Database db_;
    std::string path_;
};

}  // namespace vexocan

#endif
