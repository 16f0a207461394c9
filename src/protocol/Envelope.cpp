/*
 * Seals a function name and a body into the JSON envelope and opens it again, for requests and
 * replies alike. OpenRequestEnvelope keeps the name both unsealed and as it came; the reply
 * overloads that take an OpenedRequest copy the sealed form back instead of encrypting it again.
 * No state is kept between calls, so both ends must pass the same pass phrase each time.
 */
#include "Envelope.h"

#include "Crypto.h"
#include "Errors.h"
#include "Marshal.h"
#include "TextConv.h"

namespace qarn {

namespace {

template <class Text> OpenedEnvelope OpenReply(Text text, std::u16string_view passphrase) {
    const std::optional<TResponseObject> envelope = FromJsonText<TResponseObject>(text);
    if (!envelope) {
        throw ENoRecordError();
    }
    // Braced initializers run left to right, so a name that does not unseal raises before the body
    // is tried.
    return {UnsealText(envelope->FunctionName, passphrase), UnsealText(envelope->BodyString, passphrase)};
}

std::string WriteReply(std::u16string sealedFunctionName, std::u16string_view body,
                       std::u16string_view passphrase) {
    TResponseObject envelope;
    envelope.FunctionName = std::move(sealedFunctionName);
    envelope.BodyString = SealText(body, passphrase);
    return NarrowBytes(ToJsonText(envelope));
}

} // namespace

std::string SealRequestEnvelope(std::u16string_view functionName, std::u16string_view body,
                                std::u16string_view passphrase) {
    TRequestObject envelope;
    envelope.FunctionName = SealText(functionName, passphrase);
    envelope.BodyString = SealText(body, passphrase);
    return NarrowBytes(ToJsonText(envelope));
}

OpenedEnvelope OpenReplyEnvelope(std::u16string_view text, std::u16string_view passphrase) {
    return OpenReply(text, passphrase);
}

OpenedEnvelope OpenReplyEnvelope(std::string_view utf8, std::u16string_view passphrase) {
    return OpenReply(utf8, passphrase);
}

std::optional<OpenedRequest> OpenRequestEnvelope(std::string_view body, std::u16string_view passphrase) {
    std::optional<TRequestObject> envelope;
    // Only the parse is guarded: a text of the wrong form gives nullopt, while an EOSError from
    // the unsealing below reaches the caller.
    try {
        envelope = FromJsonText<TRequestObject>(body);
    } catch (const EMarshallingError&) {
        return std::nullopt;
    }
    if (!envelope || envelope->FunctionName.empty()) {
        return std::nullopt;
    }
    OpenedRequest request;
    request.functionName = UnsealText(envelope->FunctionName, passphrase);
    request.body = UnsealText(envelope->BodyString, passphrase);
    // Moved last, since the unsealing above still reads it.
    request.sealedFunctionName = std::move(envelope->FunctionName);
    return request;
}

std::string SealReplyEnvelope(const OpenedRequest& request, std::u16string_view body,
                              std::u16string_view passphrase) {
    return WriteReply(request.sealedFunctionName, body, passphrase);
}

std::string SealReplyEnvelope(const OpenedRequest& request, std::string_view asciiBody,
                              std::u16string_view passphrase) {
    // SealText makes this check on the other paths; here the key is derived directly.
    if (passphrase.empty()) {
        throw EAssertionFailed();
    }
    TResponseObject envelope;
    envelope.FunctionName = request.sealedFunctionName;
    // The envelope's text with an empty body ends in "" and the closing brace: the sealed body goes
    // between the quotes.
    std::string out = NarrowBytes(ToJsonText(envelope));
    // Relies on BodyString being the last member in TResponseObject's field table: a text ending
    // in "BodyString":""} is cut to "BodyString":" and the append continues there.
    out.resize(out.size() - 2);
    AppendSealedJsonString(out, asciiBody, DeriveAesKey(passphrase));
    out += "\"}";
    return out;
}

std::string SealReplyEnvelope(std::u16string_view functionName, std::u16string_view body,
                              std::u16string_view passphrase) {
    return WriteReply(SealText(functionName, passphrase), body, passphrase);
}

} // namespace qarn
