// One attribute of a reply row, owned for the time the row is handled.
#pragma once
#include <libxml/tree.h>

#include "function/handles.h"

class RowAttr {
public:
    RowAttr(xmlNodePtr row, const char* name)
        : value_(xmlGetProp(row, reinterpret_cast<const xmlChar*>(name))) {}

    // Absent and empty are told apart.
    bool present() const { return value_ != nullptr; }
    // An absent attribute reads as the empty text.
    const char* text() const { return value_ ? reinterpret_cast<const char*>(value_.get()) : ""; }
    char first() const { return text()[0]; }

private:
    xmlchar_ptr value_;
};
