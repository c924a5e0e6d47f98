// The DBC reader and signal decoder, held to canmatrix (Debian's
// python3-canmatrix) on the same files: a file of every feature read, and
// files of random signal layouts, each with a table of frames. The tool is an
// executable, so its sources are compiled into this test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/vexocan/dbc_codec.cpp"
#include "tools/vexocan/dbc_parser.cpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

using namespace vexocan;

namespace {

namespace fs = std::filesystem;

const std::string kSource = VEXO_SOURCE_DIR;

struct TestFrame {
    uint32_t id;  // with the 29-bit flag
    std::vector<uint8_t> data;
};

std::string hex(const std::vector<uint8_t> &data) {
    std::string s;
    char b[4];
    for (uint8_t v : data) {
        std::snprintf(b, sizeof b, "%02X", v);
        s += b;
    }
    return s;
}

// canmatrix's decoding of each frame: one JSON list a frame.
std::vector<nlohmann::json> referenceDecode(const std::string &dbcPath, const std::vector<TestFrame> &frames) {
    const fs::path dir = fs::temp_directory_path() / ("dbc_test_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path list = dir / "frames.txt";
    {
        std::ofstream out(list);
        for (const auto &f : frames)
            out << std::hex << (f.id & 0x1FFFFFFF) << ' ' << ((f.id & 0x20000000) ? 1 : 0) << ' ' << hex(f.data)
                << '\n';
    }
    const std::string cmd = "/usr/bin/python3 " + kSource + "/tests/tools/dbc_reference.py '" + dbcPath + "' '" +
                            list.string() + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<nlohmann::json> rows;
    if (!p) return rows;
    std::string line;
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            if (line[0] == '[') rows.push_back(nlohmann::json::parse(line));
            line.clear();
        }
    }
    pclose(p);
    fs::remove_all(dir);
    return rows;
}

// Every frame decodes to the same signals, values and value names as canmatrix's.
void expectAgreement(const std::string &dbcPath, const std::vector<TestFrame> &frames) {
    std::string why;
    const auto db = dbc::load(dbcPath, &why);
    ASSERT_TRUE(db) << why;
    const auto ref = referenceDecode(dbcPath, frames);
    ASSERT_EQ(ref.size(), frames.size()) << "canmatrix did not decode every frame of " << dbcPath;
    size_t signals = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto &f = frames[i];
        const dbc::Message *m = db->byId(f.id);
        ASSERT_NE(m, nullptr) << std::hex << f.id;
        const auto ours = dbc::decode(*m, f.data.data(), unsigned(f.data.size()));
        const std::string where = m->name + " " + hex(f.data);
        ASSERT_EQ(ours.size(), ref[i].size()) << where << ": ours " << dbc::formatSignals(ours) << ", canmatrix "
                                              << ref[i].dump();
        for (const auto &r : ref[i]) {
            const std::string name = r[0];
            const auto it = std::find_if(ours.begin(), ours.end(), [&](const auto &d) { return d.signal->name == name; });
            ASSERT_NE(it, ours.end()) << where << ": canmatrix has " << name << ", we do not";
            if (r[1].is_string()) {  // not finite: "nan", "inf", "-inf"
                const double want = std::strtod(r[1].get<std::string>().c_str(), nullptr);
                EXPECT_TRUE(std::isnan(want) ? std::isnan(it->physical) : it->physical == want)
                    << where << " " << name << ": " << it->physical << " against " << r[1];
                ++signals;
                continue;
            }
            const double phys = r[1];
            EXPECT_NEAR(it->physical, phys, 1e-9 * std::max(1.0, std::fabs(phys))) << where << " " << name;
            // Value descriptions belong to raw values; canmatrix looks them up
            // by the physical value, so the two agree only where both are one.
            if (it->signal->factor != 1 || it->signal->offset != 0) {
                ++signals;
                continue;
            }
            if (r[2].is_null()) {
                EXPECT_EQ(it->valueName, nullptr) << where << " " << name << " named " << *it->valueName;
            } else {
                ASSERT_NE(it->valueName, nullptr) << where << " " << name;
                EXPECT_EQ(*it->valueName, r[2].get<std::string>()) << where << " " << name;
            }
            ++signals;
        }
    }
    EXPECT_GT(signals, frames.size()) << "the table decoded almost nothing";
}

