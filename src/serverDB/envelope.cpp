// The reply envelope shared by every XML reply: root, "data" children, "row" grandchildren.
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include "function/peerText.h"

#include "serverDB/transport.h"

namespace {

// The reply postForm is handing to a handler on this thread (null outside).
thread_local const ResponseBuffer* tReplyInHand = nullptr;

// Nothing outside the reply is ever read: no file, no address, no DTD.
xmlParserInputPtr refuseExternalEntity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

// The parser's diagnostics, one line each on standard error as libxml2
// words them, but with the reply's own text (names, bytes it quotes) shown
// escaped, and without the excerpt of the reply libxml2 would print raw.
void printParseError(void*, xmlErrorPtr e) {
    if (!e) return;
    std::string message = e->message ? e->message : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    const char* level = e->level == XML_ERR_WARNING ? "parser warning" : "parser error";
    std::fprintf(stderr, "%s:%d: %s : %s\n", e->file ? e->file : "noname.xml", e->line, level,
                 shownText(message).c_str());
}

// Routes this thread's parser diagnostics to printParseError for a scope.
class ParseErrorsShownSafely {
public:
    ParseErrorsShownSafely() : savedFunc_(xmlStructuredError), savedContext_(xmlStructuredErrorContext) {
        xmlSetStructuredErrorFunc(nullptr, printParseError);
    }
    ~ParseErrorsShownSafely() { xmlSetStructuredErrorFunc(savedContext_, savedFunc_); }
    ParseErrorsShownSafely(const ParseErrorsShownSafely&) = delete;
    ParseErrorsShownSafely& operator=(const ParseErrorsShownSafely&) = delete;

private:
    xmlStructuredErrorFunc savedFunc_;
    void* savedContext_;
};

}  // namespace

ReplyInHand::ReplyInHand(const ResponseBuffer& reply) : saved_(tReplyInHand) { tReplyInHand = &reply; }
ReplyInHand::~ReplyInHand() { tReplyInHand = saved_; }

xmlDocPtr parseEnvelope(const char* reply, size_t length) {
    if (!reply || length > static_cast<size_t>(INT_MAX)) return nullptr;
    static std::once_flag refusing;
    std::call_once(refusing, [] { xmlSetExternalEntityLoader(refuseExternalEntity); });
    // Entities the document declares are expanded in place, within the
    // parser's limits on their growth; XML_PARSE_HUGE stays off. The
    // encoding is the one the document declares or marks.
    const ParseErrorsShownSafely errors;
    return xmlReadMemory(reply, static_cast<int>(length), "noname.xml", nullptr, XML_PARSE_NOENT | XML_PARSE_NONET);
}

xmlDocPtr parseEnvelope(const char* reply) {
    if (!reply) return nullptr;
    // The reply in hand is read by its length: one in UTF-16 holds zero bytes.
    if (tReplyInHand && tReplyInHand->bytes == reply) return parseEnvelope(reply, tReplyInHand->length);
    return parseEnvelope(reply, std::strlen(reply));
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
