#pragma once

// The envelope of every exchange with the service: a record of two members, FunctionName and BodyString,
// both sealed under the service pass phrase (see Crypto.h). A request goes out as a TRequestObject; the reply
// comes back as a TResponseObject that carries the request's sealed function name as it came.
//
//   client:   std::string post = SealRequestEnvelope(kFnSearch, ToJsonText(request), passphrase);
//             OpenedEnvelope reply = OpenReplyEnvelope(replyText, passphrase);  // then route
//             reply.functionName
//   service:  std::optional<OpenedRequest> request = OpenRequestEnvelope(post, passphrase);
//             std::string answer = SealReplyEnvelope(*request, ToJsonText(reply), passphrase);
//
// The written envelopes are ASCII, one byte per code unit of their JSON text.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qarn {

// A reply, or the business body of one, that reads as no record at all (empty, not JSON, or null).
inline constexpr char kNoRecordText[] = "服务器返回的数据无法识别";
class ENoRecordError final : public std::runtime_error {
public:
    ENoRecordError() : std::runtime_error(kNoRecordText) {}
};

struct OpenedEnvelope {
    std::u16string functionName;
    std::u16string body;
};

// The body of the POST that carries `body` (the request's JSON text) to `functionName`.
std::string SealRequestEnvelope(std::u16string_view functionName, std::u16string_view body,
                                std::u16string_view passphrase);

// Reads the reply text and unseals both members, the name first. Raises EMarshallingError when the text is
// not of the envelope's form, ENoRecordError when it holds no record, EOSError ("Bad Data.") when a member
// does not unseal. The text is taken as it came off the wire (one code unit per byte), or as UTF-8.
OpenedEnvelope OpenReplyEnvelope(std::u16string_view text, std::u16string_view passphrase);
OpenedEnvelope OpenReplyEnvelope(std::string_view utf8, std::u16string_view passphrase);

// A request as the service reads it; the reply echoes its sealed name as it came.
struct OpenedRequest : OpenedEnvelope {
    std::u16string sealedFunctionName;
};

// The request in a POST body; nullopt when the body is no request envelope (not of the envelope's form, no
// record, or no function name). Raises EOSError ("Bad Data.") when a member does not unseal.
std::optional<OpenedRequest> OpenRequestEnvelope(std::string_view body, std::u16string_view passphrase);

// The reply body that answers `request` with `body` (the reply's JSON text).
std::string SealReplyEnvelope(const OpenedRequest& request, std::u16string_view body,
                              std::u16string_view passphrase);
// The same for a reply text of one byte per code unit (ASCII JSON), byte for byte, written in one pass over
// the sealed text without its UTF-16 copies.
std::string SealReplyEnvelope(const OpenedRequest& request, std::string_view asciiBody,
                              std::u16string_view passphrase);
// The same under a function name of the caller's choosing (a service that answers on its own terms, tests).
std::string SealReplyEnvelope(std::u16string_view functionName, std::u16string_view body,
                              std::u16string_view passphrase);

} // namespace qarn
