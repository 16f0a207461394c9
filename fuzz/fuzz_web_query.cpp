// The web pages' reading of a request target on arbitrary bytes: the query string split into parameters,
// each decoded to UTF-8, and what the pages make of the texts. Decoded texts must be UTF-8; escaped for
// HTML they must hold no character that ends a text or an attribute; a page link built from them must be
// plain ASCII without quotes or markup; the results page for the search text must carry no markup of it.

#include "PlayUrl.h"
#include "TextConv.h"
#include "WebPages.h"
#include "WebQuery.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void CheckUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (qarn::NextCodePoint(text, i, qarn::Utf8Reading::Strict) >= qarn::kStrayByte) {
            std::abort();
        }
    }
}

void CheckEscaped(std::string_view html) {
    CheckUtf8(html);
    if (html.find_first_of("<>\"'") != std::string_view::npos) {
        std::abort();
    }
    for (const char c : html) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F) {
            std::abort();
        }
    }
}

std::string Page(const std::string& text) {
    qarn::ResultsPage page;
    page.query = text;
    page.hits.push_back({1, text, 1, "0123456789ABCDEF0123456789ABCDEF", ""});
    return qarn::RenderResultsPage(page, {text});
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
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const qarn::QueryString query(qarn::QueryOf(target));
    for (const char* name : {"q", "p", "lucky", "playurl"}) {
        const auto text = query.Text(name);
        if (!text) {
            continue;
        }
        CheckUtf8(*text);
        CheckEscaped(qarn::EscapeHtml(*text));
        const std::string href = qarn::PageHref("/", {{name, *text}});
        for (const char c : href) {
            const auto u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u >= 0x7F || c == '<' || c == '>' || c == '"' || c == '\'') {
                std::abort();
            }
        }
        if (qarn::FormDecode(qarn::PercentEncodeUtf8(*text)) != *text) {
            std::abort(); // the pages' own links read back to the same text
        }
    }
    if (const auto q = query.Text("q")) {
        // Every "<", ">" and quote of the page is the page's own: the same page for the text with those
        // characters replaced has as many.
        std::string plain = *q;
        for (char& c : plain) {
            if (c == '<' || c == '>' || c == '"' || c == '\'' || c == '&') {
                c = 'x';
            }
        }
        if (Markup(Page(*q)) != Markup(Page(plain))) {
            std::abort();
        }
    }
    return 0;
}
