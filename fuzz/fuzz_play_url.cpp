// The cloud-play page's reading of playurl on arbitrary bytes. A reading must be a link that parses to
// the same link again; read in the client's form from an address made only of what the client writes, the
// text must encode back to exactly that address; the page rendered for it must carry none of its markup.

#include "PlayUrl.h"
#include "WebPages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Only letters, digits, "-", ".", "_", "+" and "%": what the client's UrlEncode writes.
bool ClientAlphabet(std::string_view raw) {
    for (const char c : raw) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
              c == '.' || c == '_' || c == '+' || c == '%')) {
            return false;
        }
    }
    return raw.find("%20") == std::string_view::npos; // the client writes a space as "+"
}

std::string Markup(const std::string& html) {
    std::string out;
    for (const char c : html) {
        if (c == '<' || c == '>' || c == '"' || c == '\'') {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const auto reading = qarn::ReadPlayUrl(raw);
    if (!reading) {
        return 0;
    }
    const auto again = qarn::ParseEd2kLink(reading->text);
    if (!again || !(*again == reading->link)) {
        std::abort();
    }
    if (reading->form == qarn::PlayUrlReading::Form::Client && ClientAlphabet(raw) &&
        qarn::ClientUrlEncode(reading->text) != raw) {
        std::abort();
    }
    // Every "<", ">" and quote of the page is the page's own: the page of the same link with those
    // characters of the name replaced has as many.
    qarn::Ed2kLink plain = reading->link;
    for (char& c : plain.name) {
        if (c == '<' || c == '>' || c == '"' || c == '\'' || c == '&') {
            c = 'x';
        }
    }
    if (Markup(qarn::RenderPlayPage(reading->link)) != Markup(qarn::RenderPlayPage(plain))) {
        std::abort();
    }
    return 0;
}