std::vector<TestFrame> framesFor(const dbc::Database &db, int randomPerMessage, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<TestFrame> frames;
    for (const auto &m : db.messages) {
        for (uint8_t fill : {0x00, 0xFF, 0x55, 0xAA}) frames.push_back({m.id, std::vector<uint8_t>(m.length, fill)});
        for (int k = 0; k < randomPerMessage; ++k) {
            TestFrame f{m.id, std::vector<uint8_t>(m.length)};
            for (auto &b : f.data) b = uint8_t(rng());
            frames.push_back(f);
        }
    }
    return frames;
}

TEST(DbcAgainstCanmatrix, EveryFeatureOfTheFile) {
    const std::string path = kSource + "/tests/tools/data/features.dbc";
    std::string why;
    const auto db = dbc::load(path, &why);
    ASSERT_TRUE(db) << why;
    auto frames = framesFor(*db, 40, 1);
    // Both multiplexor values, and one that selects no multiplexed signal.
    for (uint8_t mode : {0, 1, 7}) frames.push_back({0x20000400, {uint8_t(0x30 | mode), 1, 2, 3, 4, 5, 6, 7}});
    expectAgreement(path, frames);
}

// Random layouts: every byte order, sign, length and place that fits 8 bytes.
std::string randomDbc(uint32_t seed, int messages) {
    std::mt19937 rng(seed);
    const double factors[] = {1, 0.5, 0.1, 2, -1, 0.001, 3.7};
    const double offsets[] = {0, -40, 100.5, -0.25};
    std::ostringstream out;
    out << "VERSION \"\"\n\nNS_ :\n\nBS_:\n\nBU_: N\n\n";
    for (int m = 0; m < messages; ++m) {
        const bool ext = m % 3 == 2;
        const uint32_t id = ext ? 0x80000000u | (0x10000u + uint32_t(m)) : 0x100u + uint32_t(m);
        out << "BO_ " << id << " M" << m << ": 8 N\n";
        for (int s = 0; s < 6; ++s) {
            dbc::Signal sig;
            sig.length = 1 + unsigned(rng() % 32);
            if (rng() % 8 == 0) sig.length = 33 + unsigned(rng() % 32);
            sig.order = rng() % 2 ? dbc::ByteOrder::Intel : dbc::ByteOrder::Motorola;
            static const uint8_t none[8] = {};
            uint64_t raw;
            do {
                sig.start = unsigned(rng() % 64);
            } while (!dbc::get(sig, none, 8, &raw) && (sig.length = 1 + sig.length / 2));
            const bool isSigned = sig.length > 1 && rng() % 2;
            out << " SG_ S" << s << " : " << sig.start << "|" << sig.length << "@"
                << (sig.order == dbc::ByteOrder::Intel ? 1 : 0) << (isSigned ? "-" : "+") << " ("
                << factors[rng() % 7] << "," << offsets[rng() % 4] << ") [0|0] \"u\" N\n";
        }
        out << "\n";
    }
    return out.str();
}

