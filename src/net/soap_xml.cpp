// soap_xml.cpp - the strict XML reader of network SOAP messages: a single pass over the bytes,
// refusing anything it does not fully understand (a DTD, unknown entities, unbound prefixes).
#include "soap_xml.h"

#include <cstring>

namespace {

const char *const xml_ns = "http://www.w3.org/XML/1998/namespace";

bool is_name_start(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}

bool is_name_char(unsigned char c)
{
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void put_utf8(std::string &out, unsigned long cp)
{
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xc0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += (char)(0xe0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3f));
        out += (char)(0x80 | (cp & 0x3f));
    } else {
        out += (char)(0xf0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3f));
        out += (char)(0x80 | ((cp >> 6) & 0x3f));
        out += (char)(0x80 | (cp & 0x3f));
    }
}

struct reader {
    const char *p;
    const char *end;
    const xml_limits &lim;
    size_t nodes = 0;

    bool at(const char *s) const
    {
        size_t n = strlen(s);
        return (size_t)(end - p) >= n && memcmp(p, s, n) == 0;
    }

    void skip_space()
    {
        while (p < end && is_space(*p))
            ++p;
    }

    bool name(std::string &out)
    {
        if (p >= end || !is_name_start((unsigned char)*p))
            return false;
        const char *b = p;
        while (p < end && is_name_char((unsigned char)*p))
            ++p;
        out.assign(b, p);
        // At most one colon, not at either end.
        size_t c = out.find(':');
        if (c != std::string::npos && (c == 0 || c + 1 == out.size() || out.find(':', c + 1) != std::string::npos))
            return false;
        return true;
    }

    // Decodes one reference after "&"; false for an unknown or malformed one.
    bool reference(std::string &out)
    {
        const char *semi = (const char *)memchr(p, ';', (size_t)(end - p) < 12 ? (size_t)(end - p) : 12);
        if (!semi)
            return false;
        std::string r(p, semi);
        p = semi + 1;
        if (r == "lt") out += '<';
        else if (r == "gt") out += '>';
        else if (r == "amp") out += '&';
        else if (r == "quot") out += '"';
        else if (r == "apos") out += '\'';
        else if (r.size() > 1 && r[0] == '#') {
            bool hex = r[1] == 'x';
            size_t i = hex ? 2 : 1;
            if (i >= r.size())
                return false;
            unsigned long cp = 0;
            for (; i < r.size(); ++i) {
                char c = r[i];
                int d = c >= '0' && c <= '9' ? c - '0'
                        : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                if (d < 0)
                    return false;
                cp = cp * (hex ? 16 : 10) + (unsigned long)d;
                if (cp > 0x10ffff)
                    return false;
            }
            if (cp == 0 || (cp >= 0xd800 && cp <= 0xdfff) || (cp < 0x20 && cp != 9 && cp != 10 && cp != 13))
                return false;
            put_utf8(out, cp);
        } else {
            return false;
        }
        return true;
    }

    // Comments and processing instructions; false when malformed.
    bool misc()
    {
        if (at("<!--")) {
            const char *e = (const char *)memmem(p + 4, (size_t)(end - p - 4), "-->", 3);
            if (!e)
                return false;
            p = e + 3;
            return true;
        }
        if (at("<?")) {
            const char *e = (const char *)memmem(p + 2, (size_t)(end - p - 2), "?>", 2);
            if (!e)
                return false;
            p = e + 2;
            return true;
        }
        return false;
    }

