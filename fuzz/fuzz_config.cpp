// Settings loader: loadConfigStream over any file text (through fmemopen,
// as a read of config.ini would see it), starting from the defaults.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "function/config.h"
#include "vexlon/settings.h"
#include "vexlon/configReader.h"

namespace {

struct TextField {
    const char* name;  // the key that sets it
    size_t offset;
    size_t capacity;
};
struct IntField {
    const char* name;
    size_t offset;
};

#define TEXT(key, field) {key, offsetof(DeviceConfig, field), sizeof(DeviceConfig::field)}
#define INT(key, field) {key, offsetof(DeviceConfig, field)}

const TextField kTexts[] = {
    TEXT("tel", tel),           TEXT("mac", mac),          TEXT("url", serverUrl),
    TEXT("addressFile", addressFile), TEXT("form", form),  TEXT("ip", serverIp),
    TEXT("ca", httpCa),         TEXT("account", pushAccount), TEXT("tokenUrl", tokenUrl),
    TEXT("fcmUrl", fcmUrl),     TEXT("probeHost", probeHost), TEXT("publicIpUrl", publicIpUrl),
    TEXT("chip", gpioChip),     TEXT("usbPort", usbPort),  TEXT("bluetoothPort", bluetoothPort),
};
const IntField kInts[] = {
    INT("sec", scheduleCheckTime), INT("sec", internetCheckTime), INT("sec", doorOpenTime),
    INT("debug", debug),           INT("callDelay", callDelay),   INT("sec", connectRetryTime),
    INT("value", sendCloseDoor),   INT("port", serverPort),       INT("timeout", httpTimeout),
    INT("probePort", probePort),
};

const char* textOf(const DeviceConfig& c, const TextField& f) {
    return reinterpret_cast<const char*>(&c) + f.offset;
}
int intOf(const DeviceConfig& c, const IntField& f) {
    int v;
    std::memcpy(&v, reinterpret_cast<const char*>(&c) + f.offset, sizeof v);
    return v;
}

bool contains(const uint8_t* data, size_t size, const char* text) {
    const size_t n = std::strlen(text);
    return n == 0 || memmem(data, size, text, n) != nullptr;
}

void load(const uint8_t* data, size_t size, DeviceConfig& cfg) {
    // fmemopen wants a writable buffer even for reading; an empty file has no bytes.
    std::vector<char> copy(data, data + size);
    if (copy.empty()) copy.push_back('\n');
    FILE* in = fmemopen(copy.data(), size ? size : 1, "r");
    FUZZ_CHECK(in != nullptr);
    ConfigFindings findings;  // kept, not printed: every input would write lines
    loadConfigStream(in, cfg, &findings);
    std::fclose(in);
    for (const ConfigFinding& f : findings) FUZZ_CHECK(!f.text.empty() && f.line >= 0);
}

bool sameSettings(const DeviceConfig& a, const DeviceConfig& b) {
    for (const TextField& f : kTexts)
        if (std::strcmp(textOf(a, f), textOf(b, f)) != 0) return false;
    for (const IntField& f : kInts)
        if (intOf(a, f) != intOf(b, f)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DeviceConfig defaults;
    setDefaultConfig(defaults);
    DeviceConfig cfg = defaults;
    load(data, size, cfg);

    for (const TextField& f : kTexts) {
        const char* text = textOf(cfg, f);
        // Always a terminated text within the field.
        FUZZ_CHECK(terminatedWithin(text, f.capacity));
        if (std::strcmp(text, textOf(defaults, f)) == 0) continue;
        // A changed text is one word of the file, named by its key.
        FUZZ_CHECK(text[0] != '\0');
        FUZZ_CHECK(std::strlen(text) <= static_cast<size_t>(kConfigValueMax));
        for (const char* p = text; *p; ++p) FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(*p)));
        FUZZ_CHECK(contains(data, size, text));
        FUZZ_CHECK(contains(data, size, f.name));
    }
    for (const IntField& f : kInts)
        if (intOf(cfg, f) != intOf(defaults, f)) FUZZ_CHECK(contains(data, size, f.name));
    FUZZ_CHECK(cfg.debug == 0 || cfg.debug == 1);
    // Nothing is set without a key line.
    if (!contains(data, size, "=")) FUZZ_CHECK(sameSettings(cfg, defaults));

    // The later line wins and nothing depends on what a field held before, so
    // reading the same file again changes nothing.
    DeviceConfig again = cfg;
    load(data, size, again);
    FUZZ_CHECK(sameSettings(again, cfg));
    return 0;
}