TEST(DbcAgainstCanmatrix, RandomLayouts) {
    for (uint32_t seed : {7u, 8u, 9u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const fs::path path = fs::temp_directory_path() / ("dbc_random_" + std::to_string(getpid()) + ".dbc");
        {
            std::ofstream(path) << randomDbc(seed, 12);
        }
        std::string why;
        const auto db = dbc::load(path.string(), &why);
        ASSERT_TRUE(db) << why;
        ASSERT_EQ(db->messages.size(), 12u);
        expectAgreement(path.string(), framesFor(*db, 25, seed));
        fs::remove(path);
    }
}

// --- what the file says, beyond the bits -----------------------------------

TEST(DbcReader, KeepsCommentsUnitsValueTablesAndFloats) {
    std::string why;
    const auto db = dbc::load(kSource + "/tests/tools/data/features.dbc", &why);
    ASSERT_TRUE(db) << why;
    const dbc::Message *engine = db->byName("Engine");
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->id, 0x100u);
    EXPECT_EQ(engine->comment, "engine data, every 10 ms");
    EXPECT_EQ(engine->signal("Speed")->comment, "crankshaft speed");
    EXPECT_EQ(engine->signal("Speed")->unit, "rpm");
    EXPECT_EQ(engine->signal("Gear")->values.at(3), "Drive");
    EXPECT_EQ(db->valueTables.at("OnOff").at(1), "On");
    const dbc::Message *body = db->byName("Body");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->id, 0x20000400u);
    EXPECT_TRUE(body->signal("Mode")->isMultiplexor);
    EXPECT_EQ(body->signal("Voltage")->muxValue, 1u);
    EXPECT_EQ(db->byName("Precise")->signal("Ratio")->type, dbc::ValueType::Float32);
    // A 32-bit float signal: 1.5f is 0x3FC00000.
    const uint8_t data[8] = {0x00, 0x00, 0xC0, 0x3F, 1, 0, 0, 0};
    const auto d = dbc::decode(*db->byName("Precise"), data, 8);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].physical, 1.5);
    EXPECT_EQ(dbc::formatSignals(d), "Ratio=1.5 Count=1");
    // Temp's descriptions are of raw values: raw -40 is -80 degC.
    const uint8_t temp[8] = {0, 0, uint8_t(-40), 0, 0, 0, 0, 0};
    const auto t = dbc::decode(*engine, temp, 8);
    ASSERT_GE(t.size(), 2u);
    ASSERT_NE(t[1].valueName, nullptr);
    EXPECT_EQ(*t[1].valueName, "Sensor low");
    EXPECT_EQ(t[1].physical, -80);
}

TEST(DbcDecode, ShortFrameCarriesOnlyTheSignalsThatFit) {
    std::string why;
    const auto db = dbc::load(kSource + "/tests/tools/data/features.dbc", &why);
    ASSERT_TRUE(db) << why;
    const uint8_t data[8] = {0x34, 0x12, 0x00, 0x00, 0, 0, 0, 0};
    // Two bytes carry Speed only; Temp starts in the third.
    const auto d = dbc::decode(*db->byName("Engine"), data, 2);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(dbc::formatSignals(d), "Speed=1165 rpm");
}

struct Malformed {
    const char *what;
    const char *text;
    const char *message;  // "LINE: ..." as reported
};

class DbcMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(DbcMalformed, NamesFileLineAndWhatIsWrong) {
    std::string why;
    EXPECT_FALSE(dbc::parse(GetParam().text, "bad.dbc", &why));
    EXPECT_EQ(why.rfind(std::string("bad.dbc:") + GetParam().message, 0), 0u) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Files, DbcMalformed,
    ::testing::Values(
        Malformed{"unclosed string", "VERSION \"1\n\nBO_ 1 A: 8 N\n", "1: a string is not closed"},
        Malformed{"bad byte order", "BO_ 1 A: 8 N\n SG_ X : 0|8@2+ (1,0) [0|0] \"\" N\n",
                  "2: '2+' is not a byte order and sign"},
        Malformed{"length zero", "BO_ 1 A: 8 N\n SG_ X : 0|0@1+ (1,0) [0|0] \"\" N\n", "2: signal X has length 0"},
        Malformed{"too long", "BO_ 1 A: 8 N\n SG_ X : 0|65@1+ (1,0) [0|0] \"\" N\n",
                  "2: signal length '65' is not a whole number up to 64"},
        Malformed{"outside 64 bytes", "BO_ 1 A: 8 N\n SG_ X : 510|8@1+ (1,0) [0|0] \"\" N\n",
                  "2: signal X does not fit in 64 bytes"},
        Malformed{"factor not a number", "\nBO_ 1 A: 8 N\n SG_ X : 0|8@1+ (x,0) [0|0] \"\" N\n",
                  "3: factor 'x' is not a number"},
        Malformed{"missing colon", "BO_ 1 A 8 N\n", "1: expected ':' after the message's name, found '8'"},
        Malformed{"11-bit id too large", "BO_ 2048 A: 8 N\n", "1: 11-bit identifier 2048 is above 0x7FF"},
        Malformed{"bad mux", "BO_ 1 A: 8 N\n SG_ X Q : 0|8@1+ (1,0) [0|0] \"\" N\n",
                  "2: 'Q' is not a multiplexer indicator"},
        Malformed{"mux without multiplexor", "BO_ 1 A: 8 N\n SG_ X m1 : 0|8@1+ (1,0) [0|0] \"\" N\n",
                  "1: message A has multiplexed signals but no multiplexor"},
        Malformed{"signal outside message", "BU_: N\nSG_ X : 0|8@1+ (1,0) [0|0] \"\" N\n",
                  "2: signal outside a message"},
        Malformed{"value without text", "BO_ 1 A: 8 N\nVAL_ 1 X 0 ;\n", "2: expected the value's description in quotes"},
        Malformed{"float of wrong length", "BO_ 1 A: 8 N\n SG_ X : 0|16@1+ (1,0) [0|0] \"\" N\nSIG_VALTYPE_ 1 X : 1;\n",
                  "3: signal X is a 32-bit float but has 16 bits"}),
    [](const auto &info) {
        std::string n = info.param.what;
        for (auto &c : n) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// --- encoding, for send and gen ---------------------------------------------

TEST(DbcEncode, PhysicalValuesAndNamesRoundTrip) {
    std::string why;
    const auto db = dbc::load(kSource + "/tests/tools/data/features.dbc", &why);
    ASSERT_TRUE(db) << why;
    const dbc::Message &m = *db->byName("Engine");
    struct Case {
        const char *signal;
        const char *value;
        double physical;
    };
    const Case cases[] = {{"Speed", "1200.25", 1200.25}, {"Temp", "-40", -40}, {"Temp", "87", 87},
                          {"Gear", "Drive", 3},        {"Torque", "-500", -500}, {"Torque", "1033.5", 1033.5},
                          {"Lamp", "1", 1}};
    for (const auto &c : cases) {
        uint8_t data[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const dbc::Signal *s = m.signal(c.signal);
        uint64_t raw = 0;
        ASSERT_TRUE(dbc::rawOf(*s, c.value, &raw, &why)) << why;
        dbc::put(*s, raw, data);
        const auto d = dbc::decode(m, data, 8);
        const auto it = std::find_if(d.begin(), d.end(), [&](const auto &x) { return x.signal == s; });
        ASSERT_NE(it, d.end());
        EXPECT_DOUBLE_EQ(it->physical, c.physical) << c.signal << "=" << c.value;
    }
}

TEST(DbcEncode, RefusesWhatTheBitsCannotCarry) {
    std::string why;
    const auto db = dbc::load(kSource + "/tests/tools/data/features.dbc", &why);
    ASSERT_TRUE(db) << why;
    const dbc::Message &m = *db->byName("Engine");
    uint64_t raw;
    for (const auto &[sig, value] : std::vector<std::pair<const char *, const char *>>{
             {"Temp", "88"}, {"Temp", "-169"}, {"Speed", "-1"}, {"Gear", "Fast"}, {"Lamp", "2"}, {"Speed", "1e400"}}) {
        why.clear();
        EXPECT_FALSE(dbc::rawOf(*m.signal(sig), value, &raw, &why)) << sig << "=" << value;
        EXPECT_NE(why.find(sig), std::string::npos) << why;
    }
}

}  // namespace
