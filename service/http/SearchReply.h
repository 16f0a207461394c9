#pragma once

// The search reply straight from the catalog's hits: its JSON text written from the names' UTF-8 (the bytes
// the records' writer gives for the same reply record), then sealed into the reply envelope.
//
//   outcome.body = SealSearchReply(request, searchText, hits, passphrase);

#include "CatalogTypes.h"
#include "Envelope.h"

#include <span>
#include <string>
#include <string_view>

namespace qarn {

// Appends the JSON text of the reply that carries `hits` (Result 0, no message) and echoes `searchText`.
// Each hit's texts are those of HitFormat.h and FormatEd2kLink.
void AppendSearchReplyJson(std::string& out, std::span<const CatalogHit> hits,
                           std::u16string_view searchText);

// The sealed reply envelope answering `request`. The JSON text is written into a buffer that each thread
// keeps for its next reply.
std::string SealSearchReply(const OpenedRequest& request, std::u16string_view searchText,
                            std::span<const CatalogHit> hits, std::u16string_view passphrase);

} // namespace qarn
