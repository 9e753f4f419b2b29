// The status file read back: a JSON reader for as much of JSON as the file
// uses, for the status command (vexlon/statusView.h).
#pragma once
#include <string>
#include <vector>

// A JSON value, as much of it as the status file uses.
struct Json {
    enum Type { Null, Bool, Number, String, Object, Array } type = Null;
    bool flag = false;
    double number = 0;
    std::string text;
    // An object's members each carry their name (a pair of name and Json
    // would need Json complete where it is declared).
    std::string name;
    std::vector<Json> members;
    std::vector<Json> items;

    const Json* member(const char* wanted) const {
        for (const auto& m : members)
            if (m.name == wanted) return &m;
        return nullptr;
    }
};

// Reads text as one JSON value with nothing after it but blanks, nested at
// most 16 deep. Escapes "\u" of anything beyond printable ASCII are read as
// "?": the values are shown to a person. Numbers must be finite. False when
// the text is not such a value.
bool parseStatusJson(const std::string& text, Json& out);
