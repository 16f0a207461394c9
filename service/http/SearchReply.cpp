#include "SearchReply.h"

#include "Ed2kLink.h"
#include "HitFormat.h"
#include "Marshal.h"

#include <charconv>

namespace qarn {

void AppendSearchReplyJson(std::string& out, std::span<const CatalogHit> hits,
                           std::u16string_view searchText) {
    // Member order and names as the reply record's table has them (JsonFields.h).
    out += R"({"Result":0,"ResultMessage":"","SearchResult":[)";
    // Each hit's made-up texts go through these, so that a reply of a thousand hits allocates nothing per
    // hit once they have grown.
    std::string link;
    std::string title;
    bool first = true;
    for (const CatalogHit& hit : hits) {
        out += first ? R"({"ID":")" : R"(,{"ID":")";
        first = false;
        char id[24];
        const auto written = std::to_chars(id, id + sizeof id, hit.id);
        out.append(id, written.ptr); // digits and a minus: nothing to escape
        out += R"(","Title":)";
        AppendJsonStringUtf8(out, hit.name);
        out += R"(,"Size":)";
        AppendJsonStringUtf8(out, FormatSize(hit.size));
        out += R"(,"EXT":)";
        AppendJsonStringUtf8(out, FileExtension(hit.name));
        out += R"(,"ED2K":)";
        link.clear();
        AppendEd2kLink(link, hit.name, hit.size, hit.hash, hit.aich);
        AppendJsonStringUtf8(out, link);
        out += R"(,"SubTitle":)";
        ShortTitleInto(title, hit.name);
        AppendJsonStringUtf8(out, title);
        out += '}';
    }
    out += R"(],"SearchString":)";
    AppendJsonStringText(out, searchText);
    out += '}';
}

std::string SealSearchReply(const OpenedRequest& request, std::u16string_view searchText,
                            std::span<const CatalogHit> hits, std::u16string_view passphrase) {
    // Kept per thread: a capped reply's text is a few hundred KB, written again for every search that the
    // reply cache cannot answer.
    thread_local std::string json;
    json.clear();
    AppendSearchReplyJson(json, hits, searchText);
    std::string body = SealReplyEnvelope(request, std::string_view(json), passphrase);
    // A rare huge reply does not pin its buffer for the thread's lifetime.
    if (json.capacity() > (std::size_t{8} << 20)) {
        json = std::string();
    }
    return body;
}

} // namespace qarn