    bool element(xml_node &node, const std::shared_ptr<const std::map<std::string, std::string>> &outer,
                 int depth)
    {
        if (depth > lim.max_depth || ++nodes > lim.max_nodes)
            return false;
        ++p;   // '<'
        std::string qname;
        if (!name(qname))
            return false;
        std::vector<std::pair<std::string, std::string>> raw;
        bool empty = false;
        for (;;) {
            bool had_space = p < end && is_space(*p);
            skip_space();
            if (p >= end)
                return false;
            if (*p == '/') {
                if (!at("/>"))
                    return false;
                p += 2;
                empty = true;
                break;
            }
            if (*p == '>') {
                ++p;
                break;
            }
            if (!had_space)
                return false;
            std::string an, av;
            if (!name(an))
                return false;
            skip_space();
            if (p >= end || *p != '=')
                return false;
            ++p;
            skip_space();
            if (p >= end || (*p != '"' && *p != '\''))
                return false;
            char q = *p++;
            while (p < end && *p != q) {
                if (*p == '<')
                    return false;
                if (*p == '&') {
                    ++p;
                    if (!reference(av))
                        return false;
                } else {
                    av += *p++;
                }
            }
            if (p >= end)
                return false;
            ++p;
            for (auto &a : raw)
                if (a.first == an)
                    return false;   // an attribute given twice
            raw.emplace_back(an, av);
        }

        // Namespace declarations of this element make its scope.
        std::shared_ptr<std::map<std::string, std::string>> own;
        for (auto &a : raw) {
            if (a.first == "xmlns" || a.first.compare(0, 6, "xmlns:") == 0) {
                if (!own)
                    own = std::make_shared<std::map<std::string, std::string>>(*outer);
                std::string prefix = a.first == "xmlns" ? std::string() : a.first.substr(6);
                if (!prefix.empty() && a.second.empty())
                    return false;
                (*own)[prefix] = a.second;
            }
        }
        node.scope = own ? std::shared_ptr<const std::map<std::string, std::string>>(own) : outer;
        size_t colon = qname.find(':');
        std::string prefix = colon == std::string::npos ? std::string() : qname.substr(0, colon);
        node.name = colon == std::string::npos ? qname : qname.substr(colon + 1);
        if (!node.resolve(prefix, node.ns))
            return false;
        for (auto &a : raw) {
            if (a.first == "xmlns" || a.first.compare(0, 6, "xmlns:") == 0)
                continue;
            size_t c = a.first.find(':');
            if (c != std::string::npos) {
                std::string ans;
                if (!node.resolve(a.first.substr(0, c), ans))
                    return false;
                node.attrs.emplace_back(a.first.substr(c + 1), a.second);
            } else {
                node.attrs.emplace_back(a.first, a.second);
            }
        }
        if (empty)
            return true;

        for (;;) {
            if (p >= end)
                return false;
            if (*p == '<') {
                if (at("</")) {
                    p += 2;
                    std::string closing;
                    if (!name(closing) || closing != qname)
                        return false;
                    skip_space();
                    if (p >= end || *p != '>')
                        return false;
                    ++p;
                    return true;
                }
                if (at("<![CDATA[")) {
                    const char *e = (const char *)memmem(p + 9, (size_t)(end - p - 9), "]]>", 3);
                    if (!e)
                        return false;
                    node.text.append(p + 9, e);
                    p = e + 3;
                    continue;
                }
                if (at("<!--") || at("<?")) {
                    if (at("<?xml") && (end - p > 5) && (is_space(p[5]) || p[5] == '?'))
                        return false;
                    if (!misc())
                        return false;
                    continue;
                }
                if (at("<!"))
                    return false;
                node.children.emplace_back();
                if (!element(node.children.back(), node.scope, depth + 1))
                    return false;
                continue;
            }
            if (*p == '&') {
                ++p;
                if (!reference(node.text))
                    return false;
                continue;
            }
            if (*p == '>' && at("]]>"))
                return false;
            if ((unsigned char)*p < 0x20 && !is_space(*p))
                return false;
            node.text += *p++;
        }
    }
};

} // namespace

const xml_node *xml_node::child(const char *local, const char *want_ns) const
{
    for (const xml_node &c : children)
        if (c.name == local && (!want_ns || c.ns == want_ns))
            return &c;
    return nullptr;
}

const xml_node *xml_node::find(const char *local, const char *want_ns) const
{
    for (const xml_node &c : children) {
        if (c.name == local && (!want_ns || c.ns == want_ns))
            return &c;
        if (const xml_node *f = c.find(local, want_ns))
            return f;
    }
    return nullptr;
}

std::string xml_node::attr(const char *local) const
{
    for (auto &a : attrs)
        if (a.first == local)
            return a.second;
    return std::string();
}

bool xml_node::resolve(const std::string &prefix, std::string &ns_out) const
{
    if (prefix == "xml") {
        ns_out = xml_ns;
        return true;
    }
    if (scope) {
        auto it = scope->find(prefix);
        if (it != scope->end()) {
            ns_out = it->second;
            return true;
        }
    }
    ns_out.clear();
    return prefix.empty();
}

bool xml_parse(const char *data, size_t len, xml_node &root, const xml_limits &limits)
{
    root = xml_node();
    if (!data || len > limits.max_bytes)
        return false;
    if (memchr(data, 0, len))
        return false;
    reader r{data, data + len, limits};
    if (r.at("\xEF\xBB\xBF"))
        r.p += 3;
    bool seen_root = false;
    auto empty_scope = std::make_shared<const std::map<std::string, std::string>>();
    for (;;) {
        r.skip_space();
        if (r.p >= r.end)
            return seen_root;
        if (*r.p != '<')
            return false;
        if (r.at("<!--") || r.at("<?")) {
            if (!r.misc())
                return false;
            continue;
        }
        if (r.at("<!") || seen_root)
            return false;   // no DTD, one root only
        if (!r.element(root, empty_scope, 0))
            return false;
        seen_root = true;
    }
}

std::string xml_trim(const std::string &text)
{
    size_t b = 0, e = text.size();
    while (b < e && is_space(text[b]))
        ++b;
    while (e > b && is_space(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}
