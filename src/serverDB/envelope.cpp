// The reply envelope shared by every XML reply: root, "data" children, "row" grandchildren.
#include <climits>
#include <cstring>

#include <libxml/parser.h>

#include "serverDB/transport.h"

xmlDocPtr parseEnvelope(const char* reply) {
    if (!reply) return nullptr;
    const size_t len = std::strlen(reply);
    // xmlReadMemory takes its length as an int; a longer reply would reach it as a wrong size.
    if (len > static_cast<size_t>(INT_MAX)) return nullptr;
    return xmlReadMemory(reply, static_cast<int>(len), "noname.xml", nullptr, 0);
}

namespace {

// The type is tested first because whitespace between tags also arrives as text nodes among the
// children.
bool isElementNamed(xmlNodePtr node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

}  // namespace

// A null doc visits nothing, so parseEnvelope's result can be passed unchecked. The root's own
// name is not tested.
void forEachRow(xmlDocPtr doc, const std::function<void(xmlNodePtr row)>& visit) {
    if (!doc) return;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root) return;
    for (xmlNodePtr data = root->children; data; data = data->next) {
        if (!isElementNamed(data, "data")) continue;
        for (xmlNodePtr row = data->children; row; row = row->next) {
            // The loop reads row->next after visit returns, so visit must not free or unlink the
            // row.
            if (isElementNamed(row, "row")) visit(row);
        }
    }
}
